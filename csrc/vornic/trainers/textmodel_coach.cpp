// vornic.trainers.textmodel_coach: LMTrainer, the trainer of the decoder-only
// language model.
//
// The class derives from coach_core's BaseTrainer and uses its services (run
// directory, metric report, heat maps, generated-text files, checkpoints) as
// methods of `self`, so a trainer derived from LMTrainer in Python can replace
// any step.  The epoch loop, the training pass and the loop over evaluation
// settings are the spine both trainers share (spine/); the epochs' own parts
// live in textmodel_coach/lm_epochs.h, generation in
// textmodel_coach/prompt_generation.h; this file holds the construction, the
// language model's part of the epoch loop and evaluation.
#include <cstdint>
#include <string>

#include "common/class_body.h"
#include "common/config.h"
#include "common/errors.h"
#include "common/imports.h"
#include "common/module.h"
#include "common/report.h"
#include "common/unpack.h"
#include "vornic/trainers/spine/attention_maps.h"
#include "vornic/trainers/spine/epoch_loop.h"
#include "vornic/trainers/spine/setting_loop.h"
#include "vornic/trainers/textmodel_coach/lm_epochs.h"
#include "vornic/trainers/textmodel_coach/lm_support.h"
#include "vornic/trainers/textmodel_coach/prompt_generation.h"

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
  global("BaseTrainer").attr("__init__")(self, model, tokenizer, config, run_name, config_file,
                                         device);
  const py::object pad_id = self.attr("tokenizer").attr("pad_id");
  const py::object training = self.attr("config")["training"];
  const py::object label_smoothing = config::get(training, "label_smoothing", py::float_(0.0));
  self.attr("criterion") = py::module_::import("torch.nn").attr("CrossEntropyLoss")(
      py::arg("ignore_index") = pad_id, py::arg("label_smoothing") = label_smoothing);
}

// Every epoch ends with generation from prompts of the validation data (the
// settings of `generate` without a configuration).  A validation set without
// a sentence longer than those prompts would fail there only after a whole
// epoch of training, before that epoch's checkpoints, so it is refused
// before the first epoch.  `text_max_len` is the length of the longest
// sequence in the form prompts are cut from (start token included); a loader
// without such a dataset is left to generation.
void refuse_promptless_validation(py::handle val_dataloader) {
  const py::object dataset = find_attribute(val_dataloader, "dataset");
  const py::object longest = dataset ? find_attribute(dataset, "text_max_len") : py::object();
  const py::int_ prompt_length(generation::kDefaultPromptLength);
  if (longest && !(longest > prompt_length)) {
    raise(PyExc_ValueError,
          "val_dataloader: no sentence of the validation data is longer than the " +
              report::text(prompt_length) +
              " tokens of the prompts that generation draws after every epoch (the longest "
              "has " + report::text(longest) + " with its start token)");
  }
}

// The language model's part of the epoch loop: the records of the text file
// are generated from the validation loader's prompts, and each pass draws the
// first map it returned.
py::object generated_records(py::handle self, py::handle val_loader, py::handle) {
  return self.attr("generate")(val_loader);
}

void draw_first_maps(py::handle self, py::handle epoch, py::handle training,
                     py::handle validation) {
  using spine::KeyChoice;
  spine::save_attention_map(self, training, "", KeyChoice::kFirst, epoch, "train_self");
  spine::save_attention_map(self, validation, "", KeyChoice::kFirst, epoch, "val_self");
}

constexpr spine::EpochRules kEpochRules{"ce_loss_char", &generated_records, &draw_first_maps};

void train(py::object self, py::object train_dataloader, py::object val_dataloader,
           int64_t epochs) {
  spine::refuse_to_start(self, epochs);
  refuse_promptless_validation(val_dataloader);
  spine::run_epochs(self, train_dataloader, val_dataloader, epochs, kEpochRules);
}

constexpr spine::FailureWording kFailureWording{"Could not generate results for ", ": "};

py::tuple evaluate(py::object self, py::object test_dataloader) {
  const auto [metrics, attention] = unpack<2>(self.attr("_validate_epoch")(test_dataloader));
  py::dict by_split;
  by_split["test"] = metrics;
  const py::object epoch = self.attr("current_epoch");
  self.attr("_log_metrics")(by_split, epoch);
  spine::save_attention_map(self, attention, "", spine::KeyChoice::kFirst, epoch, "test_self");

  py::dict results;
  spine::for_each_setting(
      self.attr("_get_evaluation_generation_configs")(), kFailureWording,
      [&](py::handle name, py::handle setting) {
        const py::object records =
            self.attr("generate")(test_dataloader, py::arg("generation_config") = setting);
        results[name] = records;
        self.attr("_save_generated_text")(records, "test_epoch_" +
                                                       report::text(self.attr("current_epoch")) +
                                                       "_" + report::text(name));
      });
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
