// vornic.trainers.coach_core: BaseTrainer, the abstract base of every trainer.
//
// The base owns what all trainers share (device, gradient scaler, run
// directory, tracking run, metric report, checkpoints, heat maps and
// generated-text files); the training loop, the epochs and the evaluation are
// abstract.  Every service is a method looked up on the object, so trainers
// written in C++ or Python override any of them; the constructor calls
// `_init_experiment` that way too.
#include <limits>

#include "common/args.h"
#include "common/class_body.h"
#include "common/config.h"
#include "common/errors.h"
#include "common/imports.h"
#include "common/module.h"
#include "common/report.h"
#include "common/unpack.h"
#include "vornic/trainers/coach_core/attention_plots.h"
#include "vornic/trainers/coach_core/checkpoints.h"
#include "vornic/trainers/coach_core/core_support.h"
#include "vornic/trainers/coach_core/generated_text.h"
#include "vornic/trainers/coach_core/metric_report.h"
#include "vornic/trainers/coach_core/model_checks.h"
#include "vornic/trainers/coach_core/run_directory.h"
#include "vornic/trainers/coach_core/tracking.h"

namespace vornic::trainers::coach_core {
namespace {

constexpr const char* kClassDoc = R"doc(Base class for trainers.

Handles:
  - experiment tracking and logging, with optional run tracking (wandb)
  - checkpoint management
  - metric logging and visualisation
  - the directory structure of a run
  - device handling

Subclasses implement the abstract methods _train_epoch, _validate_epoch,
train and evaluate.

Args:
    model: the model to train, a DecoderOnlyTransformer or an
        EncoderDecoderTransformer; moved to `device`.
    tokenizer: the LexaTokenizer of the run.
    config: the experiment configuration (a dict); kept, not copied.
    run_name: name of the run directory under "expts".
    config_file: path of the file `config` was read from; copied into the
        run directory.
    device: "cuda", "cpu", ...; None picks "cuda" when a GPU is available.

Run directory:
    expts/{run_name}/
    ├── config.yaml
    ├── model_arch.txt
    ├── checkpoints/
    │   ├── checkpoint-best-metric-model.pth
    │   └── checkpoint-last-epoch-model.pth
    ├── attn/
    │   └── {attention heat maps}
    └── text/
        └── {generated text})doc";

constexpr const char* kLogMetricsDoc =
    "Records `metrics` (split -> metric -> value) for epoch `step` in the\n"
    "training history, sends them to the tracking run and prints them as a tree\n"
    "with the learning rate.";
constexpr const char* kSaveAttentionDoc =
    "Saves one attention map as the heat map\n"
    "attn/<attn_type>_attention_epoch<epoch>.png and logs it to the tracking run.";
constexpr const char* kSaveTextDoc =
    "Writes `text` as JSON (indent 4) to text/text_<suffix>.json and uploads it\n"
    "to the tracking run.";
constexpr const char* kSaveCheckpointDoc =
    "Writes the model, optimizer, scheduler and scaler states with the epoch,\n"
    "best metric, history and configuration to checkpoints/<filename>.";
constexpr const char* kLoadCheckpointDoc =
    "Restores the trainer from checkpoints/<filename>, component by component;\n"
    "a component that fails is reported and left as it was.";

// Binds the libraries as globals of this module. The helpers that call global(...) find torch,
// plt, sns, os and the other names here, and define_base_trainer reads ABC from the module. This
// must therefore run first.
void import_dependencies(py::module_& m) {
  m.attr("wandb") = py::module_::import("wandb");
  m.attr("json") = py::module_::import("json");
  import_from(m, "pathlib", {"Path"});
  m.attr("torch") = py::module_::import("torch");
  m.attr("plt") = py::module_::import("matplotlib.pyplot");
  m.attr("sns") = py::module_::import("seaborn");
  m.attr("nn") = py::module_::import("torch.nn");
  import_from(m, "vornic.data.tokenizer", {"LexaTokenizer"});
  import_from(m, "vornic.utils", {"step_rule"});
  import_from(m, "vornic.model", {"DecoderOnlyTransformer", "EncoderDecoderTransformer"});
  m.attr("os") = py::module_::import("os");
  m.attr("shutil") = py::module_::import("shutil");
  import_from(m, "abc", {"ABC", "abstractmethod"});
  import_from(m, "typing", {"Dict", "Any", "Optional", "Tuple"});
  import_from(m, "torchinfo", {"summary"});
}

// Only called when no device was given. The test is torch.cuda.is_available(), read through the
// module's torch global.
py::object default_device() {
  const bool cuda = args::to_bool(global("torch").attr("cuda").attr("is_available")());
  return py::str(cuda ? "cuda" : "cpu");
}

// use_wandb as a YAML file may quote it: the text "false" is true, and would
// send the configuration and every checkpoint to the tracking service.
inline py::object tracking_switch(py::handle training) {
  // An absent key means tracking is off. Any value other than text or bytes is kept as given and
  // judged by truthiness later.
  const py::object use_wandb = config::get(training, "use_wandb", py::bool_(false));
  if (PyUnicode_Check(use_wandb.ptr()) || PyBytes_Check(use_wandb.ptr())) {
    raise(PyExc_TypeError, "use_wandb in the training section must be true or false, got the "
                           "text " + report::repr(use_wandb));
  }
  return use_wandb;
}

void init(py::object self, py::object model, py::object tokenizer, py::dict config,
          py::str run_name, py::str config_file, py::object device_arg) {
  // Both checks run before any attribute is set or the model is moved, so a refused pairing leaves
  // the trainer untouched.
  refuse_other_vocabulary(model, tokenizer);
  refuse_other_feature_size(model, config);
  const py::object device = device_arg.is_none() ? default_device() : device_arg;
  report::print_line("Using device: " + report::text(device));
  self.attr("device") = device;
  // The stored model is whatever .to(device) returns, so later code reads the moved module from
  // self.model.
  self.attr("model") = model.attr("to")(device);
  self.attr("tokenizer") = tokenizer;
  self.attr("config") = config;
  // Subclasses supply these. save_checkpoint calls optimizer.state_dict(), so it needs an
  // optimizer set first. A scheduler left at None is saved as None.
  self.attr("optimizer") = py::none();
  self.attr("scheduler") = py::none();
  // The scaler is built for the same device as the model. Its state goes into every checkpoint.
  self.attr("scaler") = global("torch").attr("amp").attr("GradScaler")(py::arg("device") = device);
  // Set before _init_experiment runs, so an override can read self.use_wandb. config::require
  // fetches the training section of the configuration.
  self.attr("use_wandb") = tracking_switch(config::require(config, "training"));

  // Looked up on self, so a subclass override replaces the directory setup. It must return exactly
  // six items, stored in the order of the names below: run root, checkpoint, attention and text
  // directories, then the best and last checkpoint paths.
  const auto paths = unpack<6>(self.attr("_init_experiment")(run_name, config_file));
  const char* names[] = {"expt_root", "checkpoint_dir",  "attn_dir",
                         "text_dir",  "best_model_path", "last_model_path"};
  for (size_t i = 0; i < paths.size(); ++i) {
    self.attr(names[i]) = paths[i];
  }
  self.attr("current_epoch") = py::int_(0);
  // Starts at +infinity so that any finite metric compares smaller. These three fields are what
  // restore_training_state overwrites from a checkpoint.
  self.attr("best_metric") = py::float_(std::numeric_limits<double>::infinity());
  self.attr("training_history") = py::list();
}

// The base class comes from the module's ABC global, so abc sees the class. The four abstract
// entries are flagged so that a subclass must define them before it can be instantiated. Each
// other method is bound from a helper, and each helper finds its directories through the
// attributes that init sets.
void define_base_trainer(py::module_& m) {
  define_class(
      m, "BaseTrainer", m.attr("ABC"), kClassDoc,
      {
          method("__init__(self, model: nn.Module, tokenizer: LexaTokenizer, config: dict, "
                 "run_name: str, config_file: str, device: Optional[str] = None)",
                 &init),
          abstract_method("_train_epoch(self, dataloader) -> "
                          "Tuple[Dict[str, float], Dict[str, torch.Tensor]]",
                          "Train for one epoch."),
          abstract_method("_validate_epoch(self, dataloader) -> Dict[str, float]",
                          "Validate for one epoch."),
          abstract_method("train(self, train_dataloader, val_dataloader)", "Full training loop."),
          abstract_method("evaluate(self, dataloader) -> Dict[str, float]", "Evaluation loop."),
          method("_init_experiment(self, run_name: str, config_file: str) -> "
                 "Tuple[Path, Path, Path, Path, Path, Path]",
                 &init_experiment, "Initialize experiment directories and save initial files."),
          method("_log_metrics(self, metrics: Dict[str, Dict[str, float]], step: int)",
                 &log_metrics, kLogMetricsDoc),
          method("_save_attention_plot(self, attn_weights, epoch: int, attn_type: str = 'self')",
                 &save_attention_plot, kSaveAttentionDoc),
          method("_save_generated_text(self, text, suffix: str)", &save_generated_text,
                 kSaveTextDoc),
          method("save_checkpoint(self, filename: str)", &save_checkpoint, kSaveCheckpointDoc),
          method("load_checkpoint(self, filename: str)", &load_checkpoint, kLoadCheckpointDoc),
          method("cleanup(self)", &cleanup, "Cleanup resources."),
      });
}

}  // namespace
}  // namespace vornic::trainers::coach_core

VORNIC_MODULE(coach_core, m) {
  namespace coach_core = vornic::trainers::coach_core;
  // Imports come before the class definition because it reads ABC, and its methods read the other
  // globals, from this module.
  m.doc() = "The abstract trainer base: run directory, tracking, metrics and checkpoints.";
  coach_core::import_dependencies(m);
  coach_core::define_base_trainer(m);
}
