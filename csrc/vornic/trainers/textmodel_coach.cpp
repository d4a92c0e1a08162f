// vornic.trainers.textmodel_coach: LMTrainer, the trainer of the decoder-only
// language model.
//
// The class derives from coach_core's BaseTrainer and uses its services (run
// directory, metric report, heat maps, generated-text files, checkpoints) as
// methods of `self`, so a trainer derived from LMTrainer in Python can replace
// any step.  The epochs live in lm_epochs.h, generation in
// prompt_generation.h; this file holds the construction, the epoch loop and
// evaluation.
#include <cstdint>
#include <limits>
#include <string>

#include "common/args.h"
#include "common/class_body.h"
#include "common/config.h"
#include "common/errors.h"
#include "common/imports.h"
#include "common/module.h"
#include "common/report.h"
#include "common/torch_modules.h"
#include "common/unpack.h"
#include "vornic/trainers/lm_epochs.h"
#include "vornic/trainers/lm_support.h"
#include "vornic/trainers/prompt_generation.h"
#include "vornic/trainers/training_step.h"

namespace vornic::trainers::textmodel_coach {
namespace {

constexpr const char* kClassDoc =
    "\n    Language Model Trainer class that handles the training, validation, and "
    "generation loops.\n    ";
constexpr const char* kTrainEpochDoc =
    "One training pass under float16 autocast with gradient accumulation; returns\n"
    "the token- and character-level cross-entropy and perplexity, and the\n"
    "attention maps of the last batch.";
constexpr const char* kValidateEpochDoc =
    "One pass in inference mode; returns the token- and character-level\n"
    "cross-entropy and perplexity, and the attention maps of the last batch.";
constexpr const char* kTrainDoc =
    "Runs `epochs` epochs from `current_epoch`: training, validation, generation,\n"
    "report, heat maps, generated text, the last-epoch checkpoint and, when the\n"
    "validation ce_loss_char improves on this call's best, the best-metric one.";
constexpr const char* kEvaluateDoc =
    "Test metrics from one validation pass, then continuations of test prompts with\n"
    "the greedy, beam and sample settings; returns (metrics, records per setting).\n"
    "A setting that fails is reported and skipped.";
constexpr const char* kGenerateDoc =
    "Continues prompts sampled from the loader's dataset; returns one record\n"
    "(prompt, original, generated, score) per prompt.";
constexpr const char* kEvaluationConfigsDoc =
    "The generation settings of evaluation: greedy, beam and sample.";

constexpr const char* kLastCheckpoint = "checkpoint-last-epoch-model.pth";
constexpr const char* kBestCheckpoint = "checkpoint-best-metric-model.pth";

inline const Name kBaseTrainer{"BaseTrainer"};
inline const Name kInit{"__init__"};
inline const Name kCrossEntropyLoss{"CrossEntropyLoss"};
inline const Name kIgnoreIndex{"ignore_index"};
inline const Name kLabelSmoothing{"label_smoothing"};
inline const Name kItems{"items"};
inline const Keywords kCriterionCall{kIgnoreIndex, kLabelSmoothing};
inline const Keywords kGenerateCall{generation::kGenerationConfig};

void import_dependencies(py::module_& m) {
  import_from(m, "vornic.trainers.coach_core", {"BaseTrainer"});
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  import_from(m, "tqdm", {"tqdm"});
  import_from(m, "typing", {"Dict", "Tuple", "Any", "Optional", "List"});
  import_from(m, "vornic.utils", {"create_scheduler"});
  import_from(m, "vornic.decoding.token_search", {"SequenceGenerator"});
}

// The base sets up device, model, run directory and tracking; the trainer
// adds the criterion, which ignores padding and applies the label smoothing
// of the `training` section.
void init(py::object self, py::object model, py::object tokenizer, py::object config,
          py::object run_name, py::object config_file, py::object device) {
  call(attr(kThisModule[kBaseTrainer], kInit), self, model, tokenizer, config, run_name,
       config_file, device);
  const py::object pad_id = attr(attr(self, names::kTokenizer), names::kPadId);
  const py::object training = attr(self, step_names::kConfig)["training"];
  const py::object label_smoothing = config::get(training, "label_smoothing", py::float_(0.0));
  set_attr(self, names::kCriterion,
           call(kTorchNn[kCrossEntropyLoss], kCriterionCall, pad_id, label_smoothing));
}

// The first sample of the first map in `attention` (the lowest-numbered layer
// that ran), saved as the `kind` heat map of `epoch`.  A mapping without
// entries (layer drop skipped every layer) draws nothing.
void save_first_attention(py::handle self, py::handle attention, py::handle epoch,
                          const char* kind) {
  const py::object keys = steal(PyObject_GetIter(attention.ptr()));
  PyObject* first = PyIter_Next(keys.ptr());
  if (first == nullptr) {
    if (PyErr_Occurred()) {
      throw py::error_already_set();
    }
    return;
  }
  const py::object maps = steal(PyObject_GetItem(attention.ptr(), steal(first).ptr()));
  const py::object sample = steal(PyObject_GetItem(maps.ptr(), py::int_(0).ptr()));
  call_method(self, names::kSaveAttentionPlot, sample, epoch, py::str(kind));
}

// One epoch of the loop; `best` is the lowest validation ce_loss_char of
// this call of `train` so far.
void run_epoch(py::handle self, py::handle train_loader, py::handle val_loader, int64_t epoch,
               py::object& best) {
  const auto [train_metrics, train_attention] =
      unpack<2>(call_method(self, names::kTrainEpoch, train_loader));
  const auto [val_metrics, val_attention] =
      unpack<2>(call_method(self, names::kValidateEpoch, val_loader));
  const py::object records = call_method(self, names::kGenerate, val_loader);

  const py::object scheduler = attr(self, step_names::kScheduler);
  if (is_plateau_scheduler(scheduler)) {
    call_method(scheduler, step_names::kStep, config::require(val_metrics, names::kCeLossChar));
  }
  py::dict report;
  report["train"] = train_metrics;
  report["val"] = val_metrics;
  const py::int_ step(epoch);
  call_method(self, names::kLogMetrics, report, step);
  save_first_attention(self, train_attention, step, "train_self");
  save_first_attention(self, val_attention, step, "val_self");
  call_method(self, names::kSaveGeneratedText, records,
              py::str("val_epoch_" + std::to_string(epoch)));

  call_method(self, names::kSaveCheckpoint, py::str(kLastCheckpoint));
  const py::object value = config::require(val_metrics, names::kCeLossChar);
  if (value < best) {
    best = value;
    set_attr(self, names::kBestMetric, value);
    call_method(self, names::kSaveCheckpoint, py::str(kBestCheckpoint));
  }
  set_attr(self, names::kCurrentEpoch, attr(self, names::kCurrentEpoch) + py::int_(1));
}

void train(py::object self, py::object train_dataloader, py::object val_dataloader,
           int64_t epochs) {
  if (attr(self, step_names::kScheduler).is_none()) {
    raise(PyExc_ValueError, "Scheduler is not initialized, initialize it first!");
  }
  if (attr(self, step_names::kOptimizer).is_none()) {
    raise(PyExc_ValueError, "Optimizer is not initialized, initialize it first!");
  }
  // The best value starts afresh with every call, whatever best_metric holds.
  py::object best = py::float_(std::numeric_limits<double>::infinity());
  // The range is fixed now: from current_epoch as it stands, `epochs` long.
  const int64_t first = args::to_index(attr(self, names::kCurrentEpoch), "current_epoch");
  for (int64_t done = 0; done < epochs; ++done) {
    run_epoch(self, train_dataloader, val_dataloader, first + done, best);
  }
}

py::tuple evaluate(py::object self, py::object test_dataloader) {
  const auto [metrics, attention] =
      unpack<2>(call_method(self, names::kValidateEpoch, test_dataloader));
  py::dict report;
  report["test"] = metrics;
  call_method(self, names::kLogMetrics, report, attr(self, names::kCurrentEpoch));
  save_first_attention(self, attention, attr(self, names::kCurrentEpoch), "test_self");

  const py::object settings = call_method(self, names::kEvaluationConfigs);
  py::dict results;
  for (const py::handle entry : call_method(settings, kItems)) {
    const auto [name, setting] = unpack<2>(entry);
    // One setting's failure costs that setting only; what is not an
    // Exception (a KeyboardInterrupt, say) still ends the evaluation.
    try {
      const py::object records =
          call(attr(self, names::kGenerate), kGenerateCall, test_dataloader, setting);
      results[name] = records;
      const std::string suffix = "test_epoch_" + report::text(attr(self, names::kCurrentEpoch)) +
                                 "_" + report::text(name);
      call_method(self, names::kSaveGeneratedText, records, py::str(suffix));
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) {
        throw;
      }
      report::print_line("Could not generate results for " + report::text(name) + ": " +
                         report::text(error.value()));
    }
  }
  return py::make_tuple(metrics, results);
}

void define_lm_trainer(py::module_& m) {
  define_class(
      m, "LMTrainer", m.attr("BaseTrainer"), kClassDoc,
      {
          method("__init__(self, model, tokenizer, config, run_name, config_file, device=None)",
                 &init),
          method("_train_epoch(self, dataloader) -> "
                 "Tuple[Dict[str, float], Dict[str, torch.Tensor]]",
                 &train_epoch, kTrainEpochDoc),
          method("_validate_epoch(self, dataloader)", &validate_epoch, kValidateEpochDoc),
          method("train(self, train_dataloader, val_dataloader, epochs: int)", &train, kTrainDoc),
          method("evaluate(self, test_dataloader)", &evaluate, kEvaluateDoc),
          method("generate(self, dataloader, generation_config: Optional[Dict[str, Any]] = None)"
                 " -> List[Dict[str, Any]]",
                 &generate, kGenerateDoc),
          method("_get_evaluation_generation_configs(self) -> Dict[str, Dict[str, Any]]",
                 &evaluation_generation_configs, kEvaluationConfigsDoc),
      });
}

}  // namespace
}  // namespace vornic::trainers::textmodel_coach

VORNIC_MODULE(textmodel_coach, m) {
  namespace textmodel_coach = vornic::trainers::textmodel_coach;
  m.doc() = "The language-model trainer: epochs, generation from prompts, evaluation.";
  textmodel_coach::import_dependencies(m);
  textmodel_coach::define_lm_trainer(m);
}
