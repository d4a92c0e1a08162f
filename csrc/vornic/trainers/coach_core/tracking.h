// The tracking run of a trainer: start or resume, metrics, images, file
// uploads and finish, through the wandb client.
//
// The client keeps the run that `init` returned as its current run, so the
// logging and upload calls go to the module-level functions; the trainer
// only keeps the handle to know that a run was started.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "common/args.h"
#include "common/config.h"
#include "common/python_api.h"
#include "vornic/trainers/coach_core/core_support.h"

namespace vornic::trainers::coach_core {

namespace py = pybind11;

inline py::object tracking_client() { return global("wandb"); }

// Whether `run_id` names an earlier run to resume: set, and not the word
// "none" in any case, as a YAML file may spell a missing id.  An all-digit id
// reads from YAML as an integer, so the id is judged, and handed to the
// client, in its text form.
inline bool names_earlier_run(py::handle run_id) {
  if (!args::to_bool(run_id)) {
    return false;
  }
  return py::str(run_id).attr("lower")().cast<std::string>() != "none";
}

// Starts the trainer's tracking run, or resumes the one `wandb_run_id` names,
// and keeps its handle as `wandb_run`.
inline void start_tracking_run(py::handle self, py::handle run_name) {
  const py::object config = self.attr("config");
  const py::object training = config::require(config, "training");
  const py::object run_id = config::get(training, "wandb_run_id", py::none());
  const py::object project = config::get(training, "wandb_project", py::str("default-project"));
  const py::object init = tracking_client().attr("init");
  if (names_earlier_run(run_id)) {
    self.attr("wandb_run") = init(py::arg("project") = project, py::arg("id") = py::str(run_id),
                                  py::arg("resume") = "must", py::arg("config") = config);
  } else {
    self.attr("wandb_run") =
        init(py::arg("project") = project, py::arg("config") = config, py::arg("name") = run_name);
  }
}

// Finishes the tracking run, if tracking is on and a run was started.
inline void cleanup(py::object self) {
  if (!tracking_on(self)) {
    return;
  }
  const py::object run = find_attribute(self, "wandb_run");
  if (run && args::to_bool(run)) {
    tracking_client().attr("finish")();
  }
}

// Sends one set of values to the current run at `step`.
inline void log_to_run(const py::dict& values, const py::int_& step) {
  tracking_client().attr("log")(values, py::arg("step") = step);
}

// Hands a written file to the current run for upload.
inline void upload_file(py::handle path) { tracking_client().attr("save")(py::str(path)); }

// An image file as the client's image value.
inline py::object tracking_image(py::handle path) { return tracking_client().attr("Image")(path); }

}  // namespace vornic::trainers::coach_core
