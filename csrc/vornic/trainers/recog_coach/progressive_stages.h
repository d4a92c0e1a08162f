// ProgressiveTrainer: stages that train chosen layers on part of the data,
// then a full phase over every layer and all the data.
//
// The trainer keeps the model's own layer objects in two plain lists taken at
// construction; a stage replaces the model's layer lists by module lists of
// the stage's choice from them, so the weights a stage trains are the ones
// every later stage and the full phase see, and an optimizer built over the
// whole model before the first stage keeps holding every parameter.  While a
// stage is configured the model (its attention-map names, its state and so
// every checkpoint of the stage) numbers only the active layers.
#pragma once

#include <cctype>
#include <cstdint>
#include <limits>
#include <string>

#include <ATen/ATen.h>
#include <torch/csrc/utils/pybind.h>

#include "common/args.h"
#include "common/errors.h"
#include "common/python_api.h"
#include "common/report.h"
#include "common/tensor_args.h"
#include "vornic/trainers/recog_coach/recog_support.h"

namespace vornic::trainers::recog_coach {

namespace py = pybind11;

inline constexpr int kBannerWidth = 80;

// One side of the model's layers and the names a stage uses for it.
struct LayerSide {
  const char* title;       // "Encoder" or "Decoder"
  const char* active_key;  // key of the active indices in a StageConfig
  const char* freeze_key;  // key of the freeze flags
  const char* kept;        // trainer attribute with every layer
  const char* layers;      // model attribute with the running layers
  const char* count;       // model attribute with their number
};

inline constexpr LayerSide kEncoderSide{"Encoder",          "encoder_active_layers",
                                        "encoder_freeze",   "all_context_blocks",
                                        "enc_layers",       "num_context_blocks"};
inline constexpr LayerSide kDecoderSide{"Decoder",          "decoder_active_layers",
                                        "decoder_freeze",   "all_causal_blocks",
                                        "dec_layers",       "num_causal_blocks"};

inline py::object module_list(py::handle layers) { return global("nn").attr("ModuleList")(layers); }

inline std::string lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// Makes the model run kept[i] for each i of `active`, in that order.  The
// freeze list, when given, must name one flag per active layer; it is
// checked before the model changes.
inline void activate_layers(py::handle self, const LayerSide& side, py::handle active,
                            py::handle freeze) {
  const size_t active_count = py::len(active);
  if (args::to_bool(freeze) && py::len(freeze) != active_count) {
    raise(PyExc_ValueError, std::string(side.title) + " freeze list length (" +
                                std::to_string(py::len(freeze)) + ") must match number of active " +
                                lower(side.title) + " layers (" + std::to_string(active_count) +
                                ")");
  }
  const py::object kept = self.attr(side.kept);
  py::list chosen;
  for (py::handle index : active) {
    chosen.append(steal(PyObject_GetItem(kept.ptr(), index.ptr())));
  }
  const py::object model = self.attr("model");
  model.attr(side.layers) = module_list(chosen);
  model.attr(side.count) = active_count;
}

struct ParameterTotals {
  int64_t frozen = 0;
  int64_t trainable = 0;
};

// Sets requires_grad of every parameter of the side's running layers from the
// freeze flags (none frozen without flags) and prints a row per layer.
inline void apply_freezing(py::handle self, const LayerSide& side, py::handle active,
                           py::handle freeze, report::Tree& tree, ParameterTotals& totals) {
  tree.row(0, std::string(side.title) + " Layers:");
  const bool flagged = args::to_bool(freeze);
  int64_t position = 0;
  for (py::handle layer : self.attr("model").attr(side.layers)) {
    const py::int_ at_position(position);
    const bool frozen = flagged && args::to_bool(freeze[at_position]);
    for (py::handle parameter : layer.attr("parameters")()) {
      parameter.attr("requires_grad") = !frozen;
      (frozen ? totals.frozen : totals.trainable) += tensor_of(parameter, "a parameter").numel();
    }
    const py::object index = active[at_position];
    tree.row(1, "Layer " + report::text(index) + ": " + (frozen ? "Frozen" : "Trainable"));
    ++position;
  }
}

inline std::string thousands(int64_t count) { return report::format(py::int_(count), ","); }

// ProgressiveTrainer.configure_stage(stage_config).
inline void configure_stage(py::object self, py::object stage_config) {
  const std::string rule(kBannerWidth, '=');
  report::print_line("\n" + rule);
  const py::str title("Starting Stage: " + report::text(stage_config["name"]));
  report::print_line(report::text(title.attr("center")(kBannerWidth)));
  report::print_line(rule);

  report::print_line("\nConfiguration Details:");
  report::Tree tree;
  const py::object data_subset = stage_config["data_subset"];
  const py::object percent = data_subset * py::int_(100);
  tree.row(0, "Data Subset: " + report::format(percent, ".1f") + "% of training data");
  tree.row(0, "Training Epochs: " + report::text(stage_config["epochs"]));
  const py::object dropout = stage_config["dropout"];
  tree.row(0, "Dropout: " + report::text(dropout));
  const py::object label_smoothing = stage_config["label_smoothing"];
  tree.row(0, "Label Smoothing: " + report::text(label_smoothing));

  self.attr("model").attr("dropout").attr("p") = dropout;
  self.attr("ce_criterion") = cross_entropy_criterion(self, label_smoothing);

  const py::object encoder_freeze = stage_config.attr("get")(kEncoderSide.freeze_key, py::list());
  const py::object decoder_freeze = stage_config.attr("get")(kDecoderSide.freeze_key, py::list());
  const py::object encoder_active = stage_config[kEncoderSide.active_key];
  activate_layers(self, kEncoderSide, encoder_active, encoder_freeze);
  const py::object decoder_active = stage_config[kDecoderSide.active_key];
  activate_layers(self, kDecoderSide, decoder_active, decoder_freeze);

  ParameterTotals totals;
  apply_freezing(self, kEncoderSide, encoder_active, encoder_freeze, tree, totals);
  apply_freezing(self, kDecoderSide, decoder_active, decoder_freeze, tree, totals);
  tree.row(0, "Frozen Parameters: " + thousands(totals.frozen));
  tree.row(0, "Trainable Parameters: " + thousands(totals.trainable), report::Tree::kLast);
}

// ProgressiveTrainer.transition_to_full_training(): every layer back in the
// model, every parameter trainable, the criterion of the configuration, and
// the best value cleared.  The dropout probability of the last stage stays.
inline void transition_to_full_training(py::object self) {
  report::print_line("\n=== Transitioning to Full Training ===");
  const py::object model = self.attr("model");
  for (const LayerSide* side : {&kEncoderSide, &kDecoderSide}) {
    model.attr(side->layers) = module_list(self.attr(side->kept));
  }
  for (const LayerSide* side : {&kEncoderSide, &kDecoderSide}) {
    model.attr(side->count) = py::len(self.attr(side->kept));
  }
  // The smoothing is read as the constructor reads it (0.0 when absent): a
  // configuration that ASRTrainer accepts must not fail here, after the
  // layers were already restored.
  self.attr("ce_criterion") = cross_entropy_criterion(self, configured_label_smoothing(self));
  int64_t count = 0;
  for (py::handle parameter : model.attr("parameters")()) {
    parameter.attr("requires_grad") = true;
    count += tensor_of(parameter, "a parameter").numel();
  }
  report::print_line(std::string(report::kBranch) +
                     "Total Unfrozen Parameters: " + thousands(count));
  self.attr("best_metric") = std::numeric_limits<double>::infinity();
}

}  // namespace vornic::trainers::recog_coach
