// vornic.model.context_blocks: the encoder layer of the speech recognizer.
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

constexpr const char* kEncoderLayerDoc =
    R"doc(Pre-LN encoder layer with self-attention, used in the encoder part of the
architecture.  Unlike the decoder it uses no causal masking: attention is
bidirectional, limited only by the key padding mask.)doc";

inline const ModuleRef kThisModule{"vornic.model.context_blocks"};

// Attention is bidirectional: the layer takes a padding mask but never an
// attention mask.
py::tuple encode(py::object self, py::object x, py::object key_padding_mask) {
  // Only the padding mask is passed, so each unpadded frame may attend to every other unpadded
  // frame, earlier or later.
  const auto [attended, weights] =
      unpack<2>(call(attr(self, kSelfAttn), kPaddingMaskKeywords, x, key_padding_mask));
  // Returns (output, weights), the same shape of result as the decoder layer's forward, so callers
  // can treat both alike.
  return py::make_tuple(call(attr(self, kFfn), attended), weights);
}

void define_encoder_layer(py::module_& m) {
  // Built with CrossAttention::kWithout, like SelfAttentionDecoderLayer; only forward differs,
  // having no attn_mask parameter.
  define_class(m, "SelfAttentionEncoderLayer", nn_module_class(), kEncoderLayerDoc,
               {
                   method(kPrenormLayerInit,
                          prenorm_layer_init(kThisModule, CrossAttention::kWithout)),
                   method("forward(self, x, key_padding_mask=None)", &encode,
                          "Returns (output (N, T, d_model), self-attention weights (N, T, T))."),
               });
}

}  // namespace
}  // namespace vornic::model

VORNIC_MODULE(context_blocks, m) {
  m.doc() = "Pre-LN Transformer encoder layer.";
  // CrossAttentionLayer is not imported here because the encoder layer has no cross-attention.
  vornic::import_from(m, "vornic.model.residual_units",
                      {"SelfAttentionLayer", "FeedForwardLayer"});
  vornic::model::define_encoder_layer(m);
}
