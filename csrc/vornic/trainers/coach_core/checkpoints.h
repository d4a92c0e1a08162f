// Checkpoints: the trainer's model, optimizer, scheduler and scaler states
// with its epoch counter, best metric, history and configuration, in one
// torch.save record under "checkpoints".
//
// Saving replaces the file atomically, so a crash or a full disk during the
// write keeps the previous checkpoint.  Loading reads plain data only
// (weights_only), so a file cannot run code, and restores each component on
// its own: a component that fails is reported with a warning, leaves its
// object as it was, and the others are still restored.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <ATen/ATen.h>
#include <torch/csrc/autograd/python_variable.h>

#include "common/args.h"
#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/report.h"
#include "common/tensor_args.h"
#include "vornic/trainers/coach_core/core_support.h"
#include "vornic/trainers/coach_core/tracking.h"

namespace vornic::trainers::coach_core {

namespace py = pybind11;

inline py::dict checkpoint_record(py::handle self) {
  py::dict record;
  record["epoch"] = self.attr("current_epoch");
  record["model_state_dict"] = self.attr("model").attr("state_dict")();
  record["optimizer_state_dict"] = self.attr("optimizer").attr("state_dict")();
  const py::object scheduler = self.attr("scheduler");
  record["scheduler_state_dict"] = args::to_bool(scheduler)
                                       ? py::object(scheduler.attr("state_dict")())
                                       : py::object(py::none());
  record["scaler_state_dict"] = self.attr("scaler").attr("state_dict")();
  record["best_metric"] = self.attr("best_metric");
  record["training_history"] = self.attr("training_history");
  record["config"] = self.attr("config");
  return record;
}

inline void save_checkpoint(py::object self, py::str filename) {
  const py::object path = join_path(self.attr("checkpoint_dir"), filename);
  const py::dict record = checkpoint_record(self);
  write_file_atomically_with(
      path, [&](const py::object& file) { global("torch").attr("save")(record, file); });
  if (tracking_on(self)) {
    upload_file(path);
  }
}

// ---------------------------------------------------------------------------
// Loading

// The record in the file, read as plain data onto the trainer's device.
inline py::dict read_checkpoint(py::handle self, py::handle path) {
  if (!args::to_bool(path.attr("exists")())) {
    raise(PyExc_FileNotFoundError, "No checkpoint found at " + report::text(path));
  }
  py::object record;
  try {
    record = global("torch").attr("load")(path, py::arg("map_location") = self.attr("device"),
                                          py::arg("weights_only") = true);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) {
      throw;
    }
    py::raise_from(error, PyExc_RuntimeError,
                   ("Failed to load checkpoint file: " + report::text(error.value())).c_str());
    throw py::error_already_set();
  }
  // Anything but a mapping would fail every component one by one; refuse it
  // before any of them changes the trainer.
  if (!PyDict_Check(record.ptr())) {
    const std::string kind = Py_TYPE(record.ptr())->tp_name;
    raise(PyExc_RuntimeError,
          "Failed to load checkpoint file: expected a mapping of checkpoint entries, got " + kind);
  }
  return py::reinterpret_borrow<py::dict>(record);
}

// A copy of the model's state on the host: load_state_dict writes into the
// live tensors, so the state it returns would change along with them.
inline py::dict model_state_snapshot(py::handle model) {
  py::dict snapshot;
  for (auto [name, value] : py::dict(model.attr("state_dict")())) {
    if (THPVariable_Check(value.ptr())) {
      const at::Tensor tensor = THPVariable_Unpack(value.ptr());
      snapshot[name] = tensor.detach().to(at::kCPU, /*non_blocking=*/false, /*copy=*/true);
    } else {
      snapshot[name] = value;
    }
  }
  return snapshot;
}

// target.load_state_dict(state), or, when that fails, `snapshot` loaded back
// before the error propagates.  PyTorch's strict model load copies every
// matching tensor before it reports a missing, unexpected or mis-shaped one,
// and the scheduler and scaler loads set their fields one by one, so a failed
// load would otherwise leave a mixture of old and new state.
inline void load_state_or_restore(py::handle target, py::handle state, py::handle snapshot) {
  try {
    target.attr("load_state_dict")(state);
  } catch (py::error_already_set&) {
    target.attr("load_state_dict")(snapshot);
    throw;
  }
}

inline py::object deep_copy(py::handle value) {
  return py::module_::import("copy").attr("deepcopy")(value);
}

inline void restore_model(py::handle self, py::handle record) {
  const py::object model = self.attr("model");
  const py::object state = record["model_state_dict"];
  load_state_or_restore(model, state, model_state_snapshot(model));
}

inline std::string shape_text(const at::Tensor& tensor) {
  return report::text(py::list(py::cast(tensor.sizes().vec())));
}

// The saved optimizer state against the optimizer's parameters, before any of
// it is loaded.  PyTorch checks the number of groups and of parameters in
// each, but takes per-parameter state of any shape: the state of a model of
// another width would load, and the next step would fail on a size mismatch.
// Each saved tensor that is not a scalar (Adam's `step` is one) must have the
// shape of the parameter it belongs to; parameters pair up in group order,
// as PyTorch pairs them.
inline void check_optimizer_state(py::handle optimizer, py::handle saved) {
  const py::list saved_groups = saved["param_groups"];
  const py::list groups = optimizer.attr("param_groups");
  if (saved_groups.size() != groups.size()) {
    raise(PyExc_ValueError, "the saved optimizer has " + std::to_string(saved_groups.size()) +
                                " parameter groups, this one " + std::to_string(groups.size()));
  }
  py::dict parameter_of;  // saved id -> this optimizer's parameter
  for (size_t g = 0; g < groups.size(); ++g) {
    const py::list saved_ids = saved_groups[g]["params"];
    const py::list parameters = groups[g]["params"];
    if (saved_ids.size() != parameters.size()) {
      raise(PyExc_ValueError, "parameter group " + std::to_string(g) + " holds " +
                                  std::to_string(saved_ids.size()) +
                                  " parameters in the checkpoint and " +
                                  std::to_string(parameters.size()) + " here");
    }
    for (size_t i = 0; i < parameters.size(); ++i) {
      parameter_of[saved_ids[i]] = parameters[i];
    }
  }
  for (auto [id, entry] : py::dict(saved["state"])) {
    if (!parameter_of.contains(id)) {
      continue;
    }
    const at::Tensor parameter = tensor_of(parameter_of[id], "an optimizer parameter");
    for (auto [name, value] : py::dict(py::reinterpret_borrow<py::object>(entry))) {
      if (!is_tensor(value)) {
        continue;
      }
      const at::Tensor state = THPVariable_Unpack(value.ptr());
      if (state.dim() > 0 && !state.sizes().equals(parameter.sizes())) {
        raise(PyExc_ValueError, "the saved state does not fit this model: parameter " +
                                    report::text(id) + " has shape " + shape_text(parameter) +
                                    " here, its saved " + report::text(name) + " has shape " +
                                    shape_text(state));
      }
    }
  }
}

// PyTorch checks nothing else before it changes the optimizer, so no copy
// is needed here.
inline void restore_optimizer(py::handle self, py::handle record) {
  const py::object load = self.attr("optimizer").attr("load_state_dict");
  const py::object state = record["optimizer_state_dict"];
  check_optimizer_state(self.attr("optimizer"), state);
  load(state);
}

inline void restore_scheduler(py::handle self, py::handle record) {
  const py::object scheduler = self.attr("scheduler");
  const py::object state = record["scheduler_state_dict"];
  load_state_or_restore(scheduler, state, deep_copy(scheduler.attr("state_dict")()));
}

inline void restore_scaler(py::handle self, py::handle record) {
  const py::object scaler = self.attr("scaler");
  const py::object state = record["scaler_state_dict"];
  load_state_or_restore(scaler, state, deep_copy(scaler.attr("state_dict")()));
}

// Entries are set in order; those set before a missing one stay set.
inline void restore_training_state(py::handle self, py::handle record) {
  self.attr("current_epoch") = record["epoch"];
  self.attr("best_metric") = record["best_metric"];
  self.attr("training_history") = record["training_history"];
}

// The scheduler is restored only when the record holds a state and the
// trainer has a scheduler to take it.
inline bool scheduler_wanted(py::handle self, py::handle record) {
  return args::to_bool(record.attr("get")("scheduler_state_dict", py::none())) &&
         args::to_bool(self.attr("scheduler"));
}

// The components of a checkpoint, in the order they are restored.
struct Component {
  const char* name;
  const char* warning;
  void (*restore)(py::handle self, py::handle record);
  bool (*wanted)(py::handle self, py::handle record);  // null: always
};

inline constexpr Component kComponents[] = {
    {"model", "Warning: Failed to load model state: ", &restore_model, nullptr},
    {"optimizer", "Warning: Failed to load optimizer state: ", &restore_optimizer, nullptr},
    {"scheduler", "Warning: Failed to load scheduler state: ", &restore_scheduler,
     &scheduler_wanted},
    {"scaler", "Warning: Failed to load scaler state: ", &restore_scaler, nullptr},
    {"training_state", "Warning: Failed to load training state: ", &restore_training_state,
     nullptr},
};

inline std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

inline void load_checkpoint(py::object self, py::str filename) {
  const py::object path = join_path(self.attr("checkpoint_dir"), filename);
  const py::dict record = read_checkpoint(self, path);

  std::vector<std::string> loaded;
  std::vector<std::string> failed;
  for (const Component& component : kComponents) {
    // The test of whether to try a component is not itself guarded.
    if (component.wanted != nullptr && !component.wanted(self, record)) {
      continue;
    }
    try {
      component.restore(self, record);
      loaded.emplace_back(component.name);
    } catch (py::error_already_set& error) {
      // Interrupts and exit requests are not the component's failure.
      if (!error.matches(PyExc_Exception)) {
        throw;
      }
      report::print_line(component.warning + report::text(error.value()));
      failed.emplace_back(component.name);
    }
  }

  if (loaded.empty()) {
    raise(PyExc_RuntimeError, "Failed to load any checkpoint components");
  }
  const py::object epoch = record.attr("get")("epoch", "unknown");
  report::print_line("Checkpoint loaded from epoch " + report::text(epoch));
  report::print_line("Successfully loaded: " + joined(loaded));
  if (!failed.empty()) {
    report::print_line("Failed to load: " + joined(failed));
  }
}

}  // namespace vornic::trainers::coach_core
