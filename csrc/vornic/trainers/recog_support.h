// What the parts of vornic.trainers.recog_coach share: the interned names of
// the trainer's attributes and of the calls it makes, its module globals, the
// cross-entropy criterion every phase rebuilds, a progress bar closed on every
// way out, and item-by-item iteration that lets go of each item.
//
// The libraries (torch, nn, tmt, pd, SequenceGenerator, Subset) are globals of
// vornic.trainers.recog_coach, bound while it initialises and looked up there
// at each use, as a Python module's globals are: patching
// `recog_coach.SequenceGenerator` reaches every trainer.
#pragma once

#include <utility>

#include <pybind11/pybind11.h>

#include "common/python_api.h"
#include "vornic/trainers/trainer_names.h"
#include "vornic/trainers/training_step.h"

namespace vornic::trainers::recog_coach {

namespace py = pybind11;

inline constexpr const char* kModuleName = "vornic.trainers.recog_coach";
inline const ModuleRef kRecogCoach{kModuleName};

namespace names {
using namespace step_names;
using namespace trainer_names;

// Module globals.
inline const Name kASRTrainer{"ASRTrainer"};
inline const Name kBaseTrainer{"BaseTrainer"};
inline const Name kTorch{"torch"};
inline const Name kNn{"nn"};
inline const Name kTmt{"tmt"};
inline const Name kPd{"pd"};
inline const Name kSequenceGenerator{"SequenceGenerator"};
inline const Name kSubset{"Subset"};

// Trainer attributes.
inline const Name kCeCriterion{"ce_criterion"};
inline const Name kCtcCriterion{"ctc_criterion"};
inline const Name kCtcWeight{"ctc_weight"};
inline const Name kTextMaxLen{"text_max_len"};
inline const Name kFeatMaxLen{"feat_max_len"};
inline const Name kCurrentStage{"current_stage"};
inline const Name kAllContextBlocks{"all_context_blocks"};
inline const Name kAllCausalBlocks{"all_causal_blocks"};

// Trainer methods.
inline const Name kInit{"__init__"};
inline const Name kRecognize{"recognize"};
inline const Name kCalculateAsrMetrics{"_calculate_asr_metrics"};
inline const Name kEvaluationConfigs{"_get_evaluation_recognition_configs"};
inline const Name kConfigureStage{"configure_stage"};
inline const Name kGetSubsetDataloader{"get_subset_dataloader"};
inline const Name kTransitionToFullTraining{"transition_to_full_training"};

// Members of models, tensors, tokenizer, loaders and libraries.
inline const Name kEncode{"encode"};
inline const Name kDropout{"dropout"};
inline const Name kP{"p"};
inline const Name kEncLayers{"enc_layers"};
inline const Name kDecLayers{"dec_layers"};
inline const Name kNumContextBlocks{"num_context_blocks"};
inline const Name kNumCausalBlocks{"num_causal_blocks"};
inline const Name kParameters{"parameters"};
inline const Name kRequiresGrad{"requires_grad"};
inline const Name kModuleList{"ModuleList"};
inline const Name kCrossEntropyLoss{"CrossEntropyLoss"};
inline const Name kCTCLoss{"CTCLoss"};
inline const Name kIgnoreIndex{"ignore_index"};
inline const Name kLabelSmoothing{"label_smoothing"};
inline const Name kBlank{"blank"};
inline const Name kZeroInfinity{"zero_infinity"};
inline const Name kSosId{"sos_id"};
inline const Name kSkipSpecialTokens{"skip_special_tokens"};
inline const Name kCollateFn{"collate_fn"};
inline const Name kGet{"get"};
inline const Name kCopy{"copy"};
inline const Name kRange{"range"};
inline const Name kItems{"items"};
inline const Name kKeys{"keys"};
inline const Name kCenter{"center"};
inline const Name kDeviceType{"device_type"};
}  // namespace names

inline const Keywords kCrossEntropyKeywords{names::kIgnoreIndex, names::kLabelSmoothing};

// An interned name as a mapping key.
inline py::handle key(const Name& name) { return name.ptr(); }

// A global of vornic.trainers.recog_coach, looked up now.
inline py::object global(const Name& name) { return kRecogCoach[name]; }

// config["loss"].get("label_smoothing", 0.0): the smoothing of a trainer that
// has not configured a stage.
inline py::object configured_label_smoothing(py::handle trainer) {
  const py::object loss = attr(trainer, names::kConfig)["loss"];
  return call_method(loss, names::kGet, key(names::kLabelSmoothing), py::float_(0.0));
}

// nn.CrossEntropyLoss(ignore_index=tokenizer.pad_id, label_smoothing=...):
// padding positions carry no loss, and the mean runs over the others.
inline py::object cross_entropy_criterion(py::handle trainer, py::handle label_smoothing) {
  const py::object pad_id = attr(attr(trainer, names::kTokenizer), names::kPadId);
  return call(attr(global(names::kNn), names::kCrossEntropyLoss), kCrossEntropyKeywords, pad_id,
              label_smoothing);
}

// The next item of a Python iterator, or a null object at its end.  Holding
// the item in the caller's own variable lets a loop release a batch before
// emptying the device cache, where a range-for over pybind11's iterator would
// keep it until the next step.
inline py::object next_item(py::handle iterator) {
  PyObject* item = PyIter_Next(iterator.ptr());
  if (item == nullptr && PyErr_Occurred()) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(item);
}

inline py::object iterate(py::handle iterable) { return steal(PyObject_GetIter(iterable.ptr())); }

// A tqdm bar that is closed when it leaves scope, also when the pass fails,
// so a failed epoch leaves no half-drawn bar behind on the console.
class BarScope {
 public:
  explicit BarScope(py::object bar) : bar_(std::move(bar)) {}
  BarScope(const BarScope&) = delete;
  BarScope& operator=(const BarScope&) = delete;

  ~BarScope() {
    if (!bar_) {
      return;
    }
    py::error_scope pending;
    try {
      call_method(bar_, names::kClose);
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable("closing a progress bar");
    }
  }

  const py::object& bar() const { return bar_; }

  // Closes the bar on the normal way out, where an error of close() is the
  // caller's to see.
  void close() {
    const py::object bar = std::move(bar_);
    call_method(bar, names::kClose);
  }

 private:
  py::object bar_;
};

}  // namespace vornic::trainers::recog_coach
