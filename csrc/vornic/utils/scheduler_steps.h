// Scheduler steps of a training loader, shared by the scheduler factory and
// the schedule plot of vornic.utils.rate_plan.
//
// One scheduler step is one optimizer step, i.e. `gradient_accumulation_steps`
// batches of the loader.  The counts stay Python integers, so any length and
// any accumulation count work with the interpreter's arithmetic and errors
// (ZeroDivisionError for an accumulation count of 0).
#pragma once

#include <string>

#include "common/args.h"
#include "common/errors.h"
#include "common/pynum.h"
#include "common/python_api.h"
#include "common/report.h"

namespace vornic::utils {

namespace py = pybind11;

inline const ModuleRef kLrScheduler{"torch.optim.lr_scheduler"};
inline const Name kReduceLROnPlateau{"ReduceLROnPlateau"};

// Optimizer steps per epoch: whole accumulation windows of the loader.  The
// trainers take one more step after a partial last window (ceil rather than
// floor); periods are counted in whole windows here on purpose, and neither
// count is a slip of the other.
inline py::object steps_per_epoch(py::handle train_loader, const py::int_& accumulation_steps) {
  return pynum::floor_divide(py::int_(py::len(train_loader)), accumulation_steps);
}

// Steps per epoch for a schedule counted in steps.  A loader shorter than one
// accumulation window would give every period 0 steps: the cosine schedules
// would then only fail (or silently drop the warm-up) once training runs.
inline py::object schedule_steps_per_epoch(py::handle train_loader,
                                           const py::int_& accumulation_steps) {
  py::object steps = steps_per_epoch(train_loader, accumulation_steps);
  if (steps.equal(py::int_(0))) {
    raise(PyExc_ValueError,
          "Training loader has " + std::to_string(py::len(train_loader)) +
              " batches, fewer than gradient_accumulation_steps (" +
              report::text(accumulation_steps) + "): an epoch would count 0 scheduler steps");
  }
  return steps;
}

// Whole epochs (a fractional count is cut toward zero) times steps per epoch.
inline py::object count_steps(py::handle epochs, py::handle train_loader,
                              const py::int_& accumulation_steps) {
  return args::to_int(epochs, "epochs") * steps_per_epoch(train_loader, accumulation_steps);
}

}  // namespace vornic::utils
