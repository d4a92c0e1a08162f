// What the parts of vornic.trainers.textmodel_coach share: the module's own
// globals, and the names its per-batch and per-step calls look up, interned
// once (those of both trainers are the spine's).  Names used once per epoch
// or per run are written plainly.
#pragma once

#include "common/python_api.h"
#include "vornic/trainers/spine/names.h"

namespace vornic::trainers::textmodel_coach {

namespace py = pybind11;

inline constexpr const char* kModuleName = "vornic.trainers.textmodel_coach";

// A global of the module (BaseTrainer, SequenceGenerator, ...), looked up at
// each use as a Python module's code would, so patching it is seen.
inline py::object global(const char* name) { return py::module_::import(kModuleName).attr(name); }

namespace names {
using namespace spine::names;
inline const Name kTargetLengths{"target_lengths"};
}  // namespace names

}  // namespace vornic::trainers::textmodel_coach
