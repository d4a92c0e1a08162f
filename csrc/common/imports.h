// Module-level imports made while a module initialises.
#pragma once

#include <initializer_list>

#include <pybind11/pybind11.h>

namespace vornic {

namespace py = pybind11;

// Binds `names` of module `source` in `target`, as `from source import names`
// does: later lookups through `target` see them like its own globals.
inline void import_from(py::module_& target, const char* source,
                        std::initializer_list<const char*> names) {
  const py::module_ imported = py::module_::import(source);
  for (const char* name : names) {
    target.attr(name) = imported.attr(name);
  }
}

// Imports each of `modules`, so that a missing dependency fails while the
// importing module loads rather than at first use.
inline void import_modules(std::initializer_list<const char*> modules) {
  for (const char* name : modules) {
    py::module_::import(name);
  }
}

}  // namespace vornic
