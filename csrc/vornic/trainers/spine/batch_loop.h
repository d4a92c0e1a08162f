// Iteration over a loader, batch by batch, releasing each batch before the
// GPU allocator's cache is emptied.
//
// A range-for over pybind11's iterator would keep the current batch alive
// until the next step; here the caller owns each batch, so the batch and
// whatever was made of it can be gone when the cache is emptied (PyTorch's
// CUDA call, made whatever the device: it does nothing without a GPU).
#pragma once

#include <cstdint>
#include <utility>

#include <pybind11/pybind11.h>

#include "common/python_api.h"
#include "vornic/trainers/spine/names.h"

namespace vornic::trainers::spine {

namespace py = pybind11;

inline void empty_device_cache() { call(names::kTorchCuda[names::kEmptyCache]); }

// The batches of a loader, one at a time.
class BatchIterator {
 public:
  explicit BatchIterator(py::handle loader) : batches_(steal(PyObject_GetIter(loader.ptr()))) {}

  // The next batch, or a null object after the last.
  py::object next() {
    PyObject* batch = PyIter_Next(batches_.ptr());
    if (batch == nullptr && PyErr_Occurred()) {
      throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(batch);
  }

 private:
  py::object batches_;
};

// Calls body(index, batch) for every batch of `loader`, index counted from 0,
// and empties the device cache after each.
template <typename Body>
void for_each_batch(py::handle loader, Body&& body) {
  BatchIterator batches(loader);
  for (int64_t index = 0;; ++index) {
    py::object batch = batches.next();
    if (!batch) {
      return;
    }
    body(index, std::move(batch));
    empty_device_cache();
  }
}

}  // namespace vornic::trainers::spine
