// vornic.model.place_signal: the sinusoidal positional encoding.
#include <cmath>
#include <string>

#include <ATen/ATen.h>

#include "common/args.h"
#include "common/errors.h"
#include "common/module.h"
#include "common/class_body.h"
#include "common/python_api.h"
#include "common/report.h"
#include "common/tensor_args.h"
#include "common/torch_modules.h"

namespace vornic::model {
namespace {

namespace py = pybind11;

inline const Name kCreatePeTable{"create_pe_table"};
inline const Name kPe{"pe"};

// (1, max_len, d_model) float32 table: sin(p * w_i) in the even columns and
// cos(p * w_i) in the odd ones, w_i = 10000^(-2i / d_model).
// Built on `device`, the table's home from the start.
at::Tensor sinusoid_table(int64_t d_model, int64_t max_len, const at::Device& device) {
  const at::TensorOptions options = at::TensorOptions().device(device);
  const at::Tensor position = at::arange(max_len, options.dtype(at::kLong)).unsqueeze(1);
  if (d_model == 0) {
    raise(PyExc_ZeroDivisionError, "float division by zero");
  }
  const double scale = -(std::log(10000.0) / static_cast<double>(d_model));
  const at::Tensor div_term =
      (at::arange(0, d_model, 2, options.dtype(at::kLong)).to(at::kFloat) * scale).exp();
  const at::Tensor argument = position * div_term;
  at::Tensor table = at::zeros({max_len, d_model}, options);
  // Odd widths have one cosine column fewer than frequencies: the copy refuses
  // the size mismatch, so only even widths yield a table.
  table.slice(1, 0, c10::nullopt, 2).copy_(argument.sin());
  table.slice(1, 1, c10::nullopt, 2).copy_(argument.cos());
  return table.unsqueeze(0).to(at::kFloat);
}

at::Tensor add_positions(const at::Tensor& x, const at::Tensor& table) {
  const int64_t seq_len = x.size(1);
  const int64_t max_len = table.size(1);
  if (seq_len > max_len) {
    raise(PyExc_ValueError, "Sequence length " + std::to_string(seq_len) +
                                " exceeds the maximum length " + std::to_string(max_len));
  }
  return x + table.slice(1, 0, seq_len);
}

void create_pe_table(py::object self, py::object d_model_arg, py::object max_len_arg) {
  const int64_t d_model = args::to_index(d_model_arg, "d_model");
  const int64_t max_len = args::to_index(max_len_arg, "max_len");
  if (d_model % 2 != 0) {
    report::print_line("Warning: d_model=" + std::to_string(d_model) +
                       " is odd. Positional Encoding assumes d_model is even.");
  }
  // PyTorch's default device (torch.set_default_device) is kept by Python's
  // factory functions only, so it is asked for here.
  const auto device = py::module_::import("torch").attr("get_default_device")().cast<at::Device>();
  self.attr("register_buffer")("pe", sinusoid_table(d_model, max_len, device));
}

void init_positional_encoding(py::object self, py::object d_model, py::object max_len) {
  init_nn_module(self);
  call_method(self, kCreatePeTable, d_model, max_len);
}

at::Tensor forward(py::object self, const at::Tensor& x) {
  return add_positions(x, attr(self, kPe).cast<at::Tensor>());
}

void define_positional_encoding(py::module_& m) {
  define_class(m, "PositionalEncoding", nn_module_class(),
               "Adds fixed sinusoidal position signals to batch-first sequences.\n\n"
               "The (1, max_len, d_model) table is the persistent buffer `pe`; its row\n"
               "count bounds the length of every sequence passed through.",
               {
                   method("__init__(self, d_model, max_len)", &init_positional_encoding),
                   method("create_pe_table(self, d_model, max_len)", &create_pe_table,
                          "Builds the positional table and registers it as the buffer `pe`."),
                   method("forward(self, x: Tensor)", &forward,
                          "Returns x + pe[:, :T] for x of shape (B, T, d_model)."),
               });
}

}  // namespace
}  // namespace vornic::model

VORNIC_MODULE(place_signal, m) {
  m.doc() = "Sinusoidal positional encoding.";
  vornic::model::define_positional_encoding(m);
}
