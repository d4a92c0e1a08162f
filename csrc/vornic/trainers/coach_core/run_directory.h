// The run directory of a trainer: expts/<run_name>/ under the working
// directory, with the copied configuration file, the model summary and the
// subdirectories for checkpoints, attention maps and generated text.
//
//   expts/<run_name>/
//     config.yaml          copy of the configuration file
//     model_arch.txt       torchinfo summary of the model on dummy inputs
//     checkpoints/         checkpoint-{best-metric,last-epoch}-model.pth
//     attn/                attention heat maps
//     text/                generated-text files
//
// Directories that exist are reused, so a later trainer with the same run
// name resumes from the checkpoints left there.
#pragma once

#include <pybind11/pybind11.h>

#include "common/args.h"
#include "common/config.h"
#include "common/context_guard.h"
#include "common/errors.h"
#include "common/report.h"
#include "vornic/trainers/coach_core/core_support.h"
#include "vornic/trainers/coach_core/tracking.h"

namespace vornic::trainers::coach_core {

namespace py = pybind11;

// Dummy speech batch: frames per utterance; the token count and the length
// ranges below are fractions of it.
inline constexpr int kSummaryFrames = 1000;

// The summary text of a language model on token ids of its full length.  The
// library builds these inputs itself, and without a device it moves the model
// to a GPU whenever one is present, even for a trainer on the CPU: the
// trainer's device is passed for that reason.
inline py::object summarise_language_model(py::handle model, py::handle batch_size,
                                           py::handle device) {
  const py::object torch = global("torch");
  py::list input_size;
  input_size.append(py::make_tuple(batch_size, model.attr("max_len")));
  input_size.append(py::make_tuple(batch_size));
  py::list dtypes;
  dtypes.append(torch.attr("long"));
  dtypes.append(torch.attr("long"));
  return global("summary")(model, py::arg("input_size") = input_size, py::arg("dtypes") = dtypes,
                           py::arg("device") = device);
}

// The summary text of a speech model on random features, targets and lengths,
// drawn from PyTorch's global generator in the order of the forward inputs.
inline py::object summarise_speech_model(py::handle model, py::handle data, py::handle batch_size,
                                         py::handle device) {
  const py::object torch = global("torch");
  const py::object num_feats = config::require(data, "num_feats");
  const py::int_ frames(kSummaryFrames);
  const py::object randint = torch.attr("randint");
  py::list inputs;
  inputs.append(torch.attr("randn")(batch_size, frames, num_feats).attr("to")(device));
  inputs.append(
      randint(0, model.attr("num_classes"), py::make_tuple(batch_size, kSummaryFrames / 10))
          .attr("to")(device));
  inputs.append(
      randint(kSummaryFrames / 2, kSummaryFrames, py::make_tuple(batch_size)).attr("to")(device));
  inputs.append(randint(kSummaryFrames / 20, kSummaryFrames / 10, py::make_tuple(batch_size))
                    .attr("to")(device));
  py::list dtypes;
  dtypes.append(torch.attr("float32"));
  for (int i = 0; i < 3; ++i) {
    dtypes.append(torch.attr("long"));
  }
  return global("summary")(model, py::arg("input_data") = inputs, py::arg("dtypes") = dtypes);
}

// Writes the model summary to `path`.  The file is opened first, so a model
// the summary cannot describe leaves it empty.  The summary draws its tree
// with box-drawing characters, hence UTF-8 whatever the platform's default.
inline void write_model_summary(py::handle self, py::handle path) {
  const py::object open = py::module_::import("builtins").attr("open");
  with_context(open(path, "w", py::arg("encoding") = "utf-8"), [&](const py::object& file) {
    const py::object model = self.attr("model");
    const bool language_model = py::isinstance(model, global("DecoderOnlyTransformer"));
    if (!language_model && !py::isinstance(model, global("EncoderDecoderTransformer"))) {
      raise(PyExc_NotImplementedError, "Model architecture summary not implemented");
    }
    const py::object data = config::require(self.attr("config"), "data");
    const py::object batch_size = config::get(data, "batch_size", py::int_(8));
    const py::object device = self.attr("device");
    file.attr("write")(py::str(language_model
                                   ? summarise_language_model(model, batch_size, device)
                                   : summarise_speech_model(model, data, batch_size, device)));
  });
}

// The run directory must lie inside "expts": an absolute name, or `..` parts
// that climb out of it, would put the configuration copy and the checkpoints
// anywhere on the disk.  Inner separators that stay inside ("group/run") are
// a run in a subfolder.
inline void refuse_escaping_run_name(py::handle run_name) {
  const py::object path = py::module_::import("pathlib").attr("PurePath")(run_name);
  bool escapes = args::to_bool(path.attr("is_absolute")());
  int depth = 0;
  for (py::handle part : path.attr("parts")) {
    depth += report::text(part) == ".." ? -1 : 1;
    escapes = escapes || depth < 0;
  }
  if (escapes) {
    raise(PyExc_ValueError, "run_name " + report::repr(run_name) +
                                " leads outside the experiments folder \"expts\"; give a name "
                                "inside it, such as 'digits' or 'group/run'");
  }
}

// Lays out the run directory and starts the tracking run; returns the run
// directory, the three subdirectories and the best and last checkpoint paths.
inline py::tuple init_experiment(py::object self, py::str run_name, py::str config_file) {
  refuse_escaping_run_name(run_name);
  const py::object working_directory = global("Path")(global("os").attr("getcwd")());
  const py::object expt_root = join_path(join_path(working_directory, "expts"), run_name);
  expt_root.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  global("shutil").attr("copy2")(config_file, join_path(expt_root, "config.yaml"));
  write_model_summary(self, join_path(expt_root, "model_arch.txt"));

  const py::object checkpoint_dir = join_path(expt_root, "checkpoints");
  const py::object attn_dir = join_path(expt_root, "attn");
  const py::object text_dir = join_path(expt_root, "text");
  for (const py::object& directory : {checkpoint_dir, attn_dir, text_dir}) {
    directory.attr("mkdir")(py::arg("exist_ok") = true);
  }
  const py::object best_model_path = join_path(checkpoint_dir, "checkpoint-best-metric-model.pth");
  const py::object last_model_path = join_path(checkpoint_dir, "checkpoint-last-epoch-model.pth");

  if (tracking_on(self)) {
    start_tracking_run(self, run_name);
  }
  return py::make_tuple(expt_root, checkpoint_dir, attn_dir, text_dir, best_model_path,
                        last_model_path);
}

}  // namespace vornic::trainers::coach_core
