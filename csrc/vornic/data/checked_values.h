// Numbers the data modules read from their settings and from the tokenizer,
// converted with errors that say which value is wrong.
//
// pybind11's casts report a failure as a RuntimeError "Unable to cast Python
// instance of type ... to C++ type '?'", which names neither the value nor
// where it came from; these conversions raise the interpreter's exception
// types with a message that does.  tensor_values.h does the same for tensors.
#pragma once

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "common/errors.h"
#include "common/report.h"

namespace vornic::data {

namespace py = pybind11;

// The padding value of token batches: the dataset's `pad_token`, a number.
inline double pad_value(py::handle dataset) {
  const py::object pad = dataset.attr("pad_token");
  const double value = PyFloat_AsDouble(pad.ptr());
  if (value == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
      throw py::error_already_set();  // an int too large for a float, say
    }
    PyErr_Clear();
    raise(PyExc_TypeError,
          std::string("pad_token must be a number, got ") + Py_TYPE(pad.ptr())->tp_name);
  }
  return value;
}

// An integer setting (a count or a size) as int64: operator.index() with the
// interpreter's TypeError for a non-integer, and a ValueError naming the
// setting for an integer beyond int64.
inline int64_t integer_setting(py::handle value, const std::string& name) {
  const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) {
    throw py::error_already_set();
  }
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0) {
    raise(PyExc_ValueError, name + " is out of range: " + report::repr(index));
  }
  if (result == -1 && PyErr_Occurred()) {
    throw py::error_already_set();
  }
  return result;
}

}  // namespace vornic::data
