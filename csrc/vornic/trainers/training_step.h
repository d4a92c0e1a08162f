// The optimizer-step rules that the training epochs of both trainers share.
//
// A training epoch divides every batch's loss by the accumulation count G (the
// `gradient_accumulation_steps` key of the `training` section), steps the
// optimizer after every G-th batch and once more after the last batch when
// the number of batches is not a multiple of G.  G is read afresh, by
// indexing, at every use, and kept a Python value, so that the arithmetic and
// its errors (a ZeroDivisionError for G = 0) are the interpreter's own.
//
// Compiled into textmodel_coach and recog_coach alike: the modules never link
// one another, so what they share at build time is a private header.
#pragma once

#include <cstdint>
#include <string>

#include <ATen/ATen.h>

#include "common/errors.h"
#include "common/pynum.h"
#include "common/python_api.h"
#include "common/report.h"

namespace vornic::trainers {

namespace py = pybind11;

namespace step_names {
inline const Name kConfig{"config"};
inline const Name kOptimizer{"optimizer"};
inline const Name kScheduler{"scheduler"};
inline const Name kScaler{"scaler"};
inline const Name kStep{"step"};
inline const Name kUpdate{"update"};
inline const Name kZeroGrad{"zero_grad"};
inline const Name kEmptyCache{"empty_cache"};
inline const Name kReduceLROnPlateau{"ReduceLROnPlateau"};
inline const Name kTqdm{"tqdm"};
inline const Name kTotal{"total"};
inline const Name kDynamicNcols{"dynamic_ncols"};
inline const Name kLeave{"leave"};
inline const Name kPosition{"position"};
inline const Name kDesc{"desc"};
inline const ModuleRef kLrSchedulers{"torch.optim.lr_scheduler"};
inline const ModuleRef kTorchCuda{"torch.cuda"};
inline const ModuleRef kTqdmModule{"tqdm"};
inline const Keywords kBarKeywords{kTotal, kDynamicNcols, kLeave, kPosition, kDesc};
}  // namespace step_names

inline constexpr const char* kAccumulationKey = "gradient_accumulation_steps";

// config["training"]["gradient_accumulation_steps"], read now.
inline py::object accumulation_count(py::handle trainer) {
  return attr(trainer, step_names::kConfig)["training"][kAccumulationKey];
}

namespace detail {

// The configured count, or null when the section or the key is missing: that
// is left to the first use, where indexing raises its KeyError.
inline py::object configured_accumulation(py::handle trainer) {
  const py::object config = attr(trainer, step_names::kConfig);
  PyObject* training = PyObject_GetItem(config.ptr(), py::str("training").ptr());
  if (training == nullptr) {
    PyErr_Clear();
    return py::object();
  }
  const auto section = py::reinterpret_steal<py::object>(training);
  PyObject* count = PyObject_GetItem(section.ptr(), py::str(kAccumulationKey).ptr());
  if (count == nullptr) {
    PyErr_Clear();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(count);
}

[[noreturn]] inline void refuse_accumulation(py::handle count) {
  raise(PyExc_ValueError, std::string(kAccumulationKey) +
                              " must be a positive number of batches per optimizer step, got " +
                              report::text(count));
}

}  // namespace detail

// A negative count would divide every loss by a negative number and train
// uphill without a word; it is refused before the first batch.  A missing key
// is left to the first use, where indexing raises its KeyError, and 0 to the
// step test, where the interpreter raises its ZeroDivisionError.
inline void refuse_negative_accumulation(py::handle trainer) {
  const py::object value = detail::configured_accumulation(trainer);
  if (value && value < py::int_(0)) {
    detail::refuse_accumulation(value);
  }
}

// As refuse_negative_accumulation, and a count strictly between 0 and 1 too:
// 0.5 would double every loss and step after every batch, not accumulate.
// Only numbers are tested; any other value fails where it is first used, with
// the interpreter's own error.  0 is still left to the step test.
inline void refuse_accumulation_below_one(py::handle trainer) {
  const py::object value = detail::configured_accumulation(trainer);
  if (!value || !(PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))) {
    return;
  }
  if (value < py::int_(1) && value.not_equal(py::int_(0))) {
    detail::refuse_accumulation(value);
  }
}

// (index + 1) % count == 0: the batch at `index` ends an accumulation window.
inline bool ends_window(int64_t index, py::handle count) {
  return pynum::remainder(py::int_(index + 1), count).equal(py::int_(0));
}

// The pass of `batches` batches leaves a partial window that needs a step.
inline bool leaves_partial_window(py::handle batches, py::handle count) {
  return !pynum::remainder(batches, count).equal(py::int_(0));
}

// "k/G": the batch's place in its window, for the progress bar.
inline std::string window_position(int64_t index, py::handle count) {
  const py::object place = pynum::remainder(py::int_(index), count) + py::int_(1);
  return report::text(place) + "/" + report::text(count);
}

// A reduce-on-plateau scheduler is stepped once per epoch with the validation
// metric; every other kind once per optimizer step.
inline bool is_plateau_scheduler(py::handle scheduler) {
  return py::isinstance(scheduler, step_names::kLrSchedulers[step_names::kReduceLROnPlateau]);
}

// One optimizer step in four moves: the scaler steps the optimizer, the
// scheduler steps unless it is a plateau scheduler (stepped per epoch with
// the validation metric instead), the scaler updates its scale, and the
// gradients are cleared.  The scheduler steps whenever the scaler was asked
// to step, whether or not the scaler applied the update.
inline void optimizer_step(py::handle trainer) {
  const py::object optimizer = attr(trainer, step_names::kOptimizer);
  const py::object scaler = attr(trainer, step_names::kScaler);
  call_method(scaler, step_names::kStep, optimizer);
  const py::object scheduler = attr(trainer, step_names::kScheduler);
  if (!is_plateau_scheduler(scheduler)) {
    call_method(scheduler, step_names::kStep);
  }
  call_method(scaler, step_names::kUpdate);
  call_method(optimizer, step_names::kZeroGrad);
}

// exp(value) taken on a scalar tensor of the default floating type and read
// back: perplexities carry single-precision rounding (exp(2.0) reads
// 7.389056205749512) and overflow to infinity above about 88.72.
inline double perplexity_of(double cross_entropy) {
  const auto options = at::TensorOptions().dtype(c10::get_default_dtype_as_scalartype());
  return at::scalar_tensor(cross_entropy, options).exp().item<double>();
}

// The progress bar of one pass over a loader of `total` batches.
inline py::object progress_bar(py::handle total, const char* description) {
  return call(step_names::kTqdmModule[step_names::kTqdm], step_names::kBarKeywords, total,
              py::bool_(true), py::bool_(false), py::int_(0), py::str(description));
}

// Returns the cached blocks of the GPU allocator after a batch was released.
inline void empty_device_cache() {
  call(step_names::kTorchCuda[step_names::kEmptyCache]);
}

}  // namespace vornic::trainers
