// Conversion of Python arguments on entry.
//
// Every public parameter declared as an integer, float, truth value, string,
// mapping, list or tuple is checked before the callee looks at any value:
//   - int: an exact int is kept; any other number goes through int(); anything
//     else is a TypeError naming the parameter;
//   - float: float() conversion, whose own TypeError passes through; or,
//     where a module takes numbers only, any number through float() and
//     anything else a TypeError naming the parameter;
//   - bool: the truth value;
//   - str, dict, list, tuple: exactly that built-in type (no subclass, and None
//     only where the parameter is optional).
#pragma once

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

namespace vornic::args {

namespace py = pybind11;

[[noreturn]] inline void raise_type_error(const char* parameter, const char* expected,
                                          py::handle given) {
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               parameter, expected, Py_TYPE(given.ptr())->tp_name);
  throw py::error_already_set();
}

// The integer value of `value` as a Python int.
inline py::int_ to_int(py::handle value, const char* parameter) {
  if (PyLong_CheckExact(value.ptr())) {
    return py::reinterpret_borrow<py::int_>(value);
  }
  if (!PyNumber_Check(value.ptr())) {
    raise_type_error(parameter, "int", value);
  }
  PyObject* converted = PyNumber_Long(value.ptr());
  if (converted == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::int_>(converted);
}

// The value of a Python int as int64; one outside that range raises
// OverflowError naming the parameter, as no C++ integer can hold it.
inline int64_t int64_of(py::handle integer, const char* parameter) {
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
  if (overflow != 0) {
    PyErr_Format(PyExc_OverflowError, "Argument '%s' is out of range: %S does not fit in 64 bits",
                 parameter, integer.ptr());
    throw py::error_already_set();
  }
  if (result == -1 && PyErr_Occurred()) {
    throw py::error_already_set();
  }
  return result;
}

inline int64_t to_int64(py::handle value, const char* parameter) {
  return int64_of(to_int(value, parameter), parameter);
}

// operator.index(value): integers only, the interpreter's TypeError otherwise.
inline int64_t to_index(py::handle value, const char* parameter) {
  PyObject* converted = PyNumber_Index(value.ptr());
  if (converted == nullptr) {
    throw py::error_already_set();
  }
  return int64_of(py::reinterpret_steal<py::int_>(converted), parameter);
}

inline double to_double(py::handle value) {
  PyObject* converted = PyNumber_Float(value.ptr());
  if (converted == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::float_>(converted).cast<double>();
}

// float(value) for a number; anything else (the text "0.5" included) is a
// TypeError naming the parameter.
inline py::float_ to_float(py::handle value, const char* parameter) {
  if (!PyNumber_Check(value.ptr())) {
    raise_type_error(parameter, "float", value);
  }
  return py::float_(to_double(value));
}

inline bool to_bool(py::handle value) {
  const int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) {
    throw py::error_already_set();
  }
  return truth != 0;
}

namespace detail {

template <typename T>
T exact(py::handle value, const char* parameter, PyTypeObject* type, const char* name,
        bool optional) {
  if (Py_TYPE(value.ptr()) != type && !(optional && value.is_none())) {
    raise_type_error(parameter, name, value);
  }
  return py::reinterpret_borrow<T>(value);
}

}  // namespace detail

inline py::str expect_str(py::handle value, const char* parameter, bool optional = false) {
  return detail::exact<py::str>(value, parameter, &PyUnicode_Type, "str", optional);
}

inline py::dict expect_dict(py::handle value, const char* parameter, bool optional = false) {
  return detail::exact<py::dict>(value, parameter, &PyDict_Type, "dict", optional);
}

inline py::list expect_list(py::handle value, const char* parameter, bool optional = false) {
  return detail::exact<py::list>(value, parameter, &PyList_Type, "list", optional);
}

inline py::tuple expect_tuple(py::handle value, const char* parameter, bool optional = false) {
  return detail::exact<py::tuple>(value, parameter, &PyTuple_Type, "tuple", optional);
}

}  // namespace vornic::args
