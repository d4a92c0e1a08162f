// EncoderDecoderTransformer: the speech recognizer.
//
// Speech front-end, pre-LN encoder with a CTC head on its normed output, and a
// pre-LN decoder that cross-attends to the encoder.  The decoder side carries
// the names of the language model (`target_embedding`, `final_linear`,
// `dec_layers.{i}.self_attn` / `.ffn`), which the decoder-weight transfer
// relies on.
#pragma once

#include "common/args.h"
#include "common/errors.h"
#include "common/pyclass.h"
#include "common/torch_modules.h"
#include "common/unpack.h"
#include "vornic/model/decoder_transfer.h"
#include "vornic/model/model_support.h"
#include "vornic/model/param_group_report.h"

namespace vornic::model::transformers {

namespace encoder_decoder {

inline void init(py::object self, py::object input_dim_arg, py::object time_reduction_arg,
                 py::object reduction_method, py::object num_context_blocks_arg,
                 py::object num_encoder_heads_arg, py::object d_ff_encoder_arg,
                 py::object num_causal_blocks_arg, py::object num_decoder_heads_arg,
                 py::object d_ff_decoder_arg, py::object d_model_arg, py::object dropout_arg,
                 py::object max_len_arg, py::object num_classes_arg, py::object weight_tying_arg,
                 py::object layer_drop_rate_arg, py::object skip_encoder_pe_arg,
                 py::object skip_decoder_pe_arg) {
  const py::int_ input_dim = args::to_int(input_dim_arg, "input_dim");
  const py::int_ time_reduction = args::to_int(time_reduction_arg, "time_reduction");
  const py::int_ num_context_blocks = args::to_int(num_context_blocks_arg, "num_context_blocks");
  const py::int_ num_encoder_heads = args::to_int(num_encoder_heads_arg, "num_encoder_heads");
  const py::int_ d_ff_encoder = args::to_int(d_ff_encoder_arg, "d_ff_encoder");
  const py::int_ num_causal_blocks = args::to_int(num_causal_blocks_arg, "num_causal_blocks");
  const py::int_ num_decoder_heads = args::to_int(num_decoder_heads_arg, "num_decoder_heads");
  const py::int_ d_ff_decoder = args::to_int(d_ff_decoder_arg, "d_ff_decoder");
  const py::int_ d_model = args::to_int(d_model_arg, "d_model");
  const py::float_ dropout(args::to_double(dropout_arg));
  const py::int_ max_len = args::to_int(max_len_arg, "max_len");
  const py::int_ num_classes = args::to_int(num_classes_arg, "num_classes");
  const bool weight_tying = args::to_bool(weight_tying_arg);
  const py::float_ layer_drop_rate(args::to_double(layer_drop_rate_arg));
  const bool skip_encoder_pe = args::to_bool(skip_encoder_pe_arg);
  const bool skip_decoder_pe = args::to_bool(skip_decoder_pe_arg);

  init_nn_module(self);
  const py::object nn = global("nn");
  self.attr("max_len") = max_len;
  self.attr("layer_drop_rate") = layer_drop_rate;
  self.attr("num_classes") = num_classes;
  self.attr("num_context_blocks") = num_context_blocks;
  self.attr("num_causal_blocks") = num_causal_blocks;
  self.attr("skip_encoder_pe") = py::bool_(skip_encoder_pe);
  self.attr("skip_decoder_pe") = py::bool_(skip_decoder_pe);
  // Construction order fixes the order of draws from PyTorch's generator for
  // the default initialisation: encoder, decoder, front-end, then the rest.
  self.attr("enc_layers") =
      layer_stack(global("SelfAttentionEncoderLayer"), num_context_blocks.cast<int64_t>(),
                  py::make_tuple(d_model, num_encoder_heads, d_ff_encoder, dropout));
  self.attr("dec_layers") =
      layer_stack(global("CrossAttentionDecoderLayer"), num_causal_blocks.cast<int64_t>(),
                  py::make_tuple(d_model, num_decoder_heads, d_ff_decoder, dropout));
  self.attr("source_embedding") = global("SpeechEmbedding")(input_dim, d_model, time_reduction,
                                                            reduction_method, dropout);
  self.attr("target_embedding") = nn.attr("Embedding")(num_classes, d_model);
  self.attr("place_signal") = global("PositionalEncoding")(d_model, max_len);
  self.attr("final_linear") = nn.attr("Linear")(d_model, num_classes);
  self.attr("dropout") = nn.attr("Dropout")(dropout);
  self.attr("encoder_norm") = nn.attr("LayerNorm")(d_model);
  self.attr("decoder_norm") = nn.attr("LayerNorm")(d_model);
  self.attr("ctc_head") = nn.attr("Sequential")(nn.attr("Linear")(d_model, num_classes),
                                                nn.attr("LogSoftmax")(py::arg("dim") = -1));
  if (weight_tying) {
    tie_output_to_embedding(self);
  }
}

// Returns (encoder_output, pad_mask_src, running_att, ctc_inputs).
inline py::tuple encode(py::object self, py::object padded_sources, py::object source_lengths) {
  const auto embedded = unpack<2>(self.attr("source_embedding")(padded_sources, source_lengths));
  py::object x_enc = embedded[0];
  const py::object x_enc_lengths = embedded[1];
  if (!args::to_bool(self.attr("skip_encoder_pe"))) {
    x_enc = self.attr("place_signal")(x_enc);
  }
  x_enc = self.attr("dropout")(x_enc);
  // Built from the reduced lengths, on the front-end output's shape and device.
  const py::object pad_mask_src = global("PadMask")(x_enc, x_enc_lengths);

  py::dict running_att;
  int64_t index = 0;
  for (py::handle layer : self.attr("enc_layers")) {
    if (!drop_layer(self)) {
      const auto outputs = unpack<2>(layer(x_enc, py::arg("key_padding_mask") = pad_mask_src));
      x_enc = outputs[0];
      running_att[py::str(attention_key(index, "_enc_self"))] = outputs[1];
    }
    ++index;
  }
  x_enc = self.attr("encoder_norm")(x_enc);

  py::dict ctc_inputs;
  // CTC losses take time-major log-probabilities: (T', N, num_classes).
  ctc_inputs["log_probs"] = self.attr("ctc_head")(x_enc).cast<at::Tensor>().transpose(0, 1);
  ctc_inputs["lengths"] = x_enc_lengths;
  return py::make_tuple(x_enc, pad_mask_src, running_att, ctc_inputs);
}

// Returns (seq_out (N, L, num_classes), running_att).
inline py::tuple decode(py::object self, py::object padded_targets, py::object encoder_output,
                        py::object target_lengths, py::object pad_mask_src) {
  py::object pad_mask_tgt = py::none();
  if (!target_lengths.is_none()) {
    pad_mask_tgt = global("PadMask")(padded_targets, target_lengths);
  }
  if (pad_mask_tgt.is_none() && is_training(self)) {
    warn(PyExc_UserWarning,
         "pad_mask_tgt is None, unless you are using the decoder as a standalone model or "
         "doing inference, you should provide target_lengths");
  }
  const py::object causal_mask = global("CausalMask")(padded_targets);

  py::object x_dec = self.attr("target_embedding")(padded_targets);
  if (!args::to_bool(self.attr("skip_decoder_pe"))) {
    x_dec = self.attr("place_signal")(x_dec);
  }
  x_dec = self.attr("dropout")(x_dec);

  py::dict running_att;
  int64_t index = 0;
  for (py::handle layer : self.attr("dec_layers")) {
    if (!drop_layer(self)) {
      const auto outputs =
          unpack<3>(layer(x_dec, encoder_output, py::arg("dec_key_padding_mask") = pad_mask_tgt,
                          py::arg("enc_key_padding_mask") = pad_mask_src,
                          py::arg("attn_mask") = causal_mask));
      x_dec = outputs[0];
      running_att[py::str(attention_key(index, "_dec_self"))] = outputs[1];
      running_att[py::str(attention_key(index, "_dec_cross"))] = outputs[2];
    }
    ++index;
  }
  x_dec = self.attr("decoder_norm")(x_dec);
  return py::make_tuple(self.attr("final_linear")(x_dec), running_att);
}

// Returns (seq_out, running_att with the encoder entries first, ctc_inputs).
inline py::tuple forward(py::object self, py::object padded_sources, py::object padded_targets,
                         py::object source_lengths, py::object target_lengths) {
  if (is_training(self)) {
    if (target_lengths.is_none()) {
      raise(PyExc_ValueError, "target_lengths must be provided during training");
    }
    if (source_lengths.is_none()) {
      raise(PyExc_ValueError, "source_lengths must be provided during training");
    }
  }
  const auto encoded = unpack<4>(self.attr("encode")(padded_sources, source_lengths));
  const auto decoded =
      unpack<2>(self.attr("decode")(padded_targets, encoded[0], target_lengths, encoded[1]));
  py::dict running_att;
  running_att.attr("update")(encoded[2]);
  running_att.attr("update")(decoded[1]);
  return py::make_tuple(decoded[0], running_att, encoded[3]);
}

// Next-token logits (N, num_classes) of whole prefixes against a fixed encoder
// output; row n of the prefixes belongs to row n of the encoder output.
inline at::Tensor score(py::object self, py::object batch_prompts, py::object encoder_output,
                        py::object pad_mask_src) {
  if (is_training(self)) {
    raise(PyExc_ValueError, "score method is not supported during training");
  }
  const auto decoded =
      unpack<2>(self.attr("decode")(batch_prompts, encoder_output, py::none(), pad_mask_src));
  return last_position(decoded[0].cast<at::Tensor>());
}

}  // namespace encoder_decoder

inline void define_encoder_decoder_transformer(py::module_& m) {
  PyClass(m, "EncoderDecoderTransformer", nn_module_class(),
          "Encoder-decoder Transformer speech recognizer with a CTC head.\n\n"
          "A speech front-end shortens and projects the feature frames; pre-LN\n"
          "encoder layers follow, then pre-LN decoder layers with cross-attention\n"
          "to the normed encoder output.  Batch-first, except the time-major CTC\n"
          "log-probabilities.")
      .def("__init__", &encoder_decoder::init, py::arg("input_dim"), py::arg("time_reduction"),
           py::arg("reduction_method"), py::arg("num_context_blocks"),
           py::arg("num_encoder_heads"), py::arg("d_ff_encoder"), py::arg("num_causal_blocks"),
           py::arg("num_decoder_heads"), py::arg("d_ff_decoder"), py::arg("d_model"),
           py::arg("dropout"), py::arg("max_len"), py::arg("num_classes"),
           py::arg("weight_tying") = false, py::arg("layer_drop_rate") = 0.0,
           py::arg("skip_encoder_pe") = false, py::arg("skip_decoder_pe") = false)
      .def("encode", &encoder_decoder::encode, py::arg("padded_sources"),
           py::arg("source_lengths"),
           "Encodes padded feature frames (N, T, input_dim).\n\n"
           "Returns (encoder_output, pad_mask_src, attention maps, ctc_inputs).")
      .def("decode", &encoder_decoder::decode, py::arg("padded_targets"),
           py::arg("encoder_output"), py::arg("target_lengths") = py::none(),
           py::arg("pad_mask_src") = py::none(),
           "Decodes shifted target tokens (N, L) against an encoder output.\n\n"
           "Returns (logits (N, L, num_classes), attention maps).")
      .def("forward", &encoder_decoder::forward, py::arg("padded_sources"),
           py::arg("padded_targets"), py::arg("source_lengths") = py::none(),
           py::arg("target_lengths") = py::none(),
           "Training pass: returns (logits, attention maps, ctc_inputs).  Both\n"
           "lengths are required in training mode.")
      .def("score", &encoder_decoder::score, py::arg("batch_prompts"),
           py::arg("encoder_output"), py::arg("pad_mask_src"),
           "Logits of the next token after each unpadded prefix (N, L); evaluation\n"
           "mode only.")
      .def_classmethod("from_pretrained_decoder", &from_pretrained_decoder,
                       py::arg("decoder_checkpoint_path"), py::arg("config"),
                       "Builds a recognizer from `config` and loads the decoder side from a\n"
                       "language-model checkpoint.\n\n"
                       "Returns (model, {\"transferred\": [...], \"new\": [...]}), each entry a\n"
                       "(name, parameter) pair.")
      .def("log_param_groups", &log_param_groups, py::arg("param_groups"),
           "Prints the parameter and trainable counts of named parameter groups.");
}

}  // namespace vornic::model::transformers
