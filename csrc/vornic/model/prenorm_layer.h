// Construction shared by the pre-LN encoder and decoder layers.
//
// A layer is a stack of residual sub-layers (self-attention, optionally
// cross-attention, then feed-forward), each bringing its own norm, dropout and
// residual connection, so building one is the same everywhere: initialise the
// nn.Module base and register the sub-layers in order.
#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

#include "common/python_api.h"
#include "common/torch_modules.h"
#include "vornic/model/layer_names.h"

namespace vornic::model {

namespace py = pybind11;

inline const Name kSelfAttentionLayer{"SelfAttentionLayer"};
inline const Name kCrossAttentionLayer{"CrossAttentionLayer"};
inline const Name kFeedForwardLayer{"FeedForwardLayer"};

enum class CrossAttention { kWithout, kWith };

inline constexpr const char* kPrenormLayerInit =
    "__init__(self, d_model: int, num_heads: int, d_ff: int, dropout: float = 0.1)";

// The `__init__` of a layer class defined in module `scope`.  The sub-layer
// classes are read from `scope`, which imported them, at every construction (as
// a global name would be).  Sub-layers receive the sizes by position, one
// dropout rate for all.
inline auto prenorm_layer_init(const ModuleRef& scope, CrossAttention cross_attention) {
  return [&scope, cross_attention](py::object self, int64_t d_model, int64_t num_heads,
                                   int64_t d_ff, py::float_ dropout) {
    const py::int_ width(d_model);
    const py::int_ heads(num_heads);
    init_nn_module(self);
    set_attr(self, kSelfAttn, call(scope[kSelfAttentionLayer], width, heads, dropout));
    if (cross_attention == CrossAttention::kWith) {
      set_attr(self, kCrossAttn, call(scope[kCrossAttentionLayer], width, heads, dropout));
    }
    set_attr(self, kFfn, call(scope[kFeedForwardLayer], width, py::int_(d_ff), dropout));
  };
}

}  // namespace vornic::model
