// Heat maps from a pass's attention maps.
//
// An `AttentionMaps` mapping holds one (batch, query, key) tensor per layer
// and kind, keyed "layer<k>_<kind>" in layer order; layers that layer drop
// skipped have no entry.  The heat map of a kind is the first utterance's
// matrix of one chosen key.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace vornic::trainers::spine {

namespace py = pybind11;

enum class KeyChoice { kFirst, kLast };

// `fragment in key`, with the interpreter's errors.
inline bool contains(py::handle key, py::handle fragment) {
  const int found = PySequence_Contains(key.ptr(), fragment.ptr());
  if (found < 0) {
    throw py::error_already_set();
  }
  return found == 1;
}

// Saves, as the heat map `kind` of `epoch`, the first utterance's map of the
// first (or last) key of `attention` that contains `fragment`; an empty
// fragment takes every key, whatever its type.  Nothing is drawn when no key
// matches.
inline void save_attention_map(py::handle self, py::handle attention, const char* fragment,
                               KeyChoice choice, py::handle epoch, const char* kind) {
  py::object chosen;
  const py::str wanted(fragment);
  for (py::handle key : py::list(attention.attr("keys")())) {
    if (*fragment == '\0' || contains(key, wanted)) {
      chosen = py::reinterpret_borrow<py::object>(key);
      if (choice == KeyChoice::kFirst) {
        break;
      }
    }
  }
  if (chosen) {
    self.attr("_save_attention_plot")(attention[chosen][py::int_(0)], epoch, kind);
  }
}

}  // namespace vornic::trainers::spine
