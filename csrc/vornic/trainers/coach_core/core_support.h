// Helpers shared by the parts of vornic.trainers.coach_core.
//
// The libraries a trainer uses at run time (wandb, torch, pyplot, seaborn,
// summary, ...) are globals of vornic.trainers.coach_core, bound while the
// module initialises, and looked up there on every call as a Python module
// would: patching `coach_core.wandb` reaches every trainer.  Trainer state is
// always read through attributes of `self`, so subclasses written in Python
// or C++ can replace any of it.
#pragma once

#include <pybind11/pybind11.h>

#include "common/args.h"

namespace vornic::trainers::coach_core {

namespace py = pybind11;

inline constexpr const char* kModuleName = "vornic.trainers.coach_core";

// A global name of vornic.trainers.coach_core.
inline py::object global(const char* name) { return py::module_::import(kModuleName).attr(name); }

// `base / part`, pathlib's joining.
inline py::object join_path(py::handle base, py::handle part) {
  PyObject* joined = PyNumber_TrueDivide(base.ptr(), part.ptr());
  if (joined == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(joined);
}

inline py::object join_path(py::handle base, const char* part) {
  return join_path(base, py::str(part));
}

// The trainer's tracking switch, for its truth value.
inline bool tracking_on(py::handle self) { return args::to_bool(self.attr("use_wandb")); }

}  // namespace vornic::trainers::coach_core
