// vornic.model.causal_blocks: the decoder layers of the language model and of
// the speech recognizer.
//
// Both are plain stacks of the residual sub-layers; the caller's attention mask
// (the causal mask) reaches the self-attention only.
#include "common/imports.h"
#include "common/module.h"
#include "common/pyclass.h"
#include "common/torch_modules.h"
#include "common/unpack.h"
#include "vornic/model/prenorm_layer.h"

namespace vornic::model {
namespace {

namespace py = pybind11;
using namespace pybind11::literals;

// (x, self-attention weights) after masked self-attention and the feed-forward.
py::tuple decode(const py::object& self, const py::object& x, const py::object& key_padding_mask,
                 const py::object& attn_mask) {
  const auto [attended, weights] = unpack<2>(self.attr("self_attn")(
      x, "key_padding_mask"_a = key_padding_mask, "attn_mask"_a = attn_mask));
  return py::make_tuple(self.attr("ffn")(attended), weights);
}

// (x, self-attention weights, cross-attention weights); every target position
// may attend to every unpadded encoder position.
py::tuple decode_with_encoder(const py::object& self, const py::object& x,
                              const py::object& enc_output,
                              const py::object& dec_key_padding_mask,
                              const py::object& enc_key_padding_mask,
                              const py::object& attn_mask) {
  const auto [attended, self_weights] = unpack<2>(self.attr("self_attn")(
      x, "key_padding_mask"_a = dec_key_padding_mask, "attn_mask"_a = attn_mask));
  const auto [crossed, cross_weights] =
      unpack<2>(self.attr("cross_attn")(attended, enc_output,
                                        "key_padding_mask"_a = enc_key_padding_mask,
                                        "attn_mask"_a = py::none()));
  return py::make_tuple(self.attr("ffn")(crossed), self_weights, cross_weights);
}

void define_self_attention_decoder_layer(py::module_& m) {
  PyClass(m, "SelfAttentionDecoderLayer", nn_module_class(),
          "Pre-LN decoder layer of the language model: masked self-attention, then\n"
          "the feed-forward network.")
      .def("__init__", prenorm_layer_init(m, CrossAttention::kWithout), py::arg("d_model"),
           py::arg("num_heads"), py::arg("d_ff"), py::arg("dropout") = 0.1)
      .def("forward", &decode, py::arg("x"), py::arg("key_padding_mask") = py::none(),
           py::arg("attn_mask") = py::none(),
           "Returns (output (N, T, d_model), self-attention weights (N, T, T)).");
}

void define_cross_attention_decoder_layer(py::module_& m) {
  PyClass(m, "CrossAttentionDecoderLayer", nn_module_class(),
          "Pre-LN decoder layer of the speech recognizer: masked self-attention,\n"
          "cross-attention to the encoder output, then the feed-forward network.")
      .def("__init__", prenorm_layer_init(m, CrossAttention::kWith), py::arg("d_model"),
           py::arg("num_heads"), py::arg("d_ff"), py::arg("dropout") = 0.1)
      .def("forward", &decode_with_encoder, py::arg("x"), py::arg("enc_output"),
           py::arg("dec_key_padding_mask") = py::none(),
           py::arg("enc_key_padding_mask") = py::none(), py::arg("attn_mask") = py::none(),
           "Returns (output (N, T, d_model), self-attention weights (N, T, T),\n"
           "cross-attention weights (N, T, S)).");
}

}  // namespace
}  // namespace vornic::model

VORNIC_MODULE(causal_blocks, m) {
  m.doc() = "Pre-LN Transformer decoder layers.";
  vornic::import_from(m, "vornic.model.residual_units",
                      {"SelfAttentionLayer", "CrossAttentionLayer", "FeedForwardLayer"});
  vornic::model::define_self_attention_decoder_layer(m);
  vornic::model::define_cross_attention_decoder_layer(m);
}
