// Helpers shared by the two Transformer models of vornic.model.transformers.
//
// The models are assembled from PyTorch modules and from the layer classes of
// the sibling modules, all of them Python objects.  The names a model uses at
// run time (PadMask, the `random` module, `nn`, ...) are looked up among the
// globals of vornic.model.transformers on every call, as a Python module would,
// so patching a global of that module reaches the models; the module itself is
// imported once and every name is interned once.
#pragma once

#include <cstdint>
#include <string>

#include <ATen/ATen.h>

#include "common/args.h"
#include "common/python_api.h"
#include "common/torch_modules.h"
#include "vornic/model/layer_names.h"

namespace vornic::model::transformers {

namespace py = pybind11;

inline const ModuleRef kTransformersModule{"vornic.model.transformers"};

// Globals of vornic.model.transformers.
inline const Name kNnGlobal{"nn"};
inline const Name kTorchGlobal{"torch"};
inline const Name kPadMask{"PadMask"};
inline const Name kCausalMask{"CausalMask"};
inline const Name kPositionalEncoding{"PositionalEncoding"};

// Members of the models and of the modules they call.
inline const Name kTraining{"training"};
inline const Name kLayerDropRate{"layer_drop_rate"};
inline const Name kRandom{"random"};
inline const Name kMaxLen{"max_len"};
inline const Name kNumClasses{"num_classes"};
inline const Name kDecLayers{"dec_layers"};
inline const Name kTargetEmbedding{"target_embedding"};
inline const Name kPlaceSignal{"place_signal"};
inline const Name kFinalLinear{"final_linear"};
inline const Name kDecoderNorm{"decoder_norm"};
inline const Name kNumCausalBlocks{"num_causal_blocks"};
inline const Name kWeight{"weight"};
inline const Name kForward{"forward"};
inline const Name kModuleList{"ModuleList"};
inline const Name kEmbedding{"Embedding"};
inline const Name kTargetLengths{"target_lengths"};
inline const Keywords kTargetLengthsKeyword{kTargetLengths};

// A global of vornic.model.transformers.
inline py::object global(const Name& name) { return kTransformersModule[name]; }

// torch.nn.<name>, reached through the module's global `nn`.
inline py::object nn_class(const Name& name) { return attr(global(kNnGlobal), name); }

inline bool is_training(py::handle module) { return args::to_bool(attr(module, kTraining)); }

// Layer drop: in training mode with a positive rate, each layer is skipped when
// one fresh draw of the interpreter's global `random` falls below the rate.  The
// tests stop at the first false one, so evaluation mode never draws.
inline bool drop_layer(py::handle model) {
  if (!is_training(model)) {
    return false;
  }
  const py::object rate = attr(model, kLayerDropRate);
  if (!(rate > py::int_(0))) {
    return false;
  }
  return call_method(global(kRandom), kRandom) < rate;
}

// Name of an attention map: "layer" + position in its list counted from 1 +
// the kind ("_enc_self", "_dec_self" or "_dec_cross").
inline py::str attention_key(int64_t index, const char* kind) {
  return py::str("layer" + std::to_string(index + 1) + kind);
}

// (N, L, V) logits -> (N, V) logits of the last position.
inline at::Tensor last_position(const at::Tensor& seq_out) { return seq_out.select(1, -1); }

// Shares the embedding matrix with the output projection: one parameter object,
// listed once by named_parameters() under `target_embedding.weight`.
inline void tie_output_to_embedding(py::handle model) {
  set_attr(attr(model, kFinalLinear), kWeight, attr(attr(model, kTargetEmbedding), kWeight));
}

// nn.ModuleList of `count` layers built as layer_class(*layer_args); an empty
// list for a count of 0 or less.
inline py::object layer_stack(py::handle layer_class, int64_t count, const py::tuple& layer_args) {
  py::list layers;
  for (int64_t i = 0; i < count; ++i) {
    layers.append(layer_class(*layer_args));
  }
  return call(nn_class(kModuleList), layers);
}

// The attributes both models set first, in this order.
inline void set_sizes(py::handle model, int64_t max_len, const py::float_& layer_drop_rate,
                      int64_t num_classes) {
  set_attr(model, kMaxLen, py::int_(max_len));
  set_attr(model, kLayerDropRate, layer_drop_rate);
  set_attr(model, kNumClasses, py::int_(num_classes));
}

// PadMask(padded, lengths), or None where no lengths are given.
inline py::object padding_mask(py::handle padded, py::handle lengths) {
  if (lengths.is_none()) {
    return py::none();
  }
  return call(global(kPadMask), padded, lengths);
}

}  // namespace vornic::model::transformers
