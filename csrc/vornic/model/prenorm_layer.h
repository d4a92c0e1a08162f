// Construction shared by the pre-LN encoder and decoder layers.
//
// A layer is a stack of residual sub-layers (self-attention, optionally
// cross-attention, then feed-forward), each bringing its own norm, dropout and
// residual connection, so building one is the same everywhere: convert the
// sizes, initialise the nn.Module base and register the sub-layers in order.
#pragma once

#include <utility>

#include <pybind11/pybind11.h>

#include "common/args.h"
#include "common/torch_modules.h"

namespace vornic {

namespace py = pybind11;

enum class CrossAttention { kWithout, kWith };

// Builds the layer on `self`.  The sub-layer classes are read from `scope`, the
// module that imported them, at every construction (as a global name would be).
// Sub-layers receive the converted sizes by position, one dropout rate for all.
inline void build_prenorm_layer(py::handle self, py::handle scope, py::handle d_model_arg,
                                py::handle num_heads_arg, py::handle d_ff_arg,
                                py::handle dropout_arg, CrossAttention cross_attention) {
  const py::int_ d_model = args::to_int(d_model_arg, "d_model");
  const py::int_ num_heads = args::to_int(num_heads_arg, "num_heads");
  const py::int_ d_ff = args::to_int(d_ff_arg, "d_ff");
  const py::float_ dropout(args::to_double(dropout_arg));
  init_nn_module(self);
  self.attr("self_attn") = scope.attr("SelfAttentionLayer")(d_model, num_heads, dropout);
  if (cross_attention == CrossAttention::kWith) {
    self.attr("cross_attn") = scope.attr("CrossAttentionLayer")(d_model, num_heads, dropout);
  }
  self.attr("ffn") = scope.attr("FeedForwardLayer")(d_model, d_ff, dropout);
}

// The `__init__(self, d_model, num_heads, d_ff, dropout)` of a layer class
// defined in module `scope`.
inline auto prenorm_layer_init(py::object scope, CrossAttention cross_attention) {
  return [scope = std::move(scope), cross_attention](py::object self, py::object d_model,
                                                     py::object num_heads, py::object d_ff,
                                                     py::object dropout) {
    build_prenorm_layer(self, scope, d_model, num_heads, d_ff, dropout, cross_attention);
  };
}

}  // namespace vornic
