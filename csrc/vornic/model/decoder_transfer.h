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
#include "common/report.h"
#include "common/torch_modules.h"
#include "common/unpack.h"
#include "vornic/model/model_support.h"

namespace vornic::model::transformers {

// Loads sub-modules of the new model from the checkpoint's state dict, keeping
// the list of (checkpoint name, parameter) pairs it filled.
class DecoderTransfer {
 public:
  explicit DecoderTransfer(py::object decoder_state_dict)
      : decoder_state_dict_(std::move(decoder_state_dict)) {}

  // Loads every checkpoint entry under `prefix` (which ends with a dot, so
  // "dec_layers.1." does not select layer 10) into `target_module`, strictly.
  void transfer_module_weights(py::handle target_module, const std::string& prefix) {
    const py::str py_prefix(prefix);
    py::dict module_state_dict;
    for (auto entry : decoder_state_dict_.attr("items")()) {
      const auto key_value = unpack<2>(entry);
      const py::object& key = key_value[0];
      if (args::to_bool(key.attr("startswith")(py_prefix))) {
        module_state_dict[key.attr("replace")(py_prefix, "")] = key_value[1];
      }
    }
    int64_t param_count = 0;
    for (py::handle parameter : target_module.attr("parameters")()) {
      param_count += parameter.attr("numel")().cast<int64_t>();
    }
    report::print_line("  - Transferring " + prefix + " (" +
                       report::format(py::int_(param_count), ",") + " parameters)");
    target_module.attr("load_state_dict")(module_state_dict);
    for (auto named : target_module.attr("named_parameters")()) {
      const auto name_parameter = unpack<2>(named);
      transferred_.append(py::make_tuple(py_prefix + py::str(name_parameter[0]),
                                         name_parameter[1]));
    }
  }

  // Number of distinct layer indices among the checkpoint's "dec_layers.{i}." keys.
  int64_t checkpoint_layer_count() const {
    py::set indices;
    for (py::handle key : decoder_state_dict_) {
      if (args::to_bool(key.attr("startswith")("dec_layers."))) {
        indices.add(key.attr("split")(".")[py::int_(1)]);
      }
    }
    return static_cast<int64_t>(indices.size());
  }

  // The model's parameters that received no weights, named as the model names
  // them.  A parameter counts as transferred by identity, not by value.
  py::list new_parameters(py::handle model) const {
    std::unordered_set<PyObject*> transferred;
    for (py::handle entry : transferred_) {
      transferred.insert(entry.cast<py::tuple>()[1].ptr());
    }
    py::list fresh;
    for (auto named : model.attr("named_parameters")()) {
      const auto name_parameter = unpack<2>(named);
      if (transferred.count(name_parameter[1].ptr()) == 0) {
        fresh.append(py::make_tuple(name_parameter[0], name_parameter[1]));
      }
    }
    return fresh;
  }

  const py::list& transferred() const { return transferred_; }

 private:
  py::object decoder_state_dict_;
  py::list transferred_;
};

inline py::tuple from_pretrained_decoder(py::object cls, py::object decoder_checkpoint_path_arg,
                                         py::object config_arg) {
  const py::str decoder_checkpoint_path =
      args::expect_str(decoder_checkpoint_path_arg, "decoder_checkpoint_path");
  const py::dict config = args::expect_dict(config_arg, "config");

  report::print_line("\n=== Initializing Encoder-Decoder from Pretrained Decoder ===");
  report::print_line("Loading checkpoint from: " + report::text(decoder_checkpoint_path));
  report::print_line("\nCreating new encoder-decoder model...");
  const py::object model = cls(**config);

  report::print_line("Loading pretrained decoder weights...");
  // Restricted to plain data: a checkpoint file cannot run code when loaded.
  const py::object checkpoint =
      global("torch").attr("load")(decoder_checkpoint_path, py::arg("map_location") = "cpu",
                                   py::arg("weights_only") = true);
  DecoderTransfer transfer(checkpoint[py::str("model_state_dict")]);

  report::print_line("\nTransferring shared components:");
  transfer.transfer_module_weights(model.attr("target_embedding"), "target_embedding.");
  transfer.transfer_module_weights(model.attr("final_linear"), "final_linear.");
  transfer.transfer_module_weights(model.attr("decoder_norm"), "norm.");

  const int64_t layer_count = std::min(transfer.checkpoint_layer_count(),
                                       model.attr("num_causal_blocks").cast<int64_t>());
  report::print_line("\nTransferring decoder layers (found " + std::to_string(layer_count) +
                     " layers):");
  const py::object dec_layers = model.attr("dec_layers");
  for (int64_t i = 0; i < layer_count; ++i) {
    report::print_line("\nLayer " + std::to_string(i + 1) + "/" + std::to_string(layer_count) +
                       ":");
    const py::object layer = dec_layers[py::int_(i)];
    const std::string prefix = "dec_layers." + std::to_string(i) + ".";
    transfer.transfer_module_weights(layer.attr("self_attn"), prefix + "self_attn.");
    transfer.transfer_module_weights(layer.attr("ffn"), prefix + "ffn.");
  }

  report::print_line("\nCollecting new parameters...");
  py::dict info;
  info["transferred"] = transfer.transferred();
  info["new"] = transfer.new_parameters(model);
  report::print_line("\n=== Initialization Complete ===");
  return py::make_tuple(model, info);
}

}  // namespace vornic::model::transformers
