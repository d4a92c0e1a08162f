// The accumulation window of a training pass, and the optimizer step.
//
// Every batch's loss is divided by the accumulation count G (the
// `gradient_accumulation_steps` key of the `training` section) before its
// backward pass; the optimizer steps after every G-th batch and once more
// after the last batch when the pass leaves a partial window, so a pass over
// n batches takes ceil(n / G) steps.  The scheduler factory counts
// floor(n / G) steps per epoch when it turns periods given in epochs into
// steps: the step of a partial window is not in its count.  Both rules are
// meant so; neither is a slip of the other.
//
// G is read afresh, by indexing, at every use and kept a Python value, so
// that the arithmetic and its errors (the KeyError of a missing key, the
// ZeroDivisionError of 0) are the interpreter's own.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "common/config.h"
#include "common/errors.h"
#include "common/pynum.h"
#include "common/python_api.h"
#include "common/report.h"
#include "vornic/trainers/spine/names.h"

namespace vornic::trainers::spine {

namespace py = pybind11;

inline constexpr const char* kAccumulationKey = "gradient_accumulation_steps";

// A reduce-on-plateau scheduler is stepped once per epoch with the validation
// metric; every other kind once per optimizer step.
inline bool is_plateau_scheduler(py::handle scheduler) {
  return py::isinstance(scheduler, names::kLrSchedulers[names::kReduceLROnPlateau]);
}

// One optimizer step in four moves: the scaler steps the optimizer, the
// scheduler steps unless it is a plateau scheduler, the scaler updates its
// scale, and the gradients are cleared.  The scheduler steps whenever the
// scaler was asked to step, whether or not the scaler applied the update.
inline void optimizer_step(py::handle trainer) {
  const py::object optimizer = attr(trainer, names::kOptimizer);
  const py::object scaler = attr(trainer, names::kScaler);
  call_method(scaler, names::kStep, optimizer);
  const py::object scheduler = attr(trainer, names::kScheduler);
  if (!is_plateau_scheduler(scheduler)) {
    call_method(scheduler, names::kStep);
  }
  call_method(scaler, names::kUpdate);
  call_method(optimizer, names::kZeroGrad);
}

class AccumulationWindow {
 public:
  // Refuses, before the first batch, a count that cannot make windows: one
  // that is not a number, not finite (NaN never ends a window, infinity
  // zeroes every loss) or below 1 (0.5 would double every loss and step
  // after each batch).  0 is left to the step test, whose ZeroDivisionError
  // is the documented failure; a missing key is left to the first use.
  explicit AccumulationWindow(py::handle trainer) : trainer_(trainer) {
    const py::object value = configured_count();
    if (!value) {
      return;
    }
    if (!PyNumber_Check(value.ptr())) {
      raise(PyExc_TypeError, std::string(kAccumulationKey) +
                                 " must be a number of batches per optimizer step, got " +
                                 report::repr(value));
    }
    const bool finite = PyLong_Check(value.ptr()) || std::isfinite(PyFloat_AsDouble(value.ptr()));
    if (PyErr_Occurred()) {
      throw py::error_already_set();
    }
    if (!finite || (value < py::int_(1) && value.not_equal(py::int_(0)))) {
      raise(PyExc_ValueError, std::string(kAccumulationKey) +
                                  " must be a finite number of at least 1 batch per optimizer "
                                  "step, got " + report::repr(value));
    }
  }

  // The batch's loss over G, the part of the window's gradient it adds.
  py::object divided(py::handle loss) const { return pynum::true_divide(loss, count()); }

  // After the batch at `index`: the optimizer step that ends a window.
  void after_batch(int64_t index) const {
    if (pynum::remainder(py::int_(index + 1), count()).equal(py::int_(0))) {
      optimizer_step(trainer_);
    }
  }

  // After a pass over `batches` batches: the step of a partial last window.
  void after_pass(py::handle batches) const {
    if (!pynum::remainder(batches, count()).equal(py::int_(0))) {
      optimizer_step(trainer_);
    }
  }

  // "k/G": the place of the batch at `index` in its window.
  py::str position(int64_t index) const {
    const py::object count = this->count();
    const py::object place = pynum::remainder(py::int_(index), count) + py::int_(1);
    return py::str(report::text(place) + "/" + report::text(count));
  }

 private:
  py::object count() const { return attr(trainer_, names::kConfig)["training"][kAccumulationKey]; }

  // The configured count, or null when the section or the key is missing.
  py::object configured_count() const {
    const py::object training = config::find(attr(trainer_, names::kConfig), "training");
    return training ? config::find(training, kAccumulationKey) : py::object();
  }

  py::handle trainer_;  // borrowed: the pass that owns the window holds the trainer
};

}  // namespace vornic::trainers::spine
