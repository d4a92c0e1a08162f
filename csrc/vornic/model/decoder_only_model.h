// DecoderOnlyTransformer: the language model.
//
// Token embedding + sinusoidal positions, a stack of pre-LN causal
// self-attention layers, a final layer norm and a linear projection to
// vocabulary logits.  Attribute names and their order are the state-dict keys
// that checkpoints and the decoder-weight transfer read.
#pragma once

#include "common/args.h"
#include "common/errors.h"
#include "common/pyclass.h"
#include "common/torch_modules.h"
#include "common/unpack.h"
#include "vornic/model/model_support.h"

namespace vornic::model::transformers {

namespace decoder_only {

inline void init(py::object self, py::object num_layers_arg, py::object d_model_arg,
                 py::object num_heads_arg, py::object d_ff_arg, py::object dropout_arg,
                 py::object max_len_arg, py::object num_classes_arg, py::object weight_tying_arg,
                 py::object layer_drop_rate_arg) {
  const py::int_ num_layers = args::to_int(num_layers_arg, "num_layers");
  const py::int_ d_model = args::to_int(d_model_arg, "d_model");
  const py::int_ num_heads = args::to_int(num_heads_arg, "num_heads");
  const py::int_ d_ff = args::to_int(d_ff_arg, "d_ff");
  const py::float_ dropout(args::to_double(dropout_arg));
  const py::int_ max_len = args::to_int(max_len_arg, "max_len");
  const py::int_ num_classes = args::to_int(num_classes_arg, "num_classes");
  const bool weight_tying = args::to_bool(weight_tying_arg);
  const py::float_ layer_drop_rate(args::to_double(layer_drop_rate_arg));

  init_nn_module(self);
  const py::object nn = global("nn");
  self.attr("max_len") = max_len;
  self.attr("layer_drop_rate") = layer_drop_rate;
  self.attr("num_classes") = num_classes;
  self.attr("num_layers") = num_layers;
  self.attr("dec_layers") = layer_stack(global("SelfAttentionDecoderLayer"),
                                        num_layers.cast<int64_t>(),
                                        py::make_tuple(d_model, num_heads, d_ff, dropout));
  self.attr("target_embedding") = nn.attr("Embedding")(num_classes, d_model);
  self.attr("place_signal") = global("PositionalEncoding")(d_model, max_len);
  self.attr("final_linear") = nn.attr("Linear")(d_model, num_classes);
  self.attr("dropout") = nn.attr("Dropout")(dropout);
  self.attr("norm") = nn.attr("LayerNorm")(d_model);
  if (weight_tying) {
    tie_output_to_embedding(self);
  }
}

// Returns (seq_out (N, T, num_classes), running_att).
inline py::tuple forward(py::object self, py::object padded_targets, py::object target_lengths) {
  if (is_training(self) && target_lengths.is_none()) {
    raise(PyExc_ValueError, "target_lengths must be provided during training");
  }
  py::object pad_mask_dec = py::none();
  if (!target_lengths.is_none()) {
    pad_mask_dec = global("PadMask")(padded_targets, target_lengths);
  }
  const py::object causal_mask = global("CausalMask")(padded_targets);

  py::object x = self.attr("target_embedding")(padded_targets);
  x = self.attr("place_signal")(x);
  x = self.attr("dropout")(x);

  py::dict running_att;
  int64_t index = 0;
  for (py::handle layer : self.attr("dec_layers")) {
    if (!drop_layer(self)) {
      const auto outputs = unpack<2>(
          layer(x, py::arg("key_padding_mask") = pad_mask_dec, py::arg("attn_mask") = causal_mask));
      x = outputs[0];
      running_att[py::str(attention_key(index, "_dec_self"))] = outputs[1];
    }
    ++index;
  }

  x = self.attr("norm")(x);
  return py::make_tuple(self.attr("final_linear")(x), running_att);
}

// Next-token logits (N, num_classes) of whole, unpadded prefixes (N, L).
inline at::Tensor score(py::object self, py::object batch_prompts) {
  if (is_training(self)) {
    raise(PyExc_ValueError,
          "score method is not supported during training, use forward method instead");
  }
  const auto outputs =
      unpack<2>(self.attr("forward")(batch_prompts, py::arg("target_lengths") = py::none()));
  return last_position(outputs[0].cast<at::Tensor>());
}

}  // namespace decoder_only

inline void define_decoder_only_transformer(py::module_& m) {
  PyClass(m, "DecoderOnlyTransformer", nn_module_class(),
          "Decoder-only Transformer language model.\n\n"
          "Pre-LN causal self-attention layers between a token embedding with\n"
          "sinusoidal positions and a final layer norm with a projection to\n"
          "vocabulary logits.  Batch-first throughout.")
      .def("__init__", &decoder_only::init, py::arg("num_layers"), py::arg("d_model"),
           py::arg("num_heads"), py::arg("d_ff"), py::arg("dropout"), py::arg("max_len"),
           py::arg("num_classes"), py::arg("weight_tying") = false,
           py::arg("layer_drop_rate") = 0.0)
      .def("forward", &decoder_only::forward, py::arg("padded_targets"),
           py::arg("target_lengths") = py::none(),
           "Teacher-forced pass over right-padded token ids (N, T).\n\n"
           "Returns (logits (N, T, num_classes), attention maps).  `target_lengths`\n"
           "is required in training mode.")
      .def("score", &decoder_only::score, py::arg("batch_prompts"),
           "Logits of the next token after each unpadded prefix (N, L); evaluation\n"
           "mode only.");
}

}  // namespace vornic::model::transformers
