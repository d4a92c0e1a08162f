// vornic.model.causal_blocks: the decoder layers of the language model and of
// the speech recognizer.
//
// Both are plain stacks of the residual sub-layers; the caller's attention mask
// (the causal mask) reaches the self-attention only.
#include "common/class_body.h"
#include "common/imports.h"
#include "common/module.h"
#include "common/python_api.h"
#include "common/torch_modules.h"
#include "common/unpack.h"
#include "vornic/model/layer_names.h"
#include "vornic/model/prenorm_layer.h"

namespace vornic::model {
namespace {

namespace py = pybind11;

// Becomes the Python docstring of SelfAttentionDecoderLayer through define_class below.
constexpr const char* kSelfAttentionDecoderLayerDoc =
    R"doc(Pre-LN decoder layer of the language model: masked self-attention, then
the feed-forward network.)doc";

constexpr const char* kCrossAttentionDecoderLayerDoc =
    R"doc(Pre-LN decoder layer of the speech recognizer: masked self-attention,
cross-attention to the encoder output, then the feed-forward network.)doc";

// Both layer classes hand this module reference to prenorm_layer_init; they differ there only in
// the CrossAttention setting.
inline const ModuleRef kThisModule{"vornic.model.causal_blocks"};

// (x, self-attention weights) after masked self-attention and the feed-forward.
py::tuple decode(py::object self, py::object x, py::object key_padding_mask,
                 py::object attn_mask) {
  // The self_attn sub-layer returns a pair. Its output feeds the feed-forward, and its weights are
  // handed back to the caller untouched.
  const auto [attended, weights] =
      unpack<2>(call(attr(self, kSelfAttn), kMaskKeywords, x, key_padding_mask, attn_mask));
  // The feed-forward yields no weights, so the result has exactly two entries. Normalisation and
  // residual additions happen inside the sub-layers, not here.
  return py::make_tuple(call(attr(self, kFfn), attended), weights);
}

// (x, self-attention weights, cross-attention weights); every target position
// may attend to every unpadded encoder position.
py::tuple decode_with_encoder(py::object self, py::object x, py::object enc_output,
                              py::object dec_key_padding_mask, py::object enc_key_padding_mask,
                              py::object attn_mask) {
  // Self-attention must come first: the cross-attention queries are the self-attended targets, not
  // the raw x.
  const auto [attended, self_weights] = unpack<2>(
      call(attr(self, kSelfAttn), kMaskKeywords, x, dec_key_padding_mask, attn_mask));
  // The cross-attention gets the encoder padding mask but None as its attention mask, so the
  // causal mask never limits which encoder frames a target sees. With T targets and S frames, its
  // weights are (N, T, S).
  const auto [crossed, cross_weights] =
      unpack<2>(call(attr(self, kCrossAttn), kMaskKeywords, attended, enc_output,
                     enc_key_padding_mask, py::none()));
  // The feed-forward acts only on the cross-attended result; both weight maps are returned
  // alongside it.
  return py::make_tuple(call(attr(self, kFfn), crossed), self_weights, cross_weights);
}

void define_self_attention_decoder_layer(py::module_& m) {
  // Registered as a torch.nn.Module subclass whose forward accepts the causal mask as attn_mask
  // and passes it only to self-attention.
  define_class(m, "SelfAttentionDecoderLayer", nn_module_class(), kSelfAttentionDecoderLayerDoc,
               {
                   method(kPrenormLayerInit,
                          prenorm_layer_init(kThisModule, CrossAttention::kWithout)),
                   method("forward(self, x, key_padding_mask=None, attn_mask=None)", &decode,
                          "Returns (output (N, T, d_model), self-attention weights (N, T, T))."),
               });
}

void define_cross_attention_decoder_layer(py::module_& m) {
  // Same initialiser as the self-attention layer but with CrossAttention::kWith, plus a forward
  // that needs the encoder output.
  define_class(m, "CrossAttentionDecoderLayer", nn_module_class(), kCrossAttentionDecoderLayerDoc,
               {
                   method(kPrenormLayerInit, prenorm_layer_init(kThisModule, CrossAttention::kWith)),
                   method("forward(self, x, enc_output, dec_key_padding_mask=None, "
                          "enc_key_padding_mask=None, attn_mask=None)",
                          &decode_with_encoder,
                          "Returns (output (N, T, d_model), self-attention weights (N, T, T),\n"
                          "cross-attention weights (N, T, S))."),
               });
}

}  // namespace
}  // namespace vornic::model

VORNIC_MODULE(causal_blocks, m) {
  m.doc() = "Pre-LN Transformer decoder layers.";
  // Places the residual sub-layer classes into this module's namespace before the two decoder
  // layer classes are defined.
  vornic::import_from(m, "vornic.model.residual_units",
                      {"SelfAttentionLayer", "CrossAttentionLayer", "FeedForwardLayer"});
  vornic::model::define_self_attention_decoder_layer(m);
  vornic::model::define_cross_attention_decoder_layer(m);
}
