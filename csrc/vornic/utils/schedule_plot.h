// The schedule plot of vornic.utils.rate_plan: a dry run of a scheduler on its
// own optimizer, both put back as found, and the recorded rates drawn.
//
// The dry run steps the very optimizer and scheduler the caller trains with,
// so their states are deep-copied first and loaded back after; the parameters
// stay untouched because their gradients are set aside while the optimizer
// steps.  Two roads: a plateau scheduler is stepped once per epoch with a
// simulated metric, any other once per optimizer step.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/args.h"
#include "common/pynum.h"
#include "common/python_api.h"
#include "common/report.h"
#include "vornic/utils/scheduler_steps.h"

namespace vornic::utils::schedule_plot {

namespace py = pybind11;

inline const ModuleRef kPyplot{"matplotlib.pyplot"};
inline const ModuleRef kNumpy{"numpy"};
inline const ModuleRef kCopy{"copy"};
inline const Name kDeepcopy{"deepcopy"};
inline const Name kLinspace{"linspace"};
inline const Name kOptimizer{"optimizer"};
inline const Name kParamGroups{"param_groups"};
inline const Name kParams{"params"};
inline const Name kGrad{"grad"};
inline const Name kLr{"lr"};
inline const Name kStep{"step"};
inline const Name kPatience{"patience"};
inline const Name kStateDict{"state_dict"};
inline const Name kLoadStateDict{"load_state_dict"};
inline const Name kAttributes{"__dict__"};
// pyplot
inline const Name kFigure{"figure"};
inline const Name kPlot{"plot"};
inline const Name kXlabel{"xlabel"};
inline const Name kYlabel{"ylabel"};
inline const Name kTitle{"title"};
inline const Name kGrid{"grid"};
inline const Name kLegend{"legend"};
inline const Name kYscale{"yscale"};
inline const Name kGca{"gca"};
inline const Name kTwiny{"twiny"};
inline const Name kSetXlim{"set_xlim"};
inline const Name kSetXlabel{"set_xlabel"};
inline const Name kTightLayout{"tight_layout"};
inline const Name kShow{"show"};
inline const Name kFigsize{"figsize"};
inline const Name kLabel{"label"};
inline const Name kColor{"color"};
inline const Name kLinestyle{"linestyle"};
inline const Name kLinewidth{"linewidth"};
inline const Name kFontsize{"fontsize"};
inline const Name kPad{"pad"};
inline const Name kAlpha{"alpha"};
inline const Name kBboxToAnchor{"bbox_to_anchor"};
inline const Name kLoc{"loc"};

inline const Keywords kFigureKeywords{kFigsize};
inline const Keywords kLineKeywords{kLabel, kColor, kLinestyle, kLinewidth};
inline const Keywords kFontKeywords{kFontsize};
inline const Keywords kTitleKeywords{kFontsize, kPad};
inline const Keywords kGridKeywords{kAlpha};
inline const Keywords kLegendKeywords{kBboxToAnchor, kLoc};

struct LineStyle {
  const char* color;
  const char* linestyle;
};

// Cycled by group number.
constexpr std::array<LineStyle, 5> kLineStyles{{
    {"#1f77b4", "-"},
    {"#ff7f0e", "--"},
    {"#2ca02c", "-."},
    {"#d62728", ":"},
    {"#9467bd", "-"},
}};

// Sets aside the gradients of the optimizer's parameters for the dry run:
// every torch optimizer skips a parameter without a gradient, so stepping it
// then moves no parameter and builds no per-parameter state.  The gradients
// go back when the guard leaves scope, also when the dry run fails.
class GradientStash {
 public:
  explicit GradientStash(py::handle optimizer) {
    for (py::handle group : attr(optimizer, kParamGroups)) {
      for (py::handle parameter : group[py::handle(kParams.ptr())]) {
        parameters_.append(parameter);
        gradients_.append(attr(parameter, kGrad));
        set_attr(parameter, kGrad, py::none());
      }
    }
  }

  GradientStash(const GradientStash&) = delete;
  GradientStash& operator=(const GradientStash&) = delete;

  ~GradientStash() {
    // Keep a pending Python error (the dry run's failure) intact while restoring.
    py::error_scope pending;
    try {
      for (size_t i = 0; i < parameters_.size(); ++i) {
        set_attr(parameters_[i], kGrad, gradients_[i]);
      }
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable("restoring gradients after the schedule dry run");
    }
  }

 private:
  py::list parameters_;
  py::list gradients_;
};

// Appends the rate now in force in each recorded group, `repeats` times, to
// that group's record.
inline void record_rates(py::handle param_groups, std::vector<py::list>& records,
                         size_t repeats) {
  for (size_t i = 0; i < records.size(); ++i) {
    const py::object group = steal(PySequence_GetItem(param_groups.ptr(), i));
    const py::object rate = group[py::handle(kLr.ptr())];
    for (size_t r = 0; r < repeats; ++r) {
      records[i].append(rate);
    }
  }
}

// The number of records of a dry run: `total`, num_epochs times the records
// of one epoch, or none when that is negative.  No dry run could make more
// records than 64 bits count, so such a count is refused before it starts.
inline int64_t record_count(const py::object& total, int64_t num_epochs, const char* unit) {
  if (total <= py::int_(0)) {
    return 0;
  }
  int overflow = 0;
  const long long count = PyLong_AsLongLongAndOverflow(total.ptr(), &overflow);
  if (overflow != 0) {
    PyErr_Format(PyExc_OverflowError,
                 "Argument 'num_epochs' is out of range: %lld epochs make %S %s, which does "
                 "not fit in 64 bits",
                 static_cast<long long>(num_epochs), total.ptr(), unit);
    throw py::error_already_set();
  }
  if (count == -1 && PyErr_Occurred()) {
    throw py::error_already_set();
  }
  return count;
}

// A plateau scheduler is stepped once per epoch with a simulated metric that
// improves every `patience` + 1 epochs; each epoch records one rate per batch.
// Returns the number of records per group.
inline int64_t dry_run_plateau(py::handle scheduler, py::handle param_groups, int64_t num_epochs,
                               size_t batches, std::vector<py::list>& records) {
  const int64_t count =
      record_count(py::int_(num_epochs) * py::int_(batches), num_epochs, "batches");
  for (int64_t epoch = 0; epoch < num_epochs; ++epoch) {
    record_rates(param_groups, records, batches);
    const py::object cycle = attr(scheduler, kPatience) + py::int_(1);
    const bool improves = pynum::remainder(py::int_(epoch), cycle).equal(py::int_(0));
    call_method(scheduler, kStep, py::float_(improves ? 0.0 : 1.0));
  }
  return count;
}

// Every other scheduler is stepped once per optimizer step, `total_steps`
// times; each record is the rate in force for that step, read before it.
// Returns the number of records per group.
inline int64_t dry_run_steps(py::handle scheduler, py::handle optimizer, py::handle param_groups,
                             const py::object& total_steps, int64_t num_epochs,
                             std::vector<py::list>& records) {
  const int64_t steps = record_count(total_steps, num_epochs, "steps");
  const GradientStash stash(optimizer);
  for (int64_t step = 0; step < steps; ++step) {
    record_rates(param_groups, records, 1);
    call_method(optimizer, kStep);
    call_method(scheduler, kStep);
  }
  return steps;
}

inline void draw_schedule(const std::vector<py::list>& records, py::handle positions,
                          int64_t num_positions) {
  const py::int_ font_size(12);
  call(kPyplot[kFigure], kFigureKeywords, py::make_tuple(12, 4));
  for (size_t i = 0; i < records.size(); ++i) {
    const LineStyle& style = kLineStyles[i % kLineStyles.size()];
    call(kPyplot[kPlot], kLineKeywords, positions, records[i],
         py::str("Group " + std::to_string(i)), py::str(style.color), py::str(style.linestyle),
         py::int_(2));
  }
  call(kPyplot[kXlabel], kFontKeywords, py::str("Epoch"), font_size);
  call(kPyplot[kYlabel], kFontKeywords, py::str("Learning Rate"), font_size);
  call(kPyplot[kTitle], kTitleKeywords, py::str("Learning Rate Schedule"), py::int_(14),
       py::int_(20));
  call(kPyplot[kGrid], kGridKeywords, py::bool_(true), py::float_(0.3));
  call(kPyplot[kLegend], kLegendKeywords, py::make_tuple(1.05, 1), py::str("upper left"));
  call(kPyplot[kYscale], py::str("log"));
  const py::object steps_axis = call_method(call(kPyplot[kGca]), kTwiny);
  call_method(steps_axis, kSetXlim, py::int_(0), py::int_(num_positions));
  call(attr(steps_axis, kSetXlabel), kFontKeywords, py::str("Steps"), font_size);
  call(kPyplot[kTightLayout]);
  call(kPyplot[kShow]);
}

// A plateau scheduler has no complete state_dict of its own: its attributes,
// all but the optimizer it drives.
inline py::dict plateau_attributes(py::handle scheduler) {
  py::dict attributes;
  for (auto item : py::dict(attr(scheduler, kAttributes))) {
    if (!item.first.equal(py::handle(kOptimizer.ptr()))) {
      attributes[item.first] = item.second;
    }
  }
  return attributes;
}

inline void plot_lr_schedule(py::object scheduler, int64_t num_epochs, py::object train_loader,
                             const py::int_& gradient_accumulation_steps,
                             const py::int_& max_groups) {
  const py::object deepcopy = kCopy[kDeepcopy];
  const bool plateau = py::isinstance(scheduler, kLrScheduler[kReduceLROnPlateau]);
  const py::object optimizer = attr(scheduler, kOptimizer);
  const py::object saved_scheduler = call(
      deepcopy, plateau ? py::object(plateau_attributes(scheduler))
                        : call_method(scheduler, kStateDict));
  const py::object saved_optimizer = call(deepcopy, call_method(optimizer, kStateDict));

  const py::object param_groups = attr(optimizer, kParamGroups);
  const size_t num_groups = py::len(param_groups);
  // Compared as Python integers: any int is a valid limit, however large.  A
  // negative one shows no group.
  const bool limited = py::int_(num_groups) > max_groups;
  if (limited) {
    report::print_line("Warning: Only showing " + report::text(max_groups) + " out of " +
                       std::to_string(num_groups) + " parameter groups for clarity");
  }
  size_t shown_groups = num_groups;
  if (limited) {
    shown_groups = max_groups < py::int_(0)
                       ? 0
                       : static_cast<size_t>(args::int64_of(max_groups, "max_groups"));
  }
  std::vector<py::list> records(shown_groups);

  // Also counted when no group is drawn: the top axis still spans every step.
  const int64_t num_positions =
      plateau ? dry_run_plateau(scheduler, param_groups, num_epochs, py::len(train_loader),
                                records)
              : dry_run_steps(scheduler, optimizer, param_groups,
                              count_steps(py::int_(num_epochs), train_loader,
                                          gradient_accumulation_steps),
                              num_epochs, records);
  const py::object positions = call(kNumpy[kLinspace], py::int_(0), py::int_(num_epochs),
                                    py::int_(num_positions));

  call_method(optimizer, kLoadStateDict, saved_optimizer);
  if (plateau) {
    for (auto item : py::reinterpret_borrow<py::dict>(saved_scheduler)) {
      py::setattr(scheduler, item.first, item.second);
    }
  } else {
    call_method(scheduler, kLoadStateDict, saved_scheduler);
  }

  draw_schedule(records, positions, num_positions);
}

}  // namespace vornic::utils::schedule_plot
