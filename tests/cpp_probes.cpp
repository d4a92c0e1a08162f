// Test-support extension: C++-side behaviour that Python cannot reach through
// the package's own modules.  Compiled once per checkout by the `cpp_probes`
// fixture of tests/conftest.py.
//
//   - CompleteTrainer / PartialTrainer: trainers built from C++ on BaseTrainer
//     the way the trainer modules build theirs; the first implements the four
//     abstract methods, the second leaves `evaluate` out.
//   - with_value / without_value / throwing: common/context_guard.h around a
//     Python body, returning its result, discarding it, or throwing a C++
//     exception.
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

#include "common/context_guard.h"
#include "common/pyclass.h"

namespace py = pybind11;

namespace {

py::object base_trainer() {
  return py::module_::import("vornic.trainers.coach_core").attr("BaseTrainer");
}

// A class built from C++ receives its methods after ABCMeta computed its
// abstract set, so the set is computed again once they are in place.
void seal(const vornic::PyClass& cls) {
  py::module_::import("abc").attr("update_abstractmethods")(cls.type());
}

py::dict metrics(double loss) {
  py::dict values;
  values["loss"] = loss;
  return values;
}

vornic::PyClass& define_epochs(vornic::PyClass& cls) {
  return cls
      .def(
          "_train_epoch",
          [](py::object, py::object) { return py::make_tuple(metrics(1.0), py::dict()); },
          py::arg("dataloader"))
      .def(
          "_validate_epoch", [](py::object, py::object) { return metrics(2.0); },
          py::arg("dataloader"))
      .def(
          "train", [](py::object, py::object, py::object) { return "trained"; },
          py::arg("train_dataloader"), py::arg("val_dataloader"));
}

void define_trainers(py::module_& m) {
  vornic::PyClass complete(m, "CompleteTrainer", base_trainer());
  define_epochs(complete).def(
      "evaluate", [](py::object, py::object) { return metrics(3.0); }, py::arg("dataloader"));
  seal(complete);

  vornic::PyClass partial(m, "PartialTrainer", base_trainer());
  define_epochs(partial);
  seal(partial);
}

void define_context_probes(py::module_& m) {
  m.def(
      "with_value",
      [](py::object manager, py::object body) {
        return vornic::with_context(manager, [&](const py::object& value) { return body(value); });
      },
      "with manager as value: return body(value)");
  m.def(
      "without_value",
      [](py::object manager, py::object body) {
        vornic::with_context(manager, [&](const py::object& value) { body(value); });
      },
      "with manager as value: body(value)");
  m.def(
      "throwing",
      [](py::object manager, std::string message) {
        vornic::with_context(manager,
                             [&](const py::object&) { throw std::runtime_error(message); });
      },
      "with manager: a C++ std::runtime_error(message)");
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  define_trainers(m);
  define_context_probes(m);
}
