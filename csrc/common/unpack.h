// Unpacking a Python result into a fixed number of values, as `a, b = result`.
//
// Sub-modules are called through their module call, so a forward hook may hand
// back something other than the pair we expect; the caller then gets exactly
// the error the interpreter's own unpacking would raise.
#pragma once

#include <array>
#include <cstddef>

#include <pybind11/pybind11.h>

namespace vornic {

namespace py = pybind11;

template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
  std::array<py::object, N> values;
  // An exact tuple of the right size, what a forward pass returns, needs no
  // iterator; the interpreter's own unpacking takes the same shortcut.
  if (PyTuple_CheckExact(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == N) {
    for (std::size_t i = 0; i < N; ++i) {
      values[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), i));
    }
    return values;
  }
  PyObject* iterator = PyObject_GetIter(value.ptr());
  if (iterator == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
        !PySequence_Check(value.ptr())) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(value.ptr())->tp_name);
    }
    throw py::error_already_set();
  }
  const auto owned_iterator = py::reinterpret_steal<py::object>(iterator);
  for (std::size_t i = 0; i < N; ++i) {
    PyObject* item = PyIter_Next(iterator);
    if (item == nullptr) {
      if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", N,
                     i);
      }
      throw py::error_already_set();
    }
    values[i] = py::reinterpret_steal<py::object>(item);
  }
  if (PyObject* extra = PyIter_Next(iterator)) {
    Py_DECREF(extra);
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
  }
  if (PyErr_Occurred()) {
    throw py::error_already_set();
  }
  return values;
}

}  // namespace vornic
