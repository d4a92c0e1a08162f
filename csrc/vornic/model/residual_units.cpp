// vornic.model.residual_units: the pre-LN residual sub-layers of every
// Transformer layer.
//
// Each sub-layer normalises its input, transforms it, applies dropout and adds
// the result to the input as it came in: x + dropout(f(norm(x))).  The torch.nn
// parts are registered as attributes (their names are the state-dict prefixes
// that checkpoints rely on) and called through their module call, so hooks and
// `.to()` reach them.  These run several times per layer and pass, so every
// name is interned once and the attention is called with a keyword tuple built
// once.
#include <ATen/ATen.h>

#include "common/class_body.h"
#include "common/module.h"
#include "common/python_api.h"
#include "common/tensor_args.h"
#include "common/torch_modules.h"
#include "common/unpack.h"
#include "vornic/model/layer_names.h"

namespace vornic::model {
namespace {

namespace py = pybind11;

constexpr const char* kSelfAttentionLayerDoc =
    R"doc(Pre-LN self-attention sub-layer: x + dropout(mha(norm(x))).

Applies no mask of its own; callers pass the padding and causal masks.)doc";

constexpr const char* kFeedForwardLayerDoc =
    R"doc(Pre-LN position-wise feed-forward sub-layer: x + dropout(ffn(norm(x))),
ffn being linear, GELU, dropout, linear.)doc";

constexpr const char* kCrossAttentionLayerDoc =
    R"doc(Pre-LN cross-attention sub-layer: the query comes from norm(x), key and
value from y (the encoder output) as given.)doc";

inline const Name kMha{"mha"};
inline const Name kMultiheadAttention{"MultiheadAttention"};
inline const Name kEmbedDim{"embed_dim"};
inline const Name kNumHeads{"num_heads"};
inline const Name kQuery{"query"};
inline const Name kKey{"key"};
inline const Name kValue{"value"};
inline const Name kNeedWeights{"need_weights"};
inline const Name kAverageAttnWeights{"average_attn_weights"};

inline const Keywords kMhaSettings{kEmbedDim, kNumHeads, kDropout, kBatchFirst};
inline const Keywords kMhaInputs{kQuery,    kKey,         kValue,  kKeyPaddingMask,
                                 kAttnMask, kNeedWeights, kAverageAttnWeights};

// The sub-layer output; the residual stays the left operand.
at::Tensor add_residual(const at::Tensor& residual, const at::Tensor& branch) {
  return residual + branch;
}

// dropout(branch) as the tensor the residual connection adds.
at::Tensor dropped_branch(py::handle self, py::handle branch) {
  return tensor_of(call(attr(self, kDropout), branch), "self.dropout(...)");
}

// `norm` and `dropout` follow each sub-layer's transform in registration order.
void register_norm_and_dropout(py::handle self, const py::int_& d_model,
                               const py::float_& dropout) {
  set_attr(self, kNorm, call(kTorchNn[kLayerNorm], d_model));
  set_attr(self, kDropout, call(kTorchNn[kDropoutModule], dropout));
}

void init_attention(py::object self, int64_t d_model, int64_t num_heads, py::float_ dropout) {
  init_nn_module(self);
  const py::int_ width(d_model);
  set_attr(self, kMha,
           call(kTorchNn[kMultiheadAttention], kMhaSettings, width, py::int_(num_heads), dropout,
                py::bool_(true)));
  register_norm_and_dropout(self, width, dropout);
}

void init_feed_forward(py::object self, int64_t d_model, int64_t d_ff, py::float_ dropout) {
  init_nn_module(self);
  const py::int_ width(d_model);
  const py::int_ inner(d_ff);
  // The inner dropout sits at position 2, so the second projection is `ffn.3`.
  set_attr(self, kFfn,
           call(kTorchNn[kSequential], call(kTorchNn[kLinear], width, inner),
                call(kTorchNn[kGelu]), call(kTorchNn[kDropoutModule], dropout),
                call(kTorchNn[kLinear], inner, width)));
  register_norm_and_dropout(self, width, dropout);
}

// (x + dropout(attention), head-averaged weights (N, T, S)).  The query is
// norm(x); key and value are norm(x) too unless a separate stream is given,
// which goes in un-normalised.
py::tuple attend(py::handle self, const at::Tensor& x, py::handle key_value,
                 py::handle key_padding_mask, py::handle attn_mask) {
  const py::object normed = call(attr(self, kNorm), py::cast(x));
  const py::handle source = key_value ? key_value : py::handle(normed);
  const py::handle yes(Py_True);
  const auto [attended, weights] =
      unpack<2>(call(attr(self, kMha), kMhaInputs, normed, source, source, key_padding_mask,
                     attn_mask, yes, yes));
  return py::make_tuple(add_residual(x, dropped_branch(self, attended)), weights);
}

py::tuple self_attention_forward(py::object self, const at::Tensor& x,
                                 py::object key_padding_mask, py::object attn_mask) {
  return attend(self, x, py::handle(), key_padding_mask, attn_mask);
}

py::tuple cross_attention_forward(py::object self, const at::Tensor& x, py::object y,
                                  py::object key_padding_mask, py::object attn_mask) {
  return attend(self, x, y, key_padding_mask, attn_mask);
}

at::Tensor feed_forward(py::object self, const at::Tensor& x) {
  const py::object hidden = call(attr(self, kFfn), call(attr(self, kNorm), py::cast(x)));
  return add_residual(x, dropped_branch(self, hidden));
}

constexpr const char* kAttentionInit =
    "__init__(self, d_model: int, num_heads: int, dropout: float = 0.0)";

void define_self_attention_layer(py::module_& m) {
  define_class(m, "SelfAttentionLayer", nn_module_class(), kSelfAttentionLayerDoc,
               {
                   method(kAttentionInit, &init_attention),
                   method("forward(self, x: Tensor, key_padding_mask=None, attn_mask=None)",
                          &self_attention_forward,
                          "Returns (output (N, T, d_model), head-averaged weights (N, T, T))."),
               });
}

void define_feed_forward_layer(py::module_& m) {
  define_class(m, "FeedForwardLayer", nn_module_class(), kFeedForwardLayerDoc,
               {
                   method("__init__(self, d_model: int, d_ff: int, dropout: float = 0.0)",
                          &init_feed_forward),
                   method("forward(self, x: Tensor)", &feed_forward,
                          "Returns a tensor of the shape of x."),
               });
}

void define_cross_attention_layer(py::module_& m) {
  define_class(m, "CrossAttentionLayer", nn_module_class(), kCrossAttentionLayerDoc,
               {
                   method(kAttentionInit, &init_attention),
                   method("forward(self, x: Tensor, y, key_padding_mask=None, attn_mask=None)",
                          &cross_attention_forward,
                          "Returns (output (N, T, d_model), head-averaged weights (N, T, S));\n"
                          "key_padding_mask (N, S) marks the padding of y."),
               });
}

}  // namespace
}  // namespace vornic::model

VORNIC_MODULE(residual_units, m) {
  m.doc() = "Pre-LN residual sub-layers: self-attention, feed-forward, cross-attention.";
  vornic::model::define_self_attention_layer(m);
  vornic::model::define_feed_forward_layer(m);
  vornic::model::define_cross_attention_layer(m);
}
