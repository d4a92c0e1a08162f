// StackedBLSTMEmbedding: the recurrent stage of the speech front-end.
//
// Two bidirectional LSTM stages, each followed by max-pooling in time, then a
// linear projection and dropout.  The LSTMs run on packed batches, so padded
// frames never reach them; only the lengths go to the host for packing.
#pragma once

#include <cstdint>

#include <ATen/ATen.h>

#include "common/class_body.h"
#include "common/errors.h"
#include "common/pynum.h"
#include "common/python_api.h"
#include "common/tensor_args.h"
#include "common/torch_modules.h"
#include "common/unpack.h"
#include "vornic/model/cpu_half_precision.h"
#include "vornic/model/front_end_rules.h"
#include "vornic/model/layer_names.h"

namespace vornic::model {

namespace blstm_embedding {

constexpr const char* kDoc =
    R"doc(Two bidirectional LSTM stages, each followed by max-pooling in time,
then a linear projection and dropout.

The LSTMs run on packed batches, so padded frames never reach them.
forward(x, x_len) returns the output (N, T2, output_dim) and the
int64 lengths after both poolings.)doc";

inline const Name kStride1{"stride1"};
inline const Name kStride2{"stride2"};
inline const Name kPool1Params{"pool1_params"};
inline const Name kPool2Params{"pool2_params"};
inline const Name kBlstm1{"blstm1"};
inline const Name kBlstm2{"blstm2"};
inline const Name kPool1{"pool1"};
inline const Name kPool2{"pool2"};
inline const Name kLinearEmbed{"linear_embed"};
inline const Name kLstm{"LSTM"};
inline const Name kMaxPool1d{"MaxPool1d"};
inline const Name kInputSize{"input_size"};
inline const Name kHiddenSize{"hidden_size"};
inline const Name kBidirectional{"bidirectional"};
inline const Name kPadding{"padding"};
inline const Name kDilation{"dilation"};
inline const Name kEnforceSorted{"enforce_sorted"};
inline const Name kTotalLength{"total_length"};
inline const Name kPackPaddedSequence{"pack_padded_sequence"};
inline const Name kPadPackedSequence{"pad_packed_sequence"};
inline const Name kCalculatePoolOutputLength{"calculate_pool_output_length"};
inline const Name kLong{"long"};

inline const Keywords kLstmSettings{kInputSize, kHiddenSize, kNumLayers, kBatchFirst,
                                    kBidirectional};
inline const Keywords kPackSettings{kBatchFirst, kEnforceSorted};
inline const Keywords kUnpackSettings{kBatchFirst, kTotalLength};

// A non-overlapping max-pooling window as MaxPool1d takes it.
inline py::dict pool_params(int64_t stride) {
  py::dict params;
  params[py::handle(kKernelSize.ptr())] = py::int_(stride);
  params[py::handle(kStride.ptr())] = py::int_(stride);
  params[py::handle(kPadding.ptr())] = py::int_(0);
  params[py::handle(kDilation.ptr())] = py::int_(1);
  return params;
}

// The values of a pooling parameter dict, as given.
struct PoolWindow {
  py::object padding;
  py::object dilation;
  py::object kernel_size;
  py::object stride;
};

inline PoolWindow read_pool_window(const py::dict& params) {
  const auto lookup = [&params](const Name& key) {
    PyObject* value = PyDict_GetItemWithError(params.ptr(), key.ptr());
    if (value == nullptr) {
      if (PyErr_Occurred()) {
        throw py::error_already_set();
      }
      raise_key_error(key.ptr());
    }
    return py::reinterpret_borrow<py::object>(value);
  };
  // Every key is looked up before any value is used, so a missing key is
  // reported even when an earlier value is unusable.  A braced list is
  // evaluated left to right.
  return {lookup(kPadding), lookup(kDilation), lookup(kKernelSize), lookup(kStride)};
}

// Number of pooling windows over each length, as int64 on the lengths' device.
// The dict's values are not parameters of their own: they take part in the
// rule with the interpreter's arithmetic, whatever number type they hold.
inline py::object pool_output_length(const py::object& lengths, const PoolWindow& window) {
  const py::object span = lengths + py::int_(2) * window.padding -
                          window.dilation * (window.kernel_size - py::int_(1)) - py::int_(1);
  return call_method(pynum::floor_divide(span, window.stride) + py::int_(1), kLong);
}

// Runs a bidirectional LSTM over the valid frames only: (N, T, D) ->
// (N, T, 2 * hidden) with zeros beyond each length.  Only the lengths go to the
// host, as packing needs them there.
inline at::Tensor run_packed(py::handle lstm, const at::Tensor& x, const at::Tensor& lengths) {
  const py::handle yes(Py_True);
  const py::handle no(Py_False);
  const CpuHalfAutocastOff full_precision_region(x);
  const py::object packed =
      call(kFrontEndModule[kPackPaddedSequence], kPackSettings,
           py::cast(full_precision_region.full_precision(x)), py::cast(lengths.cpu()), yes, no);
  const py::object output = unpack<2>(call(lstm, packed))[0];  // the final states are not needed
  const py::object padded = unpack<2>(call(kFrontEndModule[kPadPackedSequence], kUnpackSettings,
                                           output, yes, py::int_(x.size(1))))[0];
  return tensor_of(padded, "pad_packed_sequence(...)[0]");
}

// Max-pools along time: (N, T, D) -> (N, floor(T / stride), D).
inline at::Tensor pool_time(py::handle pool, const at::Tensor& x, const char* source) {
  return tensor_of(call(pool, py::cast(x.transpose(1, 2))), source).transpose(1, 2);
}

inline py::object lstm_stage(int64_t input_size, int64_t hidden_size) {
  return call(kTorchNn[kLstm], kLstmSettings, py::int_(input_size), py::int_(hidden_size),
              py::int_(1), py::bool_(true), py::bool_(true));
}

inline void init(py::object self, int64_t input_dim, int64_t hidden_dim, int64_t output_dim,
                 int64_t time_reduction, double dropout) {
  init_nn_module(self);
  require_positive_dimensions({input_dim, hidden_dim, output_dim, time_reduction});
  require_dropout_rate(dropout);

  const auto [stride1, stride2] = factor_pair(time_reduction);
  set_attr(self, kStride1, py::int_(stride1));
  set_attr(self, kStride2, py::int_(stride2));
  const py::dict pool1_params = pool_params(stride1);
  const py::dict pool2_params = pool_params(stride2);
  set_attr(self, kPool1Params, pool1_params);
  set_attr(self, kPool2Params, pool2_params);

  const int64_t hidden_per_direction = hidden_dim / 2;
  set_attr(self, kBlstm1, lstm_stage(input_dim, hidden_per_direction));
  set_attr(self, kBlstm2, lstm_stage(hidden_dim, hidden_per_direction));
  set_attr(self, kPool1, kTorchNn[kMaxPool1d](**pool1_params));
  set_attr(self, kPool2, kTorchNn[kMaxPool1d](**pool2_params));
  set_attr(self, kLinearEmbed, call(kTorchNn[kLinear], py::int_(hidden_dim), py::int_(output_dim)));
  set_attr(self, kDropout, call(kTorchNn[kDropoutModule], py::float_(dropout)));
}

inline py::tuple forward(py::object self, const at::Tensor& x, const at::Tensor& x_len) {
  const py::object pool_lengths = attr(self, kCalculatePoolOutputLength);
  const char* const kPoolLengthsSource = "self.calculate_pool_output_length(...)";

  at::Tensor hidden = run_packed(attr(self, kBlstm1), x, x_len);
  hidden = pool_time(attr(self, kPool1), hidden, "self.pool1(...)");
  const at::Tensor lengths1 =
      tensor_of(call(pool_lengths, py::cast(x_len), attr(self, kPool1Params)),
                      kPoolLengthsSource);

  hidden = run_packed(attr(self, kBlstm2), hidden, lengths1);
  hidden = pool_time(attr(self, kPool2), hidden, "self.pool2(...)");
  py::object lengths2 = call(pool_lengths, py::cast(lengths1), attr(self, kPool2Params));

  py::object output = call(attr(self, kDropout), call(attr(self, kLinearEmbed), py::cast(hidden)));
  return py::make_tuple(output, lengths2);
}

inline py::object calculate_pool_output_length(py::object /*self*/, py::object lengths,
                                               py::dict pool_params) {
  return pool_output_length(lengths, read_pool_window(pool_params));
}

inline py::object calculate_downsampled_length(py::object self, py::object lengths) {
  const py::object pool_lengths = attr(self, kCalculatePoolOutputLength);
  return call(pool_lengths, call(pool_lengths, lengths, attr(self, kPool1Params)),
              attr(self, kPool2Params));
}

}  // namespace blstm_embedding

inline void define_stacked_blstm(py::module_& m) {
  namespace blstm = blstm_embedding;
  define_class(
      m, "StackedBLSTMEmbedding", nn_module_class(), blstm::kDoc,
      {
          method("__init__(self, input_dim: int, hidden_dim: int, output_dim: int, "
                 "time_reduction: int = 2, dropout: float = 0.1)",
                 &blstm::init),
          method(kClosestFactorsDeclaration, &closest_factors_method, kClosestFactorsDoc),
          method("calculate_pool_output_length(self, L_in, pool_params: dict)",
                 &blstm::calculate_pool_output_length,
                 "Lengths (int64) after one pooling described by a MaxPool1d parameter dict."),
          method("calculate_downsampled_length(self, lengths)", &blstm::calculate_downsampled_length,
                 "Lengths after both poolings, as forward returns them."),
          method("forward(self, x: Tensor, x_len: Tensor)", &blstm::forward,
                 "(N, T, input_dim), (N,) -> (N, T2, output_dim), int64 lengths (N,)."),
      });
}

}  // namespace vornic::model
