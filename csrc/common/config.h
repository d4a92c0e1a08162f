// Reading configuration sections.
//
// A section is whatever mapping the caller hands over.  Required keys are
// indexed, so a missing one raises KeyError for that key; optional keys go
// through the mapping's own `get` with their default.
#pragma once

#include <pybind11/pybind11.h>

#include "common/args.h"
#include "common/python_api.h"

namespace vornic::config {

namespace py = pybind11;

inline py::object require(py::handle section, const char* key) {
  return section[key];
}

// The same with a key interned once, for keys read on every item or batch.
inline py::object require(py::handle section, const Name& key) {
  return steal(PyObject_GetItem(section.ptr(), key.ptr()));
}

// section[key], or a null object when the section has no such key.
inline py::object find(py::handle section, const char* key) {
  PyObject* value = PyObject_GetItem(section.ptr(), py::str(key).ptr());
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();
  }
  return py::reinterpret_steal<py::object>(value);
}

inline py::object get(py::handle section, const char* key, py::handle fallback) {
  return section.attr("get")(key, fallback);
}

// section.get(key, fallback) for a section that is exactly a dict, with a key
// interned once: no method lookup, for settings read on every batch or call.
inline py::object get(const py::dict& section, const Name& key, py::handle fallback) {
  PyObject* value = PyDict_GetItemWithError(section.ptr(), key.ptr());
  if (value == nullptr && PyErr_Occurred()) {
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value != nullptr ? value : fallback.ptr());
}

// The truth value of the section's `enabled` switch; absent means off.
inline bool enabled(py::handle section) {
  return args::to_bool(get(section, "enabled", py::bool_(false)));
}

}  // namespace vornic::config
