// vornic.model.residual_units: the pre-LN residual sub-layers of every
// Transformer layer.
//
// Each sub-layer normalises its input, transforms it, applies dropout and adds
// the result to the input as it came in: x + dropout(f(norm(x))).  The torch.nn
// parts are registered as attributes (their names are the state-dict prefixes
// that checkpoints rely on) and called through their module call, so hooks and
// `.to()` reach them.
#include <optional>

#include <ATen/ATen.h>

#include "common/args.h"
#include "common/module.h"
#include "common/pyclass.h"
#include "common/torch_modules.h"
#include "common/unpack.h"

namespace vornic::model {
namespace {

namespace py = pybind11;
using namespace pybind11::literals;

// The sub-layer output; the residual stays the left operand.
at::Tensor add_residual(const at::Tensor& residual, const at::Tensor& branch) {
  return residual + branch;
}

// `norm` and `dropout` follow each sub-layer's transform in registration order.
void register_norm_and_dropout(py::handle self, const py::int_& d_model,
                               const py::float_& dropout) {
  const py::module_ nn = torch_nn();
  self.attr("norm") = nn.attr("LayerNorm")(d_model);
  self.attr("dropout") = nn.attr("Dropout")(dropout);
}

void init_attention(py::object self, py::object d_model_arg, py::object num_heads_arg,
                    py::object dropout_arg) {
  const py::int_ d_model = args::to_int(d_model_arg, "d_model");
  const py::int_ num_heads = args::to_int(num_heads_arg, "num_heads");
  const py::float_ dropout(args::to_double(dropout_arg));
  init_nn_module(self);
  self.attr("mha") = torch_nn().attr("MultiheadAttention")(
      "embed_dim"_a = d_model, "num_heads"_a = num_heads, "dropout"_a = dropout,
      "batch_first"_a = true);
  register_norm_and_dropout(self, d_model, dropout);
}

void init_feed_forward(py::object self, py::object d_model_arg, py::object d_ff_arg,
                       py::object dropout_arg) {
  const py::int_ d_model = args::to_int(d_model_arg, "d_model");
  const py::int_ d_ff = args::to_int(d_ff_arg, "d_ff");
  const py::float_ dropout(args::to_double(dropout_arg));
  init_nn_module(self);
  const py::module_ nn = torch_nn();
  // The inner dropout sits at position 2, so the second projection is `ffn.3`.
  self.attr("ffn") = nn.attr("Sequential")(nn.attr("Linear")(d_model, d_ff), nn.attr("GELU")(),
                                           nn.attr("Dropout")(dropout),
                                           nn.attr("Linear")(d_ff, d_model));
  register_norm_and_dropout(self, d_model, dropout);
}

// (x + dropout(attention), head-averaged weights (N, T, S)).  The query is
// norm(x); key and value are norm(x) too unless a separate stream is given,
// which goes in un-normalised.
py::tuple attend(const py::object& self, const py::object& x,
                 const std::optional<py::object>& key_value, const py::object& key_padding_mask,
                 const py::object& attn_mask) {
  const py::object normed = self.attr("norm")(x);
  const py::object& source = key_value ? *key_value : normed;
  const auto [attended, weights] = unpack<2>(self.attr("mha")(
      "query"_a = normed, "key"_a = source, "value"_a = source,
      "key_padding_mask"_a = key_padding_mask, "attn_mask"_a = attn_mask, "need_weights"_a = true,
      "average_attn_weights"_a = true));
  const py::object branch = self.attr("dropout")(attended);
  return py::make_tuple(add_residual(x.cast<at::Tensor>(), branch.cast<at::Tensor>()), weights);
}

at::Tensor feed_forward(const py::object& self, const py::object& x) {
  const py::object hidden = self.attr("ffn")(self.attr("norm")(x));
  const py::object branch = self.attr("dropout")(hidden);
  return add_residual(x.cast<at::Tensor>(), branch.cast<at::Tensor>());
}

void define_self_attention_layer(py::module_& m) {
  PyClass(m, "SelfAttentionLayer", nn_module_class(),
          "Pre-LN self-attention sub-layer: x + dropout(mha(norm(x))).\n\n"
          "Applies no mask of its own; callers pass the padding and causal masks.")
      .def("__init__", &init_attention, py::arg("d_model"), py::arg("num_heads"),
           py::arg("dropout") = 0.0)
      .def("forward",
           [](py::object self, py::object x, py::object key_padding_mask, py::object attn_mask) {
             return attend(self, x, std::nullopt, key_padding_mask, attn_mask);
           },
           py::arg("x"), py::arg("key_padding_mask") = py::none(),
           py::arg("attn_mask") = py::none(),
           "Returns (output (N, T, d_model), head-averaged weights (N, T, T)).");
}

void define_feed_forward_layer(py::module_& m) {
  PyClass(m, "FeedForwardLayer", nn_module_class(),
          "Pre-LN position-wise feed-forward sub-layer: x + dropout(ffn(norm(x))),\n"
          "ffn being linear, GELU, dropout, linear.")
      .def("__init__", &init_feed_forward, py::arg("d_model"), py::arg("d_ff"),
           py::arg("dropout") = 0.0)
      .def("forward", &feed_forward, py::arg("x"), "Returns a tensor of the shape of x.");
}

void define_cross_attention_layer(py::module_& m) {
  PyClass(m, "CrossAttentionLayer", nn_module_class(),
          "Pre-LN cross-attention sub-layer: the query comes from norm(x), key and\n"
          "value from y (the encoder output) as given.")
      .def("__init__", &init_attention, py::arg("d_model"), py::arg("num_heads"),
           py::arg("dropout") = 0.0)
      .def("forward",
           [](py::object self, py::object x, py::object y, py::object key_padding_mask,
              py::object attn_mask) { return attend(self, x, y, key_padding_mask, attn_mask); },
           py::arg("x"), py::arg("y"), py::arg("key_padding_mask") = py::none(),
           py::arg("attn_mask") = py::none(),
           "Returns (output (N, T, d_model), head-averaged weights (N, T, S));\n"
           "key_padding_mask (N, S) marks the padding of y.");
}

}  // namespace
}  // namespace vornic::model

VORNIC_MODULE(residual_units, m) {
  m.doc() = "Pre-LN residual sub-layers: self-attention, feed-forward, cross-attention.";
  vornic::model::define_self_attention_layer(m);
  vornic::model::define_feed_forward_layer(m);
  vornic::model::define_cross_attention_layer(m);
}
