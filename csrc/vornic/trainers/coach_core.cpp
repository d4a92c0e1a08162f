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
#include "common/imports.h"
#include "common/module.h"
#include "common/pyclass.h"
#include "common/report.h"
#include "common/unpack.h"
#include "vornic/trainers/abstract_methods.h"
#include "vornic/trainers/attention_plots.h"
#include "vornic/trainers/checkpoints.h"
#include "vornic/trainers/core_support.h"
#include "vornic/trainers/generated_text.h"
#include "vornic/trainers/metric_report.h"
#include "vornic/trainers/run_directory.h"
#include "vornic/trainers/tracking.h"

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

py::object default_device() {
  const bool cuda = args::to_bool(global("torch").attr("cuda").attr("is_available")());
  return py::str(cuda ? "cuda" : "cpu");
}

void init(py::object self, py::object model, py::object tokenizer, py::object config_arg,
          py::object run_name_arg, py::object config_file_arg, py::object device_arg) {
  const py::dict config = args::expect_dict(config_arg, "config");
  const py::str run_name = args::expect_str(run_name_arg, "run_name");
  const py::str config_file = args::expect_str(config_file_arg, "config_file");
  const py::object device =
      device_arg.is_none() ? default_device() : py::object(args::expect_str(device_arg, "device"));

  report::print_line("Using device: " + report::text(device));
  self.attr("device") = device;
  self.attr("model") = model.attr("to")(device);
  self.attr("tokenizer") = tokenizer;
  self.attr("config") = config;
  self.attr("optimizer") = py::none();
  self.attr("scheduler") = py::none();
  self.attr("scaler") = global("torch").attr("amp").attr("GradScaler")(py::arg("device") = device);
  self.attr("use_wandb") =
      config::get(config::require(config, "training"), "use_wandb", py::bool_(false));

  const auto paths = unpack<6>(self.attr("_init_experiment")(run_name, config_file));
  const char* names[] = {"expt_root", "checkpoint_dir",  "attn_dir",
                         "text_dir",  "best_model_path", "last_model_path"};
  for (size_t i = 0; i < paths.size(); ++i) {
    self.attr(names[i]) = paths[i];
  }
  self.attr("current_epoch") = py::int_(0);
  self.attr("best_metric") = py::float_(std::numeric_limits<double>::infinity());
  self.attr("training_history") = py::list();
}

// Bodies of the abstract methods: subclasses replace them; called through
// the base they do nothing.
void abstract_pass(py::object, py::object) {}
void abstract_training(py::object, py::object, py::object) {}

void define_base_trainer(py::module_& m) {
  PyClass trainer(m, "BaseTrainer", m.attr("ABC"), kClassDoc);
  trainer
      .def("__init__", &init, py::arg("model"), py::arg("tokenizer"), py::arg("config"),
           py::arg("run_name"), py::arg("config_file"), py::arg("device") = py::none())
      .def("_train_epoch", &abstract_pass, py::arg("dataloader"), "Train for one epoch.")
      .def("_validate_epoch", &abstract_pass, py::arg("dataloader"), "Validate for one epoch.")
      .def("train", &abstract_training, py::arg("train_dataloader"), py::arg("val_dataloader"),
           "Full training loop.")
      .def("evaluate", &abstract_pass, py::arg("dataloader"), "Evaluation loop.")
      .def("_init_experiment", &init_experiment, py::arg("run_name"), py::arg("config_file"),
           "Initialize experiment directories and save initial files.")
      .def("_log_metrics", &log_metrics, py::arg("metrics"), py::arg("step"), kLogMetricsDoc)
      .def("_save_attention_plot", &save_attention_plot, py::arg("attn_weights"), py::arg("epoch"),
           py::arg("attn_type") = "self", kSaveAttentionDoc)
      .def("_save_generated_text", &save_generated_text, py::arg("text"), py::arg("suffix"),
           kSaveTextDoc)
      .def("save_checkpoint", &save_checkpoint, py::arg("filename"), kSaveCheckpointDoc)
      .def("load_checkpoint", &load_checkpoint, py::arg("filename"), kLoadCheckpointDoc)
      .def("cleanup", &cleanup, "Cleanup resources.");
  mark_abstract(trainer.type(), {"_train_epoch", "_validate_epoch", "train", "evaluate"});
}

}  // namespace
}  // namespace vornic::trainers::coach_core

VORNIC_MODULE(coach_core, m) {
  namespace coach_core = vornic::trainers::coach_core;
  m.doc() = "The abstract trainer base: run directory, tracking, metrics and checkpoints.";
  coach_core::import_dependencies(m);
  coach_core::define_base_trainer(m);
}
