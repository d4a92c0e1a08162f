// What the parts of vornic.trainers.recog_coach share: the module's globals,
// the names its per-batch and per-step calls look up (interned once, those of
// both trainers in the spine; names used once per epoch or per run are
// written plainly), and the cross-entropy criterion that every phase rebuilds.
//
// The libraries (torch, nn, tmt, pd, SequenceGenerator, Subset) are globals of
// vornic.trainers.recog_coach, bound while it initialises and looked up there
// at each use, as a Python module's globals are: patching
// `recog_coach.SequenceGenerator` reaches every trainer.
#pragma once

#include <pybind11/pybind11.h>

#include "common/python_api.h"
#include "vornic/trainers/spine/names.h"

namespace vornic::trainers::recog_coach {

namespace py = pybind11;

inline constexpr const char* kModuleName = "vornic.trainers.recog_coach";

// A global of vornic.trainers.recog_coach, looked up now.
inline py::object global(const char* name) { return py::module_::import(kModuleName).attr(name); }

namespace names {
using namespace spine::names;
// Trainer members read for every batch.
inline const Name kCeCriterion{"ce_criterion"};
inline const Name kCtcCriterion{"ctc_criterion"};
inline const Name kCtcWeight{"ctc_weight"};
// Members of models and outputs used for every batch.
inline const Name kEncode{"encode"};
inline const Name kLogProbs{"log_probs"};
inline const Name kLengths{"lengths"};
}  // namespace names

// nn.CrossEntropyLoss(ignore_index=tokenizer.pad_id, label_smoothing=...):
// padding positions carry no loss, and the mean runs over the others.
inline py::object cross_entropy_criterion(py::handle trainer, py::handle label_smoothing) {
  return global("nn").attr("CrossEntropyLoss")(
      py::arg("ignore_index") = trainer.attr("tokenizer").attr("pad_id"),
      py::arg("label_smoothing") = label_smoothing);
}

// config["loss"].get("label_smoothing", 0.0): the smoothing of a trainer that
// has not configured a stage.
inline py::object configured_label_smoothing(py::handle trainer) {
  return trainer.attr("config")["loss"].attr("get")("label_smoothing", 0.0);
}

}  // namespace vornic::trainers::recog_coach
