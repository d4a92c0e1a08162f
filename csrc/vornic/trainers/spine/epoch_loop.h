// The epoch loop of `train`, shared by both trainers.
//
// A call refuses to start without a scheduler and an optimizer, or with a
// negative number of epochs; then it runs `epochs` epochs numbered on from
// `current_epoch`.  Each epoch trains, validates, gathers the records of the
// generated-text file, steps a plateau scheduler on the validation metric,
// reports, draws the heat maps, writes the text file and the last-epoch
// checkpoint, keeps the best-metric checkpoint, and advances
// `current_epoch`.  Every step is a method looked up on the trainer, so
// subclasses in Python or C++ replace any of them.
//
// The best value starts afresh at every call, so each call (each progressive
// stage, or the run after a resume) writes a best-metric checkpoint in its
// first epoch; a checkpoint's `epoch` is the index of the epoch it ends, so a
// resumed run trains that index once more.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include <pybind11/pybind11.h>

#include "common/args.h"
#include "common/errors.h"
#include "common/unpack.h"
#include "vornic/trainers/spine/accumulation.h"

namespace vornic::trainers::spine {

namespace py = pybind11;

inline constexpr const char* kLastCheckpoint = "checkpoint-last-epoch-model.pth";
inline constexpr const char* kBestCheckpoint = "checkpoint-best-metric-model.pth";

// What sets one trainer's epoch loop apart.
struct EpochRules {
  // The validation metric of the plateau step and of the best rule; lower
  // is better.
  const char* metric;
  // The records of the epoch's generated-text file, from the validation
  // loader and the second result of the validation epoch.
  py::object (*records)(py::handle self, py::handle val_loader, py::handle validation);
  // The epoch's heat maps, from the second results of the two epochs.
  void (*draw)(py::handle self, py::handle epoch, py::handle training, py::handle validation);
};

// The refusals of `train` before anything happens: the scheduler first, so a
// trainer with neither reports it, then the optimizer, then `epochs`.
inline void refuse_to_start(py::handle self, int64_t epochs) {
  if (self.attr("scheduler").is_none()) {
    raise(PyExc_ValueError, "Scheduler is not initialized, initialize it first!");
  }
  if (self.attr("optimizer").is_none()) {
    raise(PyExc_ValueError, "Optimizer is not initialized, initialize it first!");
  }
  if (epochs < 0) {
    raise(PyExc_ValueError,
          "epochs must be 0 or more, got " + std::to_string(epochs));
  }
}

// One epoch; `best` is the lowest validation metric of this call so far.
inline void run_epoch(py::handle self, py::handle train_loader, py::handle val_loader,
                      int64_t epoch, const EpochRules& rules, py::object& best) {
  const auto [train_metrics, training] = unpack<2>(self.attr("_train_epoch")(train_loader));
  const auto [val_metrics, validation] = unpack<2>(self.attr("_validate_epoch")(val_loader));
  const py::object records = rules.records(self, val_loader, validation);

  const py::object scheduler = self.attr("scheduler");
  if (is_plateau_scheduler(scheduler)) {
    scheduler.attr("step")(val_metrics[rules.metric]);
  }
  py::dict by_split;
  by_split["train"] = train_metrics;
  by_split["val"] = val_metrics;
  const py::int_ step(epoch);
  self.attr("_log_metrics")(by_split, step);
  rules.draw(self, step, training, validation);
  self.attr("_save_generated_text")(records, "val_epoch_" + std::to_string(epoch));

  self.attr("save_checkpoint")(kLastCheckpoint);
  const py::object value = val_metrics[rules.metric];
  if (value < best) {
    best = value;
    self.attr("best_metric") = value;
    self.attr("save_checkpoint")(kBestCheckpoint);
  }
  self.attr("current_epoch") = py::object(self.attr("current_epoch")) + py::int_(1);
}

// The epochs of one call of `train`, after refuse_to_start and whatever the
// trainer prepares.  The range is fixed at the start, from `current_epoch`
// as it stands; a NaN metric never counts as an improvement.
inline void run_epochs(py::handle self, py::handle train_loader, py::handle val_loader,
                       int64_t epochs, const EpochRules& rules) {
  py::object best = py::float_(std::numeric_limits<double>::infinity());
  const int64_t first = args::to_index(self.attr("current_epoch"), "current_epoch");
  for (int64_t epoch = first; epoch < first + epochs; ++epoch) {
    run_epoch(self, train_loader, val_loader, epoch, rules, best);
  }
}

}  // namespace vornic::trainers::spine
