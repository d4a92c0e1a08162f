// vornic.model.context_blocks: the encoder layer of the speech recognizer.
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

// Attention is bidirectional: the layer takes a padding mask but never an
// attention mask.
py::tuple encode(const py::object& self, const py::object& x,
                 const py::object& key_padding_mask) {
  const auto [attended, weights] =
      unpack<2>(self.attr("self_attn")(x, "key_padding_mask"_a = key_padding_mask));
  return py::make_tuple(self.attr("ffn")(attended), weights);
}

void define_encoder_layer(py::module_& m) {
  PyClass(m, "SelfAttentionEncoderLayer", nn_module_class(),
          "Pre-LN encoder layer with self-attention, used in the encoder part of the\n"
          "architecture.  Unlike the decoder it uses no causal masking: attention is\n"
          "bidirectional, limited only by the key padding mask.")
      .def("__init__", prenorm_layer_init(m, CrossAttention::kWithout), py::arg("d_model"),
           py::arg("num_heads"), py::arg("d_ff"), py::arg("dropout") = 0.1)
      .def("forward", &encode, py::arg("x"), py::arg("key_padding_mask") = py::none(),
           "Returns (output (N, T, d_model), self-attention weights (N, T, T)).");
}

}  // namespace
}  // namespace vornic::model

VORNIC_MODULE(context_blocks, m) {
  m.doc() = "Pre-LN Transformer encoder layer.";
  vornic::import_from(m, "vornic.model.residual_units",
                      {"SelfAttentionLayer", "FeedForwardLayer"});
  vornic::model::define_encoder_layer(m);
}
