// The metric report of one epoch: a training-history entry, the values sent
// to the tracking run, and a tree on the console.
//
// The history entry and the tracking values keep the caller's order of
// splits and metrics; the console tree sorts both, so reports of different
// epochs line up.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "common/args.h"
#include "common/report.h"
#include "vornic/trainers/coach_core/core_support.h"
#include "vornic/trainers/coach_core/tracking.h"

namespace vornic::trainers::coach_core {

namespace py = pybind11;

// The learning rate of the optimizer's first parameter group.
inline py::object current_learning_rate(py::handle self) {
  return self.attr("optimizer").attr("param_groups")[py::int_(0)]["lr"];
}

inline py::list sorted_keys(py::handle mapping) {
  return py::module_::import("builtins").attr("sorted")(mapping);
}

inline void log_metrics(py::object self, py::dict metrics, py::int_ step) {
  py::dict entry;
  entry["epoch"] = step;
  for (auto [split, split_metrics] : metrics) {
    entry[split] = split_metrics;
  }
  const py::object learning_rate = current_learning_rate(self);
  entry["lr"] = learning_rate;
  self.attr("training_history").attr("append")(entry);

  if (tracking_on(self)) {
    py::dict values;
    for (auto [split, split_metrics] : metrics) {
      for (py::handle item : split_metrics.attr("items")()) {
        values[py::str(report::text(split) + "/" + report::text(item[py::int_(0)]))] =
            item[py::int_(1)];
      }
    }
    values["learning_rate"] = learning_rate;
    log_to_run(values, step);
  }

  // The last split hangs from "└── " although TRAINING follows at the same
  // level: that is the report's fixed layout.
  report::print_line("\n📊 Metrics (Epoch " + report::text(step) + "):");
  report::Tree tree;
  const py::list splits = sorted_keys(metrics);
  for (size_t i = 0; i < splits.size(); ++i) {
    tree.row(0, report::text(py::str(splits[i]).attr("upper")()) + ":", i + 1 == splits.size());
    const py::object split_metrics = metrics[splits[i]];
    const py::list names = sorted_keys(split_metrics);
    for (size_t j = 0; j < names.size(); ++j) {
      tree.row(1, report::text(names[j]) + ": " + report::format(split_metrics[names[j]], ".4f"),
               j + 1 == names.size());
    }
  }
  tree.row(0, "TRAINING:", report::Tree::kLast);
  tree.row(1, "learning_rate: " + report::format(learning_rate, ".6f"), report::Tree::kLast);
}

}  // namespace vornic::trainers::coach_core
