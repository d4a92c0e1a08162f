// Console output.
//
// Everything goes through the interpreter's `print`, so that redirected or
// captured output sees it, in order with what Python code prints.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace vornic::report {

namespace py = pybind11;

// Tree drawing of the console reports.
inline constexpr const char* kBranch = "├── ";
inline constexpr const char* kLastBranch = "└── ";
inline constexpr const char* kPipe = "│   ";
inline constexpr const char* kIndent = "    ";

inline void print_line(const std::string& line) {
  py::module_::import("builtins").attr("print")(py::str(line));
}

// The interpreter's plain text form of a value, as `str()` gives it.
inline std::string text(py::handle value) {
  return py::str(value).cast<std::string>();
}

// The interpreter's repr() of a value.
inline std::string repr(py::handle value) { return py::repr(value).cast<std::string>(); }

// A number formatted as Python's format(value, format_spec) would, e.g. ".4f".
inline std::string format(py::handle value, const char* format_spec) {
  return py::module_::import("builtins")
      .attr("format")(value, format_spec)
      .cast<std::string>();
}

inline std::string format(double value, const char* format_spec) {
  return format(py::float_(value), format_spec);
}

}  // namespace vornic::report
