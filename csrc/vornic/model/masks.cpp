// vornic.model.masks: the boolean masks that attention takes.
//
// True marks a position that must not be attended, the convention of the key
// padding mask and the attention mask of torch.nn.MultiheadAttention.  Masks are
// built on the device of the padded batch, never on the host and copied.
#include <string>

#include <ATen/ATen.h>

#include "common/args.h"
#include "common/errors.h"
#include "common/module.h"
#include "common/native_function.h"
#include "common/python_api.h"
#include "common/tensor_args.h"

namespace vornic::model {
namespace {

namespace py = pybind11;

inline const Name kUnsqueeze{"unsqueeze"};

// (N, T) mask, True at every position at or beyond the end of its sequence.
// The lengths are used as given, neither copied, converted nor moved: they are
// reached through their own `unsqueeze`, so lengths that are no tensor fail
// there, after the padded batch has been read.
at::Tensor pad_mask(const at::Tensor& padded_input, const py::object& input_lengths) {
  if (padded_input.dim() < 2) {
    raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
                                std::to_string(padded_input.dim()) + ")");
  }
  const int64_t time = padded_input.size(1);
  const at::Tensor positions =
      at::arange(time, at::TensorOptions().dtype(at::kLong).device(padded_input.device()))
          .unsqueeze(0);
  const py::object column = call_method(input_lengths, kUnsqueeze, py::int_(1));
  if (!is_tensor(column)) {
    args::raise_type_error("input_lengths", "Tensor", input_lengths);
  }
  return positions >= THPVariable_Unpack(column.ptr());
}

// (T, T) mask, True strictly above the diagonal: no query sees a later key.
at::Tensor causal_mask(const at::Tensor& padded_input) {
  const int64_t time = padded_input.size(1);
  return at::ones({time, time},
                  at::TensorOptions().dtype(at::kBool).device(padded_input.device()))
      .triu(1);
}

}  // namespace
}  // namespace vornic::model

VORNIC_MODULE(masks, m) {
  m.doc() = "Padding and causal masks for attention (True = do not attend).";
  vornic::def_function(
      m, "PadMask(padded_input: Tensor, input_lengths)", &vornic::model::pad_mask,
      "Padding mask (N, T) of a padded batch (N, T, ...) from its lengths (N,).");
  vornic::def_function(
      m, "CausalMask(padded_input: Tensor)", &vornic::model::causal_mask,
      "Causal mask (T, T) for a padded batch (N, T, ...): True above the diagonal.");
}
