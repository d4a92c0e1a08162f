// DecoderOnlyTransformer: the language model.
//
// Token embedding + sinusoidal positions, a stack of pre-LN causal
// self-attention layers, a final layer norm and a linear projection to
// vocabulary logits.  Attribute names and their order are the state-dict keys
// that checkpoints and the decoder-weight transfer read.
#pragma once

#include <cstdint>
#include <utility>

#include <ATen/ATen.h>

#include "common/class_body.h"
#include "common/errors.h"
#include "common/python_api.h"
#include "common/tensor_args.h"
#include "common/torch_modules.h"
#include "common/unpack.h"
#include "vornic/model/layer_names.h"
#include "vornic/model/model_support.h"

namespace vornic::model::transformers {

namespace decoder_only {

constexpr const char* kDoc =
    R"doc(Decoder-only Transformer language model.

Pre-LN causal self-attention layers between a token embedding with
sinusoidal positions and a final layer norm with a projection to
vocabulary logits.  Batch-first throughout.)doc";

constexpr const char* kForwardDoc =
    R"doc(Teacher-forced pass over right-padded token ids (N, T).

Returns (logits (N, T, num_classes), attention maps).  `target_lengths`
is required in training mode.)doc";

inline const Name kSelfAttentionDecoderLayer{"SelfAttentionDecoderLayer"};

inline void init(py::object self, int64_t num_layers, int64_t d_model, int64_t num_heads,
                 int64_t d_ff, py::float_ dropout, int64_t max_len, int64_t num_classes,
                 bool weight_tying, py::float_ layer_drop_rate) {
  const py::int_ width(d_model);
  init_nn_module(self);
  set_sizes(self, max_len, layer_drop_rate, num_classes);
  set_attr(self, kNumLayers, py::int_(num_layers));
  // Every layer is built from the same (d_model, num_heads, d_ff, dropout) tuple, repeated
  // num_layers times.
  set_attr(self, kDecLayers,
           layer_stack(global(kSelfAttentionDecoderLayer), num_layers,
                       py::make_tuple(width, num_heads, d_ff, dropout)));
  set_attr(self, kTargetEmbedding, call(nn_class(kEmbedding), py::int_(num_classes), width));
  set_attr(self, kPlaceSignal, call(global(kPositionalEncoding), width, py::int_(max_len)));
  set_attr(self, kFinalLinear, call(nn_class(kLinear), width, py::int_(num_classes)));
  set_attr(self, kDropout, call(nn_class(kDropoutModule), dropout));
  set_attr(self, kNorm, call(nn_class(kLayerNorm), width));
  // Tying is placed after all sub-modules, including target_embedding and final_linear, have been
  // set.
  if (weight_tying) {
    tie_output_to_embedding(self);
  }
}

// Returns (seq_out (N, T, num_classes), running_att).
inline py::tuple forward(py::object self, py::object padded_targets, py::object target_lengths) {
  // Only training insists on lengths. In evaluation a None goes on to padding_mask as it is, which
  // score relies on.
  if (is_training(self) && target_lengths.is_none()) {
    raise(PyExc_ValueError, "target_lengths must be provided during training");
  }
  const py::object pad_mask_dec = padding_mask(padded_targets, target_lengths);
  // The causal mask is built from padded_targets alone and is shared unchanged by every layer.
  const py::object causal_mask = call(global(kCausalMask), padded_targets);

  // Embedding, then positional signal, then dropout: positions are added before any dropout is
  // applied.
  py::object x = call(attr(self, kTargetEmbedding), padded_targets);
  x = call(attr(self, kPlaceSignal), x);
  x = call(attr(self, kDropout), x);

  py::dict running_att;
  int64_t index = 0;
  for (py::handle layer : attr(self, kDecLayers)) {
    // A dropped layer is skipped entirely: x passes through unchanged and no attention entry is
    // written, but index still advances. For example, with layer 1 of 3 dropped, running_att holds
    // keys built from indices 0 and 2 only.
    if (!drop_layer(self)) {
      auto [output, weights] =
          unpack<2>(call(layer, kMaskKeywords, x, pad_mask_dec, causal_mask));
      x = std::move(output);
      running_att[attention_key(index, "_dec_self")] = weights;
    }
    ++index;
  }

  // The pre-LN layers leave the residual stream unnormalised, so one final norm precedes the
  // vocabulary projection.
  x = call(attr(self, kNorm), x);
  return py::make_tuple(call(attr(self, kFinalLinear), x), running_att);
}

// Next-token logits (N, num_classes) of whole, unpadded prefixes (N, L).
inline at::Tensor score(py::object self, py::object batch_prompts) {
  // Training mode is refused because forward, called below with no lengths, would raise in
  // training anyway.
  if (is_training(self)) {
    raise(PyExc_ValueError,
          "score method is not supported during training, use forward method instead");
  }
  // Goes through the forward attribute with target_lengths=None, so every prompt counts as
  // unpadded; only the logits element is used.
  const auto outputs =
      unpack<2>(call(attr(self, kForward), kTargetLengthsKeyword, batch_prompts, py::none()));
  // From the (N, L, num_classes) logits, keeps those at the final position of each prompt.
  return last_position(tensor_of(outputs[0], "self.forward(...)[0]"));
}

}  // namespace decoder_only

inline void define_decoder_only_transformer(py::module_& m) {
  define_class(
      m, "DecoderOnlyTransformer", nn_module_class(), decoder_only::kDoc,
      {
          method("__init__(self, num_layers: int, d_model: int, num_heads: int, d_ff: int, "
                 "dropout: float, max_len: int, num_classes: int, weight_tying: bool = False, "
                 "layer_drop_rate: float = 0.0)",
                 &decoder_only::init),
          method("forward(self, padded_targets, target_lengths=None)", &decoder_only::forward,
                 decoder_only::kForwardDoc),
          method("score(self, batch_prompts)", &decoder_only::score,
                 "Logits of the next token after each unpadded prefix (N, L); evaluation\n"
                 "mode only."),
      });
}

}  // namespace vornic::model::transformers
