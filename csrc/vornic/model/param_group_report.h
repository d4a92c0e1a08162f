// Console report of parameter groups: values and trainable values per group,
// then the totals.  Reads the groups only, nothing of the model.
#pragma once

#include "common/args.h"
#include "common/python_api.h"
#include "common/report.h"
#include "vornic/model/layer_names.h"

namespace vornic::model::transformers {

namespace py = pybind11;

namespace param_groups {

inline const Name kRequiresGrad{"requires_grad"};

}  // namespace param_groups

// Each group is read by item access: `params` (tensors), `name`, `lr_factor`.
inline void log_param_groups(py::object /*self*/, py::list param_groups) {
  report::print_line("\nParameter groups:");
  py::object total_params = py::int_(0);
  py::object total_trainable = py::int_(0);
  for (py::handle group : param_groups) {
    py::object num_params = py::int_(0);
    py::object trainable = py::int_(0);
    // One pass, so a one-shot iterator such as model.parameters() yields both counts.
    for (py::handle p : py::object(group[py::str("params")])) {
      const py::object count = call_method(p, kNumel);
      num_params = num_params + count;
      if (args::to_bool(attr(p, param_groups::kRequiresGrad))) {
        trainable = trainable + count;
      }
    }
    total_params = total_params + num_params;
    total_trainable = total_trainable + trainable;
    report::print_line("\n" + report::format(group[py::str("name")], "") + ":");
    report::print_line("  Parameters: " + report::format(num_params, ","));
    report::print_line("  Trainable: " + report::format(trainable, ","));
    report::print_line("  LR factor: " + report::format(group[py::str("lr_factor")], ""));
  }
  report::print_line("\nTotal parameters: " + report::format(total_params, ","));
  report::print_line("Total trainable: " + report::format(total_trainable, ","));
}

}  // namespace vornic::model::transformers
