// Generated-text files: a JSON value (in practice the result records of one
// validation epoch or evaluation setting) as "text_<suffix>.json" under "text".
//
// The value is serialised before the file is touched, and the file is
// replaced atomically: a value JSON cannot hold, or a failed write, leaves the
// previous file as it was instead of a truncated one.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "common/args.h"
#include "common/atomic_file.h"
#include "vornic/trainers/coach_core/core_support.h"
#include "vornic/trainers/coach_core/tracking.h"

namespace vornic::trainers::coach_core {

namespace py = pybind11;

inline void save_generated_text(py::object self, py::object text, py::str suffix) {
  const py::object text_path = global("os").attr("path").attr("join")(
      self.attr("text_dir"), py::str("text_") + suffix + py::str(".json"));
  // Default settings escape every non-ASCII character, so the text is ASCII.
  const std::string json =
      global("json").attr("dumps")(text, py::arg("indent") = 4).cast<std::string>();
  write_file_atomically(text_path, json);
  if (tracking_on(self)) {
    upload_file(text_path);
  }
}

}  // namespace vornic::trainers::coach_core
