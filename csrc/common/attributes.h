// Attribute lookups with the interpreter's semantics.
//
// pybind11's hasattr() and getattr(obj, name, default) swallow every error; the
// built-ins treat only AttributeError as "absent" and let anything else (an
// exception raised inside a property, say) propagate.
#pragma once

#include <pybind11/pybind11.h>

namespace vornic {

namespace py = pybind11;

// The attribute `name` of `object`, or an empty (null) object when it has none.
inline py::object find_attribute(py::handle object, const char* name) {
  PyObject* value = PyObject_GetAttrString(object.ptr(), name);
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();
  }
  return py::reinterpret_steal<py::object>(value);
}

// hasattr(object, name).
inline bool has_attribute(py::handle object, const char* name) {
  return static_cast<bool>(find_attribute(object, name));
}

}  // namespace vornic
