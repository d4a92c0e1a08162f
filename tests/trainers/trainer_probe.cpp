// A small extension module built by the tests of coach_core: trainers built
// from C++ on BaseTrainer the way the trainer modules build theirs.
// `CompleteTrainer` implements the four abstract methods, `PartialTrainer`
// leaves `evaluate` out.
#include "common/class_body.h"
#include "common/module.h"

namespace {

namespace py = pybind11;
using vornic::ClassMember;
using vornic::method;

py::dict metrics(double loss) {
  py::dict values;
  values["loss"] = loss;
  return values;
}

const ClassMember kTrainEpoch =
    method("_train_epoch(self, dataloader)",
           [](py::object, py::object) { return py::make_tuple(metrics(1.0), py::dict()); });
const ClassMember kValidateEpoch = method("_validate_epoch(self, dataloader)",
                                          [](py::object, py::object) { return metrics(2.0); });
const ClassMember kTrain = method("train(self, train_dataloader, val_dataloader)",
                                  [](py::object, py::object, py::object) { return "trained"; });
const ClassMember kEvaluate =
    method("evaluate(self, dataloader)", [](py::object, py::object) { return metrics(3.0); });

}  // namespace

VORNIC_MODULE(trainer_probe, m) {
  const py::object base = py::module_::import("vornic.trainers.coach_core").attr("BaseTrainer");
  vornic::define_class(m, "CompleteTrainer", base, "All four abstract methods.",
                       {kTrainEpoch, kValidateEpoch, kTrain, kEvaluate});
  vornic::define_class(m, "PartialTrainer", base, "Without `evaluate`.",
                       {kTrainEpoch, kValidateEpoch, kTrain});
}
