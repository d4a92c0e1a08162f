// Tensors the datasets read from batch items and from their transforms,
// converted with errors that say which value is wrong (see checked_values.h).
#pragma once

#include <cstddef>
#include <string>

#include <torch/csrc/autograd/python_variable.h>

#include "common/errors.h"

namespace vornic::data {

namespace py = pybind11;

inline bool is_tensor(py::handle value) { return THPVariable_Check(value.ptr()); }

// Entry `position` of batch item `item` as a tensor; anything else is a
// TypeError that says where it sits.
inline at::Tensor item_tensor(py::handle value, std::size_t item, std::size_t position) {
  if (!is_tensor(value)) {
    raise(PyExc_TypeError, "Expected a tensor at position " + std::to_string(position) +
                               " of batch item " + std::to_string(item) + ", got " +
                               Py_TYPE(value.ptr())->tp_name);
  }
  return THPVariable_Unpack(value.ptr());
}

// The result of `transform` (named by `name`), which must be a tensor.
inline at::Tensor transform_result(py::handle value, const char* name) {
  if (!is_tensor(value)) {
    raise(PyExc_TypeError, std::string(name) + " returned " + Py_TYPE(value.ptr())->tp_name +
                               ", expected a tensor");
  }
  return THPVariable_Unpack(value.ptr());
}

}  // namespace vornic::data
