// Console output.
//
// Everything goes through the interpreter's `print`, so that redirected or
// captured output sees it, in order with what Python code prints.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "common/python_api.h"

namespace vornic::report {

namespace py = pybind11;

namespace detail {
inline const Name kPrint{"print"};
inline const Name kFormat{"format"};
}  // namespace detail

// Tree drawing of the console reports.
inline constexpr const char* kBranch = "├── ";
inline constexpr const char* kLastBranch = "└── ";
inline constexpr const char* kPipe = "│   ";
inline constexpr const char* kIndent = "    ";

inline void print_line(const std::string& line) {
  call(kBuiltins[detail::kPrint], py::str(line));
}

// The interpreter's plain text form of a value, as `str()` gives it.
inline std::string text(py::handle value) { return utf8(py::str(value)); }

// The interpreter's repr() of a value.
inline std::string repr(py::handle value) { return utf8(py::repr(value)); }

// A number formatted as Python's format(value, format_spec) would, e.g. ".4f".
inline std::string format(py::handle value, const char* format_spec) {
  return utf8(call(kBuiltins[detail::kFormat], value, py::str(format_spec)));
}

inline std::string format(double value, const char* format_spec) {
  return format(py::float_(value), format_spec);
}

// Prints the rows of a tree report one by one.  A row at `depth` continues
// the branches of the ancestors still open ("│   "), leaves blank the ones
// whose last child has been printed ("    "), and hangs from "├── ", or from
// "└── " when it is the last child of its parent:
//   Tree tree;
//   tree.row(0, "Warmup Settings:");
//   tree.row(1, "Duration: 2 epochs");
//   tree.row(1, "End Factor: 1.0", kLast);
//   tree.row(0, "Type: COSINE", kLast);
class Tree {
 public:
  static constexpr bool kLast = true;

  // The row's text with its prefix, without printing it.
  std::string line(std::size_t depth, const std::string& text, bool last = false) {
    closed_.resize(depth + 1, false);
    std::string line;
    for (std::size_t level = 0; level < depth; ++level) {
      line += closed_[level] ? kIndent : kPipe;
    }
    closed_[depth] = last;
    return line + (last ? kLastBranch : kBranch) + text;
  }

  void row(std::size_t depth, const std::string& text, bool last = false) {
    print_line(line(depth, text, last));
  }

 private:
  std::vector<bool> closed_;  // per level: has its last row been printed
};

}  // namespace vornic::report
