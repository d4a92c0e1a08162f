// The progress bar of one pass of a trainer over a loader.
//
// tqdm.tqdm(total=len(loader), dynamic_ncols=True, leave=False, position=0,
// desc=...), looked up in the tqdm module at every pass, so a replaced
// `tqdm.tqdm` is the one used.  The bar is closed when it leaves scope, also
// when the pass fails, so a failed pass leaves no half-drawn bar behind.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "common/python_api.h"
#include "common/report.h"
#include "vornic/trainers/spine/names.h"

namespace vornic::trainers::spine {

namespace py = pybind11;

// A running value as the bars show it.
inline py::str four_decimals(double value) { return py::str(report::format(value, ".4f")); }

class ProgressBar {
 public:
  ProgressBar(py::handle loader, const std::string& description)
      : bar_(py::module_::import("tqdm").attr("tqdm")(
            py::arg("total") = py::len(loader), py::arg("dynamic_ncols") = true,
            py::arg("leave") = false, py::arg("position") = 0, py::arg("desc") = description)) {}
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // On a failed pass: the bar goes, and the exception in flight stays the
  // one the caller sees.
  ~ProgressBar() {
    if (!bar_) {
      return;
    }
    py::error_scope pending;
    try {
      bar_.attr("close")();
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable("closing a progress bar");
    }
  }

  // bar.set_postfix(**dict(zip(keywords, values))).
  template <std::size_t N, typename... Values>
  void set_postfix(const Keywords<N>& keywords, const Values&... values) const {
    call(attr(bar_, names::kSetPostfix), keywords, values...);
  }

  // One batch done.
  void advance() const { call_method(bar_, names::kUpdate); }

  // Closes the bar on the normal way out, where an error of close() is the
  // caller's to see.
  void close() {
    const py::object bar = std::move(bar_);
    bar.attr("close")();
  }

 private:
  py::object bar_;
};

}  // namespace vornic::trainers::spine
