// Helpers shared by the two Transformer models of vornic.model.transformers.
//
// The models are assembled from PyTorch modules and from the layer classes of
// the sibling modules, all of them Python objects.  The names a model uses at
// run time (PadMask, the `random` module, `nn`, ...) are looked up among the
// globals of vornic.model.transformers on every call, as a Python module would,
// so patching a global of that module reaches the models.
#pragma once

#include <cstdint>
#include <string>

#include "common/args.h"
#include "common/torch_modules.h"

namespace vornic::model::transformers {

namespace py = pybind11;

inline constexpr const char* kModuleName = "vornic.model.transformers";

// A global name of vornic.model.transformers.
inline py::object global(const char* name) {
  return py::module_::import(kModuleName).attr(name);
}

inline bool is_training(py::handle module) { return args::to_bool(module.attr("training")); }

// Layer drop: in training mode with a positive rate, each layer is skipped when
// one fresh draw of the interpreter's global `random` falls below the rate.  The
// tests stop at the first false one, so evaluation mode never draws.
inline bool drop_layer(py::handle model) {
  if (!is_training(model)) {
    return false;
  }
  const py::object rate = model.attr("layer_drop_rate");
  if (!(rate > py::int_(0))) {
    return false;
  }
  return global("random").attr("random")() < rate;
}

// Name of an attention map: "layer" + position in its list counted from 1 +
// the kind ("_enc_self", "_dec_self" or "_dec_cross").
inline std::string attention_key(int64_t index, const char* kind) {
  return "layer" + std::to_string(index + 1) + kind;
}

// (N, L, V) logits -> (N, V) logits of the last position.
inline at::Tensor last_position(const at::Tensor& seq_out) { return seq_out.select(1, -1); }

// Shares the embedding matrix with the output projection: one parameter object,
// listed once by named_parameters() under `target_embedding.weight`.
inline void tie_output_to_embedding(py::handle model) {
  model.attr("final_linear").attr("weight") = model.attr("target_embedding").attr("weight");
}

// nn.ModuleList of `count` layers built as layer_class(*layer_args); an empty
// list for a count of 0 or less.
inline py::object layer_stack(py::handle layer_class, int64_t count, const py::tuple& layer_args) {
  py::list layers;
  for (int64_t i = 0; i < count; ++i) {
    layers.append(layer_class(*layer_args));
  }
  return global("nn").attr("ModuleList")(layers);
}

}  // namespace vornic::model::transformers
