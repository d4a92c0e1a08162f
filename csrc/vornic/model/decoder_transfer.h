// Initialisation of a speech recognizer's decoder from a language-model
// checkpoint: the token embedding, the output projection, the final norm and,
// layer by layer, the self-attention and feed-forward sub-layers.  Everything
// the language model lacks (front-end, encoder, CTC head, cross-attention,
// surplus decoder layers) keeps its fresh initialisation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/args.h"
#include "common/python_api.h"
#include "common/report.h"
#include "common/torch_modules.h"
#include "common/unpack.h"
#include "vornic/model/layer_names.h"
#include "vornic/model/model_support.h"

namespace vornic::model::transformers {

namespace transfer {

inline const Name kItems{"items"};
inline const Name kStartswith{"startswith"};
inline const Name kReplace{"replace"};
inline const Name kSplit{"split"};
inline const Name kParameters{"parameters"};
inline const Name kNamedParameters{"named_parameters"};
inline const Name kLoadStateDict{"load_state_dict"};
inline const Name kLoad{"load"};
inline const Name kMapLocation{"map_location"};
inline const Name kWeightsOnly{"weights_only"};
inline const Keywords kLoadSettings{kMapLocation, kWeightsOnly};

}  // namespace transfer

// Loads sub-modules of the new model from the checkpoint's state dict, keeping
// the list of (checkpoint name, parameter) pairs it filled.
class DecoderTransfer {
 public:
  explicit DecoderTransfer(py::object decoder_state_dict)
      : decoder_state_dict_(std::move(decoder_state_dict)) {}

  // Loads every checkpoint entry under `prefix` (which ends with a dot, so
  // "dec_layers.1." does not select layer 10) into `target_module`, strictly.
  void transfer_module_weights(py::handle target_module, const std::string& prefix) {
    using namespace transfer;
    const py::str py_prefix(prefix);
    const py::str nothing("");
    py::dict module_state_dict;
    for (py::handle entry : call_method(decoder_state_dict_, kItems)) {
      const auto [key, value] = unpack<2>(entry);
      if (args::to_bool(call_method(key, kStartswith, py_prefix))) {
        module_state_dict[call_method(key, kReplace, py_prefix, nothing)] = value;
      }
    }
    py::object param_count = py::int_(0);
    for (py::handle parameter : call_method(target_module, kParameters)) {
      param_count = param_count + call_method(parameter, kNumel);
    }
    report::print_line("  - Transferring " + prefix + " (" + report::format(param_count, ",") +
                       " parameters)");
    call_method(target_module, kLoadStateDict, module_state_dict);
    for (py::handle named : call_method(target_module, kNamedParameters)) {
      const auto [name, parameter] = unpack<2>(named);
      transferred_.append(py::make_tuple(py_prefix + py::str(name), parameter));
    }
  }

  // Number of distinct layer indices among the checkpoint's "dec_layers.{i}." keys.
  int64_t checkpoint_layer_count() const {
    using namespace transfer;
    const py::str layers_prefix("dec_layers.");
    const py::str dot(".");
    py::set indices;
    for (py::handle key : decoder_state_dict_) {
      if (args::to_bool(call_method(key, kStartswith, layers_prefix))) {
        indices.add(call_method(key, kSplit, dot)[py::int_(1)]);
      }
    }
    return static_cast<int64_t>(indices.size());
  }

  // The model's parameters that received no weights, named as the model names
  // them.  A parameter counts as transferred by identity, not by value.
  py::list new_parameters(py::handle model) const {
    std::unordered_set<PyObject*> transferred;
    for (py::handle entry : transferred_) {
      transferred.insert(PyTuple_GET_ITEM(entry.ptr(), 1));  // the (name, parameter) pairs above
    }
    py::list fresh;
    for (py::handle named : call_method(model, transfer::kNamedParameters)) {
      const auto [name, parameter] = unpack<2>(named);
      if (transferred.count(parameter.ptr()) == 0) {
        fresh.append(py::make_tuple(name, parameter));
      }
    }
    return fresh;
  }

  const py::list& transferred() const { return transferred_; }

 private:
  py::object decoder_state_dict_;
  py::list transferred_;
};

inline py::tuple from_pretrained_decoder(py::object cls, py::str decoder_checkpoint_path,
                                         py::dict config) {
  report::print_line("\n=== Initializing Encoder-Decoder from Pretrained Decoder ===");
  report::print_line("Loading checkpoint from: " + report::text(decoder_checkpoint_path));
  report::print_line("\nCreating new encoder-decoder model...");
  const py::object model = cls(**config);

  report::print_line("Loading pretrained decoder weights...");
  // Restricted to plain data: a checkpoint file cannot run code when loaded.
  const py::object checkpoint =
      call(attr(global(kTorchGlobal), transfer::kLoad), transfer::kLoadSettings,
           decoder_checkpoint_path, py::str("cpu"), py::bool_(true));
  DecoderTransfer transfer(checkpoint[py::str("model_state_dict")]);

  report::print_line("\nTransferring shared components:");
  transfer.transfer_module_weights(attr(model, kTargetEmbedding), "target_embedding.");
  transfer.transfer_module_weights(attr(model, kFinalLinear), "final_linear.");
  transfer.transfer_module_weights(attr(model, kDecoderNorm), "norm.");

  // The model's layer count is an index, as range() takes one: a float or an
  // oversized count is refused with the interpreter's errors.
  const int64_t layer_count =
      std::min(transfer.checkpoint_layer_count(),
               args::to_index(attr(model, kNumCausalBlocks), "num_causal_blocks"));
  report::print_line("\nTransferring decoder layers (found " + std::to_string(layer_count) +
                     " layers):");
  const py::object dec_layers = attr(model, kDecLayers);
  for (int64_t i = 0; i < layer_count; ++i) {
    report::print_line("\nLayer " + std::to_string(i + 1) + "/" + std::to_string(layer_count) +
                       ":");
    const py::object layer = dec_layers[py::int_(i)];
    const std::string prefix = "dec_layers." + std::to_string(i) + ".";
    transfer.transfer_module_weights(attr(layer, kSelfAttn), prefix + "self_attn.");
    transfer.transfer_module_weights(attr(layer, kFfn), prefix + "ffn.");
  }

  report::print_line("\nCollecting new parameters...");
  py::dict info;
  info["transferred"] = transfer.transferred();
  info["new"] = transfer.new_parameters(model);
  report::print_line("\n=== Initialization Complete ===");
  return py::make_tuple(model, info);
}

}  // namespace vornic::model::transformers
