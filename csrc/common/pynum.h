// Arithmetic on Python numbers with the interpreter's own rules.
//
// Configuration values keep their Python type through a computation (an int
// stays an int, a float follows float rules) and fail with the interpreter's
// errors, e.g. ZeroDivisionError or a TypeError for a non-number.  pybind11
// already offers +, - and * on objects; these are the operators it lacks.
#pragma once

#include <pybind11/pybind11.h>

namespace vornic::pynum {

namespace py = pybind11;

namespace detail {

inline py::object checked(PyObject* result) {
  if (result == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace detail

// a / b
inline py::object true_divide(py::handle a, py::handle b) {
  return detail::checked(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

// a ** b
inline py::object power(py::handle a, py::handle b) {
  return detail::checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}

// a // b
inline py::object floor_divide(py::handle a, py::handle b) {
  return detail::checked(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}

// a % b
inline py::object remainder(py::handle a, py::handle b) {
  return detail::checked(PyNumber_Remainder(a.ptr(), b.ptr()));
}

}  // namespace vornic::pynum
