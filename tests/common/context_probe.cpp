// A small extension module built by the tests of common/context_guard.h: a
// `with` block around a Python body, returning its result, discarding it, or
// throwing a C++ exception inside it.
#include <stdexcept>
#include <string>

#include "common/context_guard.h"
#include "common/module.h"
#include "common/native_function.h"

namespace {

namespace py = pybind11;

py::object with_value(py::object manager, py::object body) {
  return vornic::with_context(manager, [&](const py::object& value) { return body(value); });
}

void without_value(py::object manager, py::object body) {
  vornic::with_context(manager, [&](const py::object& value) { body(value); });
}

void throwing(py::object manager, std::string message) {
  vornic::with_context(manager, [&](const py::object&) { throw std::runtime_error(message); });
}

}  // namespace

VORNIC_MODULE(context_probe, m) {
  vornic::def_function(m, "with_value(manager, body)", &with_value,
                       "with manager as value: return body(value)");
  vornic::def_function(m, "without_value(manager, body)", &without_value,
                       "with manager as value: body(value)");
  vornic::def_function(m, "throwing(manager, message: str)", &throwing,
                       "with manager: a C++ std::runtime_error(message)");
}
