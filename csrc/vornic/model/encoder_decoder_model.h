// EncoderDecoderTransformer: the speech recognizer.
//
// Speech front-end, pre-LN encoder with a CTC head on its normed output, and a
// pre-LN decoder that cross-attends to the encoder.  The decoder side carries
// the names of the language model (`target_embedding`, `final_linear`,
// `dec_layers.{i}.self_attn` / `.ffn`), which the decoder-weight transfer
// relies on.
#pragma once

#include <cstdint>
#include <utility>

#include <ATen/ATen.h>

#include "common/args.h"
#include "common/class_body.h"
#include "common/errors.h"
#include "common/python_api.h"
#include "common/tensor_args.h"
#include "common/torch_modules.h"
#include "common/unpack.h"
#include "vornic/model/decoder_transfer.h"
#include "vornic/model/layer_names.h"
#include "vornic/model/model_support.h"
#include "vornic/model/param_group_report.h"

namespace vornic::model::transformers {

namespace encoder_decoder {

constexpr const char* kDoc =
    R"doc(Encoder-decoder Transformer speech recognizer with a CTC head.

A speech front-end shortens and projects the feature frames; pre-LN
encoder layers follow, then pre-LN decoder layers with cross-attention
to the normed encoder output.  Batch-first, except the time-major CTC
log-probabilities.)doc";

constexpr const char* kInitDeclaration =
    "__init__(self, input_dim: int, time_reduction: int, reduction_method, "
    "num_context_blocks: int, num_encoder_heads: int, d_ff_encoder: int, "
    "num_causal_blocks: int, num_decoder_heads: int, d_ff_decoder: int, d_model: int, "
    "dropout: float, max_len: int, num_classes: int, weight_tying: bool = False, "
    "layer_drop_rate: float = 0.0, skip_encoder_pe: bool = False, "
    "skip_decoder_pe: bool = False)";

constexpr const char* kFromPretrainedDoc =
    R"doc(Builds a recognizer from `config` and loads the decoder side from a
language-model checkpoint.

Returns (model, {"transferred": [...], "new": [...]}), each entry a
(name, parameter) pair.)doc";

inline const Name kNumContextBlocks{"num_context_blocks"};
inline const Name kSkipEncoderPe{"skip_encoder_pe"};
inline const Name kSkipDecoderPe{"skip_decoder_pe"};
inline const Name kEncLayers{"enc_layers"};
inline const Name kSourceEmbedding{"source_embedding"};
inline const Name kEncoderNorm{"encoder_norm"};
inline const Name kCtcHead{"ctc_head"};
inline const Name kSelfAttentionEncoderLayer{"SelfAttentionEncoderLayer"};
inline const Name kCrossAttentionDecoderLayer{"CrossAttentionDecoderLayer"};
inline const Name kLogSoftmax{"LogSoftmax"};
inline const Name kDim{"dim"};
inline const Name kLogProbs{"log_probs"};
inline const Name kLengths{"lengths"};
inline const Name kEncode{"encode"};
inline const Name kDecode{"decode"};
inline const Name kUpdate{"update"};
inline const Name kDecKeyPaddingMask{"dec_key_padding_mask"};
inline const Name kEncKeyPaddingMask{"enc_key_padding_mask"};

inline const Keywords kDimKeyword{kDim};
inline const Keywords kDecoderLayerMasks{kDecKeyPaddingMask, kEncKeyPaddingMask, kAttnMask};

inline void init(py::object self, int64_t input_dim, int64_t time_reduction,
                 py::object reduction_method, int64_t num_context_blocks,
                 int64_t num_encoder_heads, int64_t d_ff_encoder, int64_t num_causal_blocks,
                 int64_t num_decoder_heads, int64_t d_ff_decoder, int64_t d_model,
                 py::float_ dropout, int64_t max_len, int64_t num_classes, bool weight_tying,
                 py::float_ layer_drop_rate, bool skip_encoder_pe, bool skip_decoder_pe) {
  // One Python int for d_model, passed as the width to every sub-module built below.
  const py::int_ width(d_model);
  // nn.Module's own initialisation has to run before any sub-module is assigned; PyTorch refuses a
  // module attribute set on an uninitialised Module.
  init_nn_module(self);
  // Sets max_len, layer_drop_rate and num_classes first; drop_layer reads layer_drop_rate on every
  // forward pass in training.
  set_sizes(self, max_len, layer_drop_rate, num_classes);
  set_attr(self, kNumContextBlocks, py::int_(num_context_blocks));
  set_attr(self, kNumCausalBlocks, py::int_(num_causal_blocks));
  // Read back on every call of encode and decode to decide whether place_signal is applied.
  set_attr(self, kSkipEncoderPe, py::bool_(skip_encoder_pe));
  set_attr(self, kSkipDecoderPe, py::bool_(skip_decoder_pe));
  // Construction order fixes the order of draws from PyTorch's generator for
  // the default initialisation: encoder, decoder, front-end, then the rest.
  set_attr(self, kEncLayers,
           layer_stack(global(kSelfAttentionEncoderLayer), num_context_blocks,
                       py::make_tuple(width, num_encoder_heads, d_ff_encoder, dropout)));
  // Stored as `dec_layers`, the language model's attribute name, so the decoder-weight transfer
  // finds these layers under the same state-dict prefixes.
  set_attr(self, kDecLayers,
           layer_stack(global(kCrossAttentionDecoderLayer), num_causal_blocks,
                       py::make_tuple(width, num_decoder_heads, d_ff_decoder, dropout)));
  // The front-end gets the raw feature width, d_model, the time reduction factor and its method,
  // and the shared dropout rate.
  set_attr(self, kSourceEmbedding,
           call(global(kSpeechEmbedding), py::int_(input_dim), width, py::int_(time_reduction),
                reduction_method, dropout));
  set_attr(self, kTargetEmbedding, call(nn_class(kEmbedding), py::int_(num_classes), width));
  // One positional table serves both sides, so max_len bounds the reduced source length and the
  // target length alike.
  set_attr(self, kPlaceSignal, call(global(kPositionalEncoding), width, py::int_(max_len)));
  set_attr(self, kFinalLinear, call(nn_class(kLinear), width, py::int_(num_classes)));
  // A single Dropout module, applied after the positional step in both encode and decode.
  set_attr(self, kDropout, call(nn_class(kDropoutModule), dropout));
  set_attr(self, kEncoderNorm, call(nn_class(kLayerNorm), width));
  set_attr(self, kDecoderNorm, call(nn_class(kLayerNorm), width));
  // Its own Linear, separate from final_linear, followed by LogSoftmax over the class axis
  // (dim=-1); weight tying does not touch it.
  set_attr(self, kCtcHead,
           call(nn_class(kSequential), call(nn_class(kLinear), width, py::int_(num_classes)),
                call(nn_class(kLogSoftmax), kDimKeyword, py::int_(-1))));
  // Runs after target_embedding and final_linear both exist; final_linear then uses the
  // embedding's weight parameter.
  if (weight_tying) {
    tie_output_to_embedding(self);
  }
}

// Returns (encoder_output, pad_mask_src, running_att, ctc_inputs).
inline py::tuple encode(py::object self, py::object padded_sources, py::object source_lengths) {
  // The front-end returns the shortened frames and their shortened lengths; every later mask and
  // the CTC lengths use these, not source_lengths.
  auto [x_enc, x_enc_lengths] =
      unpack<2>(call(attr(self, kSourceEmbedding), padded_sources, source_lengths));
  if (!args::to_bool(attr(self, kSkipEncoderPe))) {
    x_enc = call(attr(self, kPlaceSignal), x_enc);
  }
  x_enc = call(attr(self, kDropout), x_enc);
  // Built from the reduced lengths, on the front-end output's shape and device.
  const py::object pad_mask_src = call(global(kPadMask), x_enc, x_enc_lengths);

  // Keys look like "layer1_enc_self"; a layer skipped by layer drop leaves no entry.
  py::dict running_att;
  // Counts every layer, dropped or not, so keys keep layer positions: with three layers and the
  // second dropped, the keys are layer1_enc_self and layer3_enc_self.
  int64_t index = 0;
  for (py::handle layer : attr(self, kEncLayers)) {
    if (!drop_layer(self)) {
      // The padding mask is passed as key_padding_mask; each layer returns its output and its
      // attention weights.
      auto [output, weights] = unpack<2>(call(layer, kPaddingMaskKeywords, x_enc, pad_mask_src));
      x_enc = std::move(output);
      running_att[attention_key(index, "_enc_self")] = weights;
    }
    ++index;
  }
  // Pre-LN layers leave their output unnormalised, so the final norm is applied once here; both
  // the decoder and the CTC head read this normed output.
  x_enc = call(attr(self, kEncoderNorm), x_enc);

  py::dict ctc_inputs;
  // CTC losses take time-major log-probabilities: (T', N, num_classes).
  const at::Tensor log_probs = tensor_of(call(attr(self, kCtcHead), x_enc), "self.ctc_head(...)");
  // The head yields (N, T', num_classes); swapping the first two axes gives (T', N, num_classes).
  ctc_inputs[py::handle(kLogProbs.ptr())] = log_probs.transpose(0, 1);
  ctc_inputs[py::handle(kLengths.ptr())] = x_enc_lengths;
  return py::make_tuple(x_enc, pad_mask_src, running_att, ctc_inputs);
}

// Returns (seq_out (N, L, num_classes), running_att).
inline py::tuple decode(py::object self, py::object padded_targets, py::object encoder_output,
                        py::object target_lengths, py::object pad_mask_src) {
  // None when target_lengths is None; the layers then mask no target position.
  const py::object pad_mask_tgt = padding_mask(padded_targets, target_lengths);
  // Outside training a missing target mask is expected, as score relies on, so the warning is
  // raised only in training mode.
  if (pad_mask_tgt.is_none() && is_training(self)) {
    warn(PyExc_UserWarning,
         "pad_mask_tgt is None, unless you are using the decoder as a standalone model or "
         "doing inference, you should provide target_lengths");
  }
  // Built from padded_targets' second dimension L, giving an (L, L) mask shared by every decoder
  // layer.
  const py::object causal_mask = call(global(kCausalMask), padded_targets);

  py::object x_dec = call(attr(self, kTargetEmbedding), padded_targets);
  if (!args::to_bool(attr(self, kSkipDecoderPe))) {
    x_dec = call(attr(self, kPlaceSignal), x_dec);
  }
  x_dec = call(attr(self, kDropout), x_dec);

  py::dict running_att;
  int64_t index = 0;
  for (py::handle layer : attr(self, kDecLayers)) {
    if (!drop_layer(self)) {
      // The last three values bind to dec_key_padding_mask, enc_key_padding_mask and attn_mask;
      // each layer returns its output plus self- and cross-attention weights.
      auto [output, self_weights, cross_weights] =
          unpack<3>(call(layer, kDecoderLayerMasks, x_dec, encoder_output, pad_mask_tgt,
                         pad_mask_src, causal_mask));
      x_dec = std::move(output);
      // The same numbering as in encode; a dropped layer gives neither a _dec_self nor a
      // _dec_cross entry.
      running_att[attention_key(index, "_dec_self")] = self_weights;
      running_att[attention_key(index, "_dec_cross")] = cross_weights;
    }
    ++index;
  }
  x_dec = call(attr(self, kDecoderNorm), x_dec);
  // The normed states go through final_linear to (N, L, num_classes) logits.
  return py::make_tuple(call(attr(self, kFinalLinear), x_dec), running_att);
}

// Returns (seq_out, running_att with the encoder entries first, ctc_inputs).
inline py::tuple forward(py::object self, py::object padded_sources, py::object padded_targets,
                         py::object source_lengths, py::object target_lengths) {
  // Outside training either length may be None; encode then passes None to the front-end as the
  // source lengths.
  if (is_training(self)) {
    if (target_lengths.is_none()) {
      raise(PyExc_ValueError, "target_lengths must be provided during training");
    }
    if (source_lengths.is_none()) {
      raise(PyExc_ValueError, "source_lengths must be provided during training");
    }
  }
  // Called through the Python attribute, so an override of encode or decode on a subclass or
  // instance takes part in forward.
  const auto encoded = unpack<4>(call_method(self, kEncode, padded_sources, source_lengths));
  const auto decoded =
      unpack<2>(call_method(self, kDecode, padded_targets, encoded[0], target_lengths, encoded[1]));
  py::dict running_att;
  // The suffixes _enc_self, _dec_self and _dec_cross keep the two dicts' keys apart, so neither
  // update overwrites the other.
  call_method(running_att, kUpdate, encoded[2]);
  call_method(running_att, kUpdate, decoded[1]);
  return py::make_tuple(decoded[0], running_att, encoded[3]);
}

// Next-token logits (N, num_classes) of whole prefixes against a fixed encoder
// output; row n of the prefixes belongs to row n of the encoder output.
inline at::Tensor score(py::object self, py::object batch_prompts, py::object encoder_output,
                        py::object pad_mask_src) {
  if (is_training(self)) {
    raise(PyExc_ValueError, "score method is not supported during training");
  }
  // No target_lengths, so no position counts as padding; last_position then reads index L-1 of
  // every row, which is why each row is taken as a whole prefix.
  const auto decoded = unpack<2>(
      call_method(self, kDecode, batch_prompts, encoder_output, py::none(), pad_mask_src));
  return last_position(tensor_of(decoded[0], "self.decode(...)[0]"));
}

}  // namespace encoder_decoder

// Registers EncoderDecoderTransformer as an nn.Module subclass; from_pretrained_decoder and
// log_param_groups are shared helpers bound here as its class method and method.
inline void define_encoder_decoder_transformer(py::module_& m) {
  namespace model = encoder_decoder;
  define_class(
      m, "EncoderDecoderTransformer", nn_module_class(), model::kDoc,
      {
          method(model::kInitDeclaration, &model::init),
          method("encode(self, padded_sources, source_lengths)", &model::encode,
                 "Encodes padded feature frames (N, T, input_dim).\n\n"
                 "Returns (encoder_output, pad_mask_src, attention maps, ctc_inputs)."),
          method("decode(self, padded_targets, encoder_output, target_lengths=None, "
                 "pad_mask_src=None)",
                 &model::decode,
                 "Decodes shifted target tokens (N, L) against an encoder output.\n\n"
                 "Returns (logits (N, L, num_classes), attention maps)."),
          method("forward(self, padded_sources, padded_targets, source_lengths=None, "
                 "target_lengths=None)",
                 &model::forward,
                 "Training pass: returns (logits, attention maps, ctc_inputs).  Both\n"
                 "lengths are required in training mode."),
          method("score(self, batch_prompts, encoder_output, pad_mask_src)", &model::score,
                 "Logits of the next token after each unpadded prefix (N, L); evaluation\n"
                 "mode only."),
          class_method("from_pretrained_decoder(cls, decoder_checkpoint_path: str, config: dict)",
                       &from_pretrained_decoder, model::kFromPretrainedDoc),
          method("log_param_groups(self, param_groups: list)", &log_param_groups,
                 "Prints the parameter and trainable counts of named parameter groups."),
      });
}

}  // namespace vornic::model::transformers
