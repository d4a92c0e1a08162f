// Raising Python exceptions and warnings from C++.
//
// Messages are part of the interface: callers match them exactly, so each one is
// spelled out where it is raised and handed over unchanged.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace vornic {

namespace py = pybind11;

// Raises `type` (a Python exception class such as PyExc_ValueError) with `message`.
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// Raises KeyError for `key`, as indexing a mapping does.
[[noreturn]] inline void raise_key_error(py::handle key) {
  PyErr_SetObject(PyExc_KeyError, key.ptr());
  throw py::error_already_set();
}

// Issues a warning through the interpreter's warnings machinery; a filter that
// turns it into an error makes this throw.
inline void warn(PyObject* category, const std::string& message, int stack_level = 1) {
  if (PyErr_WarnEx(category, message.c_str(), stack_level) != 0) {
    throw py::error_already_set();
  }
}

}  // namespace vornic
