// The loop of `evaluate` over its decoding settings, shared by both trainers.
//
// Each setting runs under its own guard: an exception of the interpreter's
// Exception family costs that setting only, is printed as one line, and the
// next setting runs.  Anything else (a KeyboardInterrupt, SystemExit) ends the
// evaluation.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "common/report.h"
#include "common/unpack.h"

namespace vornic::trainers::spine {

namespace py = pybind11;

// How a trainer words a failed setting: prefix + name + infix + message.
struct FailureWording {
  const char* prefix;
  const char* infix;
};

struct SettingFailure {
  std::string name;
  std::string message;
};

// Calls run(name, setting) for every entry of `settings.items()`, in order;
// returns the settings that failed.
template <typename Run>
std::vector<SettingFailure> for_each_setting(py::handle settings, const FailureWording& wording,
                                             Run&& run) {
  std::vector<SettingFailure> failures;
  for (const py::handle entry : settings.attr("items")()) {
    const auto [name, setting] = unpack<2>(entry);
    try {
      run(name, setting);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) {
        throw;
      }
      SettingFailure failure{report::text(name), report::text(error.value())};
      report::print_line(wording.prefix + failure.name + wording.infix + failure.message);
      failures.push_back(std::move(failure));
    }
  }
  return failures;
}

}  // namespace vornic::trainers::spine
