// vornic.model.transformers: the decoder-only language model and the
// encoder-decoder speech recognizer, with their dummy inputs and self-test.
//
// The layers, masks, positional encoding and speech front-end come from the
// sibling modules, imported here as globals of this module.
#include "common/imports.h"
#include "common/module.h"
#include "vornic/model/decoder_only_model.h"
#include "vornic/model/encoder_decoder_model.h"
#include "vornic/model/model_selftest.h"

namespace vornic::model::transformers {
namespace {

void import_dependencies(py::module_& m) {
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("torch") = py::module_::import("torch");
  m.attr("random") = py::module_::import("random");
  import_from(m, "typing", {"Tuple", "Optional", "Literal"});
  import_from(m, "vornic.model.masks", {"PadMask", "CausalMask"});
  import_from(m, "vornic.model.place_signal", {"PositionalEncoding"});
  import_from(m, "vornic.model.causal_blocks",
              {"SelfAttentionDecoderLayer", "CrossAttentionDecoderLayer"});
  import_from(m, "vornic.model.context_blocks", {"SelfAttentionEncoderLayer"});
  import_from(m, "vornic.model.acoustic_front", {"SpeechEmbedding"});
  m.attr("warnings") = py::module_::import("warnings");
  import_from(m, "torchinfo", {"summary"});
}

}  // namespace
}  // namespace vornic::model::transformers

VORNIC_MODULE(transformers, m) {
  namespace transformers = vornic::model::transformers;
  m.doc() = "Transformer language model and speech recognizer.";
  transformers::import_dependencies(m);
  transformers::define_decoder_only_transformer(m);
  transformers::define_encoder_decoder_transformer(m);
  transformers::define_model_selftest(m);
}
