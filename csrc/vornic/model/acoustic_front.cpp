// vornic.model.acoustic_front: the speech front-end.
//
// Shortens padded filterbank batches (N, T, F) in time and projects every
// remaining frame to the model width, by strided convolutions, by pooled
// bidirectional LSTMs, or by both in sequence.  Every stage returns the new
// per-utterance lengths with its output, so that padding masks can be built
// for the shortened sequences.
#include <cstdint>
#include <initializer_list>
#include <tuple>
#include <utility>

#include <ATen/ATen.h>

#include "common/args.h"
#include "common/errors.h"
#include "common/imports.h"
#include "common/module.h"
#include "common/pyclass.h"
#include "common/pynum.h"
#include "common/report.h"
#include "common/torch_modules.h"
#include "common/unpack.h"

namespace vornic::model {
namespace {

namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* kModuleName = "vornic.model.acoustic_front";

// A global of this module (a class, a self-test helper, or a name imported at
// load such as `summary`), looked up at every use as Python code would, so
// that rebinding the global reaches its users.
py::object module_global(const char* name) {
  return py::module_::import(kModuleName).attr(name);
}

// ---------------------------------------------------------------------------
// Shared rules

// Splits a total reduction factor into the two factors closest to its square
// root, larger first: 6 -> (3, 2), 8 -> (4, 2), a prime p -> (p, 1).  `n` is
// any number, taken with the interpreter's arithmetic: the integer part of
// n ** 0.5 is the first candidate, so a negative n fails the int() of its
// complex root, and 0 fails the modulo.
py::tuple closest_factors(const py::object& n) {
  py::object factor = py::int_(pynum::power(n, py::float_(0.5)));
  while (pynum::remainder(n, factor).not_equal(py::int_(0))) {
    factor = factor - py::int_(1);
  }
  const py::object cofactor = pynum::floor_divide(n, factor);
  const py::module_ builtins = py::module_::import("builtins");
  return py::make_tuple(builtins.attr("max")(factor, cofactor),
                        builtins.attr("min")(factor, cofactor));
}

// The two factors of an integer `n`, for the strides of the stages.
std::pair<int64_t, int64_t> factor_pair(int64_t n) {
  const py::tuple factors = closest_factors(py::int_(n));
  return {factors[0].cast<int64_t>(), factors[1].cast<int64_t>()};
}

py::tuple closest_factors_method(py::object /*self*/, py::object n) {
  return closest_factors(n);
}

void require_positive_dimensions(std::initializer_list<int64_t> dimensions) {
  for (const int64_t dimension : dimensions) {
    if (dimension <= 0) {
      raise(PyExc_ValueError, "All dimension values must be positive");
    }
  }
}

void require_dropout_rate(double rate) {
  // Written as a negated range test so that NaN is refused too.
  if (!(rate >= 0.0 && rate < 1.0)) {
    raise(PyExc_ValueError, "Dropout rate must be between 0 and 1");
  }
}

bool is_tensor(py::handle value) {
  return py::isinstance(value, py::module_::import("torch").attr("Tensor"));
}

// ---------------------------------------------------------------------------
// Conv2DSubsampling

// Output length of an unpadded convolution with kernel k and stride s along
// one axis, (L - (k - 1) - 1) // s + 1, keeping the dtype of `lengths`.
at::Tensor conv_output_length(const at::Tensor& lengths, int64_t kernel, int64_t stride) {
  return at::floor_divide(lengths - (kernel - 1) - 1, stride) + 1;
}

// The same rule on a plain Python number, with the interpreter's arithmetic.
py::object conv_output_length(const py::object& length, int64_t kernel, int64_t stride) {
  const py::object shifted = length - py::int_(kernel - 1) - py::int_(1);
  return pynum::floor_divide(shifted, py::int_(stride)) + py::int_(1);
}

// Lengths after both convolutions; a tensor stays a tensor of its own dtype
// and device, a number stays a number.
py::object conv_downsampled_length(const py::object& lengths, int64_t kernel, int64_t stride1,
                                   int64_t stride2) {
  if (is_tensor(lengths)) {
    const at::Tensor once = conv_output_length(lengths.cast<at::Tensor>(), kernel, stride1);
    return py::cast(conv_output_length(once, kernel, stride2));
  }
  return conv_output_length(conv_output_length(lengths, kernel, stride1), kernel, stride2);
}

void conv_subsampling_init(py::object self, py::object input_dim_arg, py::object output_dim_arg,
                           py::object dropout_arg, py::object time_reduction_arg,
                           py::object kernel_size_arg) {
  const int64_t input_dim = args::to_int64(input_dim_arg, "input_dim");
  const int64_t output_dim = args::to_int64(output_dim_arg, "output_dim");
  const double dropout = args::to_double(dropout_arg);
  const int64_t time_reduction = args::to_int64(time_reduction_arg, "time_reduction");
  const int64_t kernel_size = args::to_int64(kernel_size_arg, "kernel_size");

  init_nn_module(self);
  self.attr("kernel_size") = kernel_size;
  const auto [stride1, stride2] = factor_pair(time_reduction);
  self.attr("time_stride1") = stride1;
  self.attr("time_stride2") = stride2;

  // Axes are (time, frequency): only time is strided.
  const py::module_ nn = torch_nn();
  self.attr("conv") = nn.attr("Sequential")(
      nn.attr("Conv2d")(1, output_dim, kernel_size, "stride"_a = py::make_tuple(stride1, 1)),
      nn.attr("GELU")(),
      nn.attr("Conv2d")(output_dim, output_dim, kernel_size,
                        "stride"_a = py::make_tuple(stride2, 1)),
      nn.attr("GELU")());
  // The frequency axis shrinks by the same rule with stride 1 in both layers.
  const py::object frequency_bins =
      conv_downsampled_length(py::int_(input_dim), kernel_size, 1, 1);
  const py::object linear_in_dim = frequency_bins * py::int_(output_dim);
  self.attr("linear_out") = nn.attr("Linear")(linear_in_dim, output_dim);
  self.attr("dropout") = nn.attr("Dropout")(dropout);
}

py::tuple conv_subsampling_forward(py::object self, const at::Tensor& x, py::object x_len) {
  // (N, T, F) -> (N, 1, T, F) -> (N, C, T'', F'')
  const at::Tensor maps = self.attr("conv")(x.unsqueeze(1)).cast<at::Tensor>();
  const int64_t batch = maps.size(0);
  const int64_t frames = maps.size(2);
  // One channel-major vector per output frame: (N, T'', C * F'').
  const at::Tensor frame_vectors = maps.transpose(1, 2).reshape({batch, frames, -1});
  py::object output = self.attr("dropout")(self.attr("linear_out")(frame_vectors));
  py::object lengths = self.attr("calculate_downsampled_length")(
      x_len, self.attr("time_stride1"), self.attr("time_stride2"));
  return py::make_tuple(output, lengths);
}

py::object conv_subsampling_lengths(py::object self, py::object lengths, py::object stride1_arg,
                                    py::object stride2_arg) {
  const int64_t stride1 = args::to_int64(stride1_arg, "stride1");
  const int64_t stride2 = args::to_int64(stride2_arg, "stride2");
  return conv_downsampled_length(lengths, self.attr("kernel_size").cast<int64_t>(), stride1,
                                 stride2);
}

// ---------------------------------------------------------------------------
// StackedBLSTMEmbedding

// A non-overlapping max-pooling window as MaxPool1d takes it.
py::dict pool_params(int64_t stride) {
  return py::dict("kernel_size"_a = stride, "stride"_a = stride, "padding"_a = 0,
                  "dilation"_a = 1);
}

// The values of a pooling parameter dict, as given.
struct PoolWindow {
  py::object padding;
  py::object dilation;
  py::object kernel_size;
  py::object stride;
};

PoolWindow read_pool_window(py::handle params_arg) {
  const py::dict params = args::expect_dict(params_arg, "pool_params");
  const auto lookup = [&params](const char* name) {
    const py::str key(name);
    PyObject* value = PyDict_GetItemWithError(params.ptr(), key.ptr());
    if (value == nullptr) {
      if (PyErr_Occurred()) {
        throw py::error_already_set();
      }
      raise_key_error(key);
    }
    return py::reinterpret_borrow<py::object>(value);
  };
  // Every key is looked up before any value is used, so a missing key is
  // reported even when an earlier value is unusable.  A braced list is
  // evaluated left to right.
  return {lookup("padding"), lookup("dilation"), lookup("kernel_size"), lookup("stride")};
}

// Number of pooling windows over each length, as int64 on the lengths' device.
// The dict's values are not parameters of their own: they take part in the
// rule with the interpreter's arithmetic, whatever number type they hold.
py::object pool_output_length(const py::object& lengths, const PoolWindow& window) {
  const py::object span = lengths + py::int_(2) * window.padding -
                          window.dilation * (window.kernel_size - py::int_(1)) - py::int_(1);
  return (pynum::floor_divide(span, window.stride) + py::int_(1)).attr("long")();
}

// Runs a bidirectional LSTM over the valid frames only: (N, T, D) ->
// (N, T, 2 * hidden) with zeros beyond each length.  Only the lengths go to the
// host, as packing needs them there.
at::Tensor run_packed(py::handle lstm, const at::Tensor& x, const at::Tensor& lengths) {
  const py::object packed = module_global("pack_padded_sequence")(
      x, lengths.cpu(), "batch_first"_a = true, "enforce_sorted"_a = false);
  const py::object output = unpack<2>(lstm(packed))[0];  // the final states are not needed
  const py::object padded = unpack<2>(module_global("pad_packed_sequence")(
      output, "batch_first"_a = true, "total_length"_a = x.size(1)))[0];
  return padded.cast<at::Tensor>();
}

// Max-pools along time: (N, T, D) -> (N, floor(T / stride), D).
at::Tensor pool_time(py::handle pool, const at::Tensor& x) {
  return pool(x.transpose(1, 2)).cast<at::Tensor>().transpose(1, 2);
}

void stacked_blstm_init(py::object self, py::object input_dim_arg, py::object hidden_dim_arg,
                        py::object output_dim_arg, py::object time_reduction_arg,
                        py::object dropout_arg) {
  const int64_t input_dim = args::to_int64(input_dim_arg, "input_dim");
  const int64_t hidden_dim = args::to_int64(hidden_dim_arg, "hidden_dim");
  const int64_t output_dim = args::to_int64(output_dim_arg, "output_dim");
  const int64_t time_reduction = args::to_int64(time_reduction_arg, "time_reduction");
  const double dropout = args::to_double(dropout_arg);

  init_nn_module(self);
  require_positive_dimensions({input_dim, hidden_dim, output_dim, time_reduction});
  require_dropout_rate(dropout);

  const auto [stride1, stride2] = factor_pair(time_reduction);
  self.attr("stride1") = stride1;
  self.attr("stride2") = stride2;
  const py::dict pool1_params = pool_params(stride1);
  const py::dict pool2_params = pool_params(stride2);
  self.attr("pool1_params") = pool1_params;
  self.attr("pool2_params") = pool2_params;

  const py::module_ nn = torch_nn();
  const int64_t hidden_per_direction = hidden_dim / 2;
  self.attr("blstm1") =
      nn.attr("LSTM")("input_size"_a = input_dim, "hidden_size"_a = hidden_per_direction,
                      "num_layers"_a = 1, "batch_first"_a = true, "bidirectional"_a = true);
  self.attr("blstm2") =
      nn.attr("LSTM")("input_size"_a = hidden_dim, "hidden_size"_a = hidden_per_direction,
                      "num_layers"_a = 1, "batch_first"_a = true, "bidirectional"_a = true);
  self.attr("pool1") = nn.attr("MaxPool1d")(**pool1_params);
  self.attr("pool2") = nn.attr("MaxPool1d")(**pool2_params);
  self.attr("linear_embed") = nn.attr("Linear")(hidden_dim, output_dim);
  self.attr("dropout") = nn.attr("Dropout")(dropout);
}

py::tuple stacked_blstm_forward(py::object self, const at::Tensor& x, const at::Tensor& x_len) {
  const py::object pool_lengths = self.attr("calculate_pool_output_length");

  at::Tensor hidden = run_packed(self.attr("blstm1"), x, x_len);
  hidden = pool_time(self.attr("pool1"), hidden);
  const at::Tensor lengths1 =
      pool_lengths(x_len, self.attr("pool1_params")).cast<at::Tensor>();

  hidden = run_packed(self.attr("blstm2"), hidden, lengths1);
  hidden = pool_time(self.attr("pool2"), hidden);
  py::object lengths2 = pool_lengths(lengths1, self.attr("pool2_params"));

  py::object output = self.attr("dropout")(self.attr("linear_embed")(hidden));
  return py::make_tuple(output, lengths2);
}

py::object stacked_blstm_pool_lengths(py::object /*self*/, py::object lengths,
                                      py::object pool_params_arg) {
  return pool_output_length(lengths, read_pool_window(pool_params_arg));
}

py::object stacked_blstm_lengths(py::object self, py::object lengths) {
  const py::object pool_lengths = self.attr("calculate_pool_output_length");
  return pool_lengths(pool_lengths(lengths, self.attr("pool1_params")),
                      self.attr("pool2_params"));
}

// ---------------------------------------------------------------------------
// SpeechEmbedding

void speech_embedding_init(py::object self, py::object input_dim_arg,
                           py::object output_dim_arg, py::object time_reduction_arg,
                           py::object reduction_method_arg, py::object dropout_arg) {
  const int64_t input_dim = args::to_int64(input_dim_arg, "input_dim");
  const int64_t output_dim = args::to_int64(output_dim_arg, "output_dim");
  const int64_t time_reduction = args::to_int64(time_reduction_arg, "time_reduction");
  const py::str method = args::expect_str(reduction_method_arg, "reduction_method");
  const double dropout = args::to_double(dropout_arg);

  init_nn_module(self);
  require_positive_dimensions({input_dim, output_dim, time_reduction});
  require_dropout_rate(dropout);
  const bool conv = method.equal(py::str("conv"));
  const bool lstm = method.equal(py::str("lstm"));
  const bool both = method.equal(py::str("both"));
  if (!conv && !lstm && !both) {
    raise(PyExc_ValueError, "reduction_method must be 'conv', 'lstm', or 'both'");
  }

  const int64_t embedding_dim = output_dim;
  self.attr("embedding_dim") = embedding_dim;
  self.attr("reduction_method") = method;

  // With both stages the LSTM stack takes the larger factor.
  int64_t conv_factor = conv ? time_reduction : 1;
  int64_t lstm_factor = lstm ? time_reduction : 1;
  if (both) {
    std::tie(lstm_factor, conv_factor) = factor_pair(time_reduction);
  }

  self.attr("cnn") = py::none();
  self.attr("blstm") = py::none();
  if (conv || both) {
    self.attr("cnn") = module_global("Conv2DSubsampling")(
        input_dim, embedding_dim, "dropout"_a = dropout, "time_reduction"_a = conv_factor);
  }
  if (lstm || both) {
    const int64_t lstm_input_dim = both ? embedding_dim : input_dim;
    self.attr("blstm") = module_global("StackedBLSTMEmbedding")(
        "input_dim"_a = lstm_input_dim, "hidden_dim"_a = embedding_dim,
        "output_dim"_a = embedding_dim, "time_reduction"_a = lstm_factor,
        "dropout"_a = dropout);
  }
}

py::tuple speech_embedding_forward(py::object self, py::object x, py::object x_len) {
  for (const char* stage : {"cnn", "blstm"}) {
    const py::object module = self.attr(stage);
    if (!module.is_none()) {
      const auto result = unpack<2>(module(x, x_len));
      x = result[0];
      x_len = result[1];
    }
  }
  return py::make_tuple(x, x_len);
}

py::object speech_embedding_lengths(py::object self, py::object lengths) {
  const py::object cnn = self.attr("cnn");
  if (!cnn.is_none()) {
    lengths = cnn.attr("calculate_downsampled_length")(lengths, cnn.attr("time_stride1"),
                                                       cnn.attr("time_stride2"));
  }
  const py::object blstm = self.attr("blstm");
  if (!blstm.is_none()) {
    lengths = blstm.attr("calculate_downsampled_length")(lengths);
  }
  return lengths;
}

// ---------------------------------------------------------------------------
// Self-tests

// Standard-normal features (batch_size, max_length, input_dim) and float32
// lengths that mark every sequence as full.
py::tuple dummy_batch(int64_t input_dim, int64_t max_length, int64_t batch_size) {
  const at::Tensor features = at::randn({batch_size, max_length, input_dim});
  const at::Tensor lengths = at::ones({batch_size}, at::kFloat) * max_length;
  return py::make_tuple(features, lengths);
}

py::tuple get_inputs(py::object input_dim, py::object max_length, py::object batch_size) {
  return dummy_batch(args::to_int64(input_dim, "input_dim"),
                     args::to_int64(max_length, "max_length"),
                     args::to_int64(batch_size, "batch_size"));
}

// Builds a SpeechEmbedding for 80 features and width 256, prints its torchinfo
// summary, runs it on ten full 1000-frame sequences and prints the lengths.
void run_self_test(const char* reduction_method, py::object time_reduction_arg) {
  const py::int_ time_reduction = args::to_int(time_reduction_arg, "time_reduction");
  const auto [features, lengths] = unpack<2>(module_global("get_inputs")(80, 1000, 10));
  const py::object model = module_global("SpeechEmbedding")(
      80, 256, "time_reduction"_a = time_reduction, "reduction_method"_a = reduction_method,
      "dropout"_a = 0.1);
  py::list input_data;
  input_data.append(features);
  input_data.append(lengths);
  module_global("summary")(model, "input_data"_a = input_data);
  const py::object new_lengths = unpack<2>(model(features, lengths))[1];
  report::print_line(report::text(new_lengths));
}

// ---------------------------------------------------------------------------
// Bindings

void add_closest_factors(PyClass& cls) {
  cls.def("closest_factors", &closest_factors_method, py::arg("n"),
          "Splits n into the two factors closest to its square root, larger first.");
}

void define_stacked_blstm(py::module_& m) {
  PyClass cls(m, "StackedBLSTMEmbedding", nn_module_class(),
              "Two bidirectional LSTM stages, each followed by max-pooling in time,\n"
              "then a linear projection and dropout.\n\n"
              "The LSTMs run on packed batches, so padded frames never reach them.\n"
              "forward(x, x_len) returns the output (N, T2, output_dim) and the\n"
              "int64 lengths after both poolings.");
  cls.def("__init__", &stacked_blstm_init, py::arg("input_dim"), py::arg("hidden_dim"),
          py::arg("output_dim"), py::arg("time_reduction") = 2, py::arg("dropout") = 0.1);
  add_closest_factors(cls);
  cls.def("calculate_pool_output_length", &stacked_blstm_pool_lengths, py::arg("L_in"),
          py::arg("pool_params"),
          "Lengths (int64) after one pooling described by a MaxPool1d parameter dict.")
      .def("calculate_downsampled_length", &stacked_blstm_lengths, py::arg("lengths"),
           "Lengths after both poolings, as forward returns them.")
      .def("forward", &stacked_blstm_forward, py::arg("x"), py::arg("x_len"),
           "(N, T, input_dim), (N,) -> (N, T2, output_dim), int64 lengths (N,).");
}

void define_conv_subsampling(py::module_& m) {
  PyClass cls(m, "Conv2DSubsampling", nn_module_class(),
              "Two strided 2-D convolutions over (time, frequency), each followed by\n"
              "GELU, then a linear projection of every frame and dropout.\n\n"
              "forward(x, x_len) returns the output (N, T'', output_dim) and the\n"
              "lengths after both convolutions, in the dtype of x_len.");
  cls.def("__init__", &conv_subsampling_init, py::arg("input_dim"), py::arg("output_dim"),
          py::arg("dropout") = 0.0, py::arg("time_reduction") = 2, py::arg("kernel_size") = 3);
  add_closest_factors(cls);
  cls.def("forward", &conv_subsampling_forward, py::arg("x"), py::arg("x_len"),
          "(N, T, input_dim), (N,) -> (N, T'', output_dim), lengths (N,).")
      .def("calculate_downsampled_length", &conv_subsampling_lengths, py::arg("lengths"),
           py::arg("stride1"), py::arg("stride2"),
           "Lengths (tensor or number) after the two convolutions with these strides.");
}

void define_speech_embedding(py::module_& m) {
  PyClass cls(m, "SpeechEmbedding", nn_module_class(),
              "Speech front-end: shortens feature sequences in time by time_reduction\n"
              "and projects them to output_dim, with the convolutions ('conv'), the\n"
              "BLSTM stack ('lstm') or the convolutions followed by the stack ('both').\n\n"
              "forward(x, x_len) returns the output (N, T', output_dim) and the new\n"
              "lengths.");
  cls.def("__init__", &speech_embedding_init, py::arg("input_dim"), py::arg("output_dim"),
          py::arg("time_reduction") = 6, py::arg("reduction_method") = "lstm",
          py::arg("dropout") = 0.0);
  add_closest_factors(cls);
  cls.def("forward", &speech_embedding_forward, py::arg("x"), py::arg("x_len"),
          "(N, T, input_dim), (N,) -> (N, T', output_dim), lengths (N,).")
      .def("calculate_downsampled_length", &speech_embedding_lengths, py::arg("lengths"),
           "Lengths that forward returns for these input lengths.");
}

void define_self_tests(py::module_& m) {
  m.def("get_inputs", &get_inputs, py::arg("input_dim"), py::arg("max_length"),
        py::arg("batch_size"),
        "Random features (batch_size, max_length, input_dim) and full float lengths.");
  const std::pair<const char*, const char*> methods[] = {
      {"test_acoustic_front_lstm", "lstm"},
      {"test_acoustic_front_conv", "conv"},
      {"test_acoustic_front_both", "both"},
  };
  for (const auto& [name, method] : methods) {
    m.def(
        name,
        [method = method](py::object time_reduction) {
          run_self_test(method, std::move(time_reduction));
        },
        py::arg("time_reduction") = 2,
        "Prints the torchinfo summary of a SpeechEmbedding and the lengths it returns.");
  }
}

}  // namespace
}  // namespace vornic::model

VORNIC_MODULE(acoustic_front, m) {
  using namespace vornic::model;
  m.doc() = "Speech front-end: convolutional subsampling, stacked BLSTM embedding and "
            "the speech embedding that combines them.";
  vornic::import_from(m, "torch.nn.utils.rnn", {"pack_padded_sequence", "pad_packed_sequence"});
  vornic::import_from(m, "torchinfo", {"summary"});
  define_stacked_blstm(m);
  define_conv_subsampling(m);
  define_speech_embedding(m);
  define_self_tests(m);
}
