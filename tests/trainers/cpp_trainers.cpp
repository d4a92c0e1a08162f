// Trainers built from C++ on BaseTrainer, the way the trainer modules build
// theirs, for test_coach_core.py: `CompleteTrainer` implements the four
// abstract methods, `PartialTrainer` leaves `evaluate` out.
#include <pybind11/pybind11.h>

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

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  vornic::PyClass complete(m, "CompleteTrainer", base_trainer());
  complete
      .def("_train_epoch",
           [](py::object, py::object) { return py::make_tuple(metrics(1.0), py::dict()); },
           py::arg("dataloader"))
      .def("_validate_epoch", [](py::object, py::object) { return metrics(2.0); },
           py::arg("dataloader"))
      .def("train", [](py::object, py::object, py::object) { return "trained"; },
           py::arg("train_dataloader"), py::arg("val_dataloader"))
      .def("evaluate", [](py::object, py::object) { return metrics(3.0); },
           py::arg("dataloader"));
  seal(complete);

  vornic::PyClass partial(m, "PartialTrainer", base_trainer());
  partial
      .def("_train_epoch",
           [](py::object, py::object) { return py::make_tuple(metrics(1.0), py::dict()); },
           py::arg("dataloader"))
      .def("_validate_epoch", [](py::object, py::object) { return metrics(2.0); },
           py::arg("dataloader"))
      .def("train", [](py::object, py::object, py::object) { return "trained"; },
           py::arg("train_dataloader"), py::arg("val_dataloader"));
  seal(partial);
}
