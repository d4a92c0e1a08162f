// vornic.utils.rate_plan: the learning-rate scheduler factory and schedule plot.
//
// Cosine periods and warm-up lengths are configured in epochs and converted to
// scheduler steps: one step per optimizer step, i.e. per
// `gradient_accumulation_steps` batches of the training loader.  A plateau
// scheduler is stepped once per epoch, so its settings stay in epochs.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "common/args.h"
#include "common/config.h"
#include "common/errors.h"
#include "common/imports.h"
#include "common/module.h"
#include "common/pynum.h"
#include "common/report.h"

namespace vornic::utils {
namespace {

namespace py = pybind11;
using report::kBranch;
using report::kLastBranch;
using report::kPipe;

py::module_ lr_scheduler() { return py::module_::import("torch.optim.lr_scheduler"); }

void print(const std::string& line) { report::print_line(line); }

// Optimizer steps per epoch: whole accumulation windows of the loader.
py::object steps_per_epoch(py::handle train_loader, const py::int_& accumulation_steps) {
  return pynum::floor_divide(py::int_(py::len(train_loader)), accumulation_steps);
}

// Steps per epoch for a schedule counted in steps.  A loader shorter than one
// accumulation window would give every period 0 steps: the cosine schedules
// would then only fail (or silently drop the warm-up) once training runs.
py::object schedule_steps_per_epoch(py::handle train_loader,
                                    const py::int_& accumulation_steps) {
  py::object steps = steps_per_epoch(train_loader, accumulation_steps);
  if (steps.equal(py::int_(0))) {
    raise(PyExc_ValueError,
          "Training loader has " + std::to_string(py::len(train_loader)) +
              " batches, fewer than gradient_accumulation_steps (" +
              report::text(accumulation_steps) +
              "): an epoch would count 0 scheduler steps");
  }
  return steps;
}

// Whole epochs (a fractional count is cut toward zero) times steps per epoch.
py::object count_steps(py::handle epochs, py::handle train_loader,
                       const py::int_& accumulation_steps) {
  return args::to_int(epochs, "epochs") * steps_per_epoch(train_loader, accumulation_steps);
}

py::object epochs_to_steps(py::object epochs, py::object train_loader,
                           py::object gradient_accumulation_steps) {
  const py::int_ whole_epochs = args::to_int(epochs, "epochs");
  const py::int_ accumulation_steps =
      args::to_int(gradient_accumulation_steps, "gradient_accumulation_steps");
  return count_steps(whole_epochs, train_loader, accumulation_steps);
}

// LinearLR warm-up over `epochs` epochs, then `base_scheduler`, as one chain.
py::object create_warmup_scheduler(py::object optimizer, py::object base_scheduler,
                                   py::object warmup_config, py::object train_loader,
                                   py::object gradient_accumulation_steps) {
  const py::dict warmup = args::expect_dict(warmup_config, "warmup_config");
  const py::int_ accumulation_steps =
      args::to_int(gradient_accumulation_steps, "gradient_accumulation_steps");
  const py::object epochs = config::get(warmup, "epochs", py::int_(5));
  const py::object start_factor = config::get(warmup, "start_factor", py::float_(0.1));
  const py::object end_factor = config::get(warmup, "end_factor", py::float_(1.0));
  // Fractional warm-up epochs stay fractional: W is passed on as computed.
  const py::object warmup_steps =
      schedule_steps_per_epoch(train_loader, accumulation_steps) * epochs;

  const py::module_ schedulers = lr_scheduler();
  const py::object linear = schedulers.attr("LinearLR")(
      optimizer, py::arg("start_factor") = start_factor, py::arg("end_factor") = end_factor,
      py::arg("total_iters") = warmup_steps);
  py::list chain;
  chain.append(linear);
  chain.append(base_scheduler);
  py::list milestones;
  milestones.append(warmup_steps);
  return schedulers.attr("SequentialLR")(optimizer, py::arg("schedulers") = chain,
                                         py::arg("milestones") = milestones);
}

py::object build_reduce_on_plateau(py::handle optimizer, py::handle settings) {
  const py::object patience = config::get(settings, "patience", py::int_(10));
  const py::object cooldown = config::get(settings, "cooldown", py::int_(0));
  const py::object mode = config::get(settings, "mode", py::str("min"));
  const py::object factor = config::get(settings, "factor", py::float_(0.1));
  const py::object threshold = config::get(settings, "threshold", py::float_(0.0001));
  const py::object threshold_mode = config::get(settings, "threshold_mode", py::str("rel"));
  const py::object min_lr = config::get(settings, "min_lr", py::float_(1e-05));
  const py::object eps = config::get(settings, "eps", py::float_(1e-08));

  print(std::string(kBranch) + "ReduceLROnPlateau Settings:");
  print(std::string(kPipe) + kBranch + "Mode: " + report::text(mode));
  print(std::string(kPipe) + kBranch + "Factor: " + report::text(factor));
  print(std::string(kPipe) + kBranch + "Patience: " + report::text(patience) + " epochs");
  print(std::string(kPipe) + kBranch + "Threshold: " + report::text(threshold));
  print(std::string(kPipe) + kBranch + "Threshold Mode: " + report::text(threshold_mode));
  print(std::string(kPipe) + kBranch + "Cooldown: " + report::text(cooldown) + " epochs");
  print(std::string(kPipe) + kLastBranch + "Min LR: " + report::text(min_lr));

  return lr_scheduler().attr("ReduceLROnPlateau")(
      optimizer, py::arg("mode") = mode, py::arg("factor") = factor,
      py::arg("patience") = patience, py::arg("threshold") = threshold,
      py::arg("threshold_mode") = threshold_mode, py::arg("cooldown") = cooldown,
      py::arg("min_lr") = min_lr, py::arg("eps") = eps);
}

// "<label>: <epochs> epochs (<steps> steps)"
std::string period_row(const char* label, py::handle epochs, py::handle steps) {
  return std::string(label) + ": " + report::text(epochs) + " epochs (" + report::text(steps) +
         " steps)";
}

// The settings both cosine kinds share: a period given in epochs under
// `period_key` (converted to steps), the rate floor and the starting step.
struct CosineSettings {
  py::object period_epochs;
  py::object period_steps;
  py::object eta_min;
  py::object last_epoch;
};

CosineSettings read_cosine_settings(py::handle settings, const char* period_key,
                                    int default_epochs, py::handle train_loader,
                                    const py::int_& accumulation_steps) {
  CosineSettings cosine;
  cosine.period_epochs = config::get(settings, period_key, py::int_(default_epochs));
  cosine.period_steps = count_steps(cosine.period_epochs, train_loader, accumulation_steps);
  cosine.eta_min = config::get(settings, "eta_min", py::float_(0.0001));
  cosine.last_epoch = config::get(settings, "last_epoch", py::int_(-1));
  return cosine;
}

py::object build_cosine(py::handle optimizer, py::handle settings, py::handle train_loader,
                        const py::int_& accumulation_steps) {
  const CosineSettings cosine =
      read_cosine_settings(settings, "T_max", 60, train_loader, accumulation_steps);
  print(std::string(kBranch) + "Cosine Annealing Settings:");
  print(std::string(kPipe) + kBranch +
        period_row("T_max", cosine.period_epochs, cosine.period_steps));
  print(std::string(kPipe) + kLastBranch + "Min LR: " + report::text(cosine.eta_min));

  return lr_scheduler().attr("CosineAnnealingLR")(
      optimizer, py::arg("T_max") = cosine.period_steps, py::arg("eta_min") = cosine.eta_min,
      py::arg("last_epoch") = cosine.last_epoch);
}

py::object build_cosine_warm(py::handle optimizer, py::handle settings, py::handle train_loader,
                             const py::int_& accumulation_steps) {
  const CosineSettings cosine =
      read_cosine_settings(settings, "T_0", 10, train_loader, accumulation_steps);
  const py::object t_mult = config::get(settings, "T_mult", py::int_(2));
  print(std::string(kBranch) + "Cosine Annealing Warm Restarts Settings:");
  print(std::string(kPipe) + kBranch +
        period_row("T_0", cosine.period_epochs, cosine.period_steps));
  print(std::string(kPipe) + kBranch + "T_mult: " + report::text(t_mult));
  print(std::string(kPipe) + kLastBranch + "Min LR: " + report::text(cosine.eta_min));

  return lr_scheduler().attr("CosineAnnealingWarmRestarts")(
      optimizer, py::arg("T_0") = cosine.period_steps, py::arg("T_mult") = t_mult,
      py::arg("eta_min") = cosine.eta_min, py::arg("last_epoch") = cosine.last_epoch);
}

py::object warmup_section(py::handle scheduler_config) {
  return config::get(scheduler_config, "warmup", py::dict());
}

py::object create_scheduler(py::object optimizer, py::object scheduler_config,
                            py::object train_loader, py::object gradient_accumulation_steps) {
  const py::dict section = args::expect_dict(scheduler_config, "scheduler_config");
  const py::int_ accumulation_steps =
      args::to_int(gradient_accumulation_steps, "gradient_accumulation_steps");
  const py::object kind = config::require(section, "name").attr("lower")();
  const std::string kind_name = report::text(kind);
  const bool counted_in_steps = kind_name == "cosine" || kind_name == "cosine_warm";
  const py::object steps = counted_in_steps
                               ? schedule_steps_per_epoch(train_loader, accumulation_steps)
                               : steps_per_epoch(train_loader, accumulation_steps);

  print("\n📈 Configuring Learning Rate Scheduler:");
  print(std::string(kBranch) + "Type: " + report::text(kind.attr("upper")()));

  if (kind_name == "reduce_lr") {
    if (config::enabled(warmup_section(section))) {
      raise(PyExc_ValueError,
            "ReduceLROnPlateau scheduler cannot be combined with warmup. Please either "
            "disable warmup or use a different scheduler (cosine, cosine_warm).");
    }
    return build_reduce_on_plateau(optimizer, config::require(section, "reduce_lr"));
  }

  py::object base;
  if (kind_name == "cosine") {
    base = build_cosine(optimizer, config::require(section, "cosine"), train_loader,
                        accumulation_steps);
  } else if (kind_name == "cosine_warm") {
    base = build_cosine_warm(optimizer, config::require(section, "cosine_warm"), train_loader,
                             accumulation_steps);
  } else {
    raise(PyExc_ValueError, "Unsupported scheduler: " + kind_name +
                                ". Supported: ['reduce_lr', 'cosine', 'cosine_warm']");
  }

  const py::object warmup = warmup_section(section);
  if (!config::enabled(warmup)) {
    print(std::string(kLastBranch) + "Warmup: Disabled");
    return base;
  }
  const py::object epochs = config::get(warmup, "epochs", py::int_(5));
  print(std::string(kBranch) + "Warmup Settings:");
  print(std::string(kPipe) + kBranch + period_row("Duration", epochs, epochs * steps));
  print(std::string(kPipe) + kBranch + "Start Factor: " +
        report::text(config::get(warmup, "start_factor", py::float_(0.1))));
  print(std::string(kPipe) + kLastBranch + "End Factor: " +
        report::text(config::get(warmup, "end_factor", py::float_(1.0))));
  return create_warmup_scheduler(optimizer, base, warmup, train_loader, accumulation_steps);
}

// ---------------------------------------------------------------------------
// Schedule plot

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
    for (py::handle group : optimizer.attr("param_groups")) {
      for (py::handle parameter : group["params"]) {
        parameters_.append(parameter);
        gradients_.append(parameter.attr("grad"));
        py::setattr(parameter, "grad", py::none());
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
        py::setattr(parameters_[i], "grad", gradients_[i]);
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
void record_rates(py::handle param_groups, const py::list& records, size_t repeats) {
  for (size_t i = 0; i < records.size(); ++i) {
    const py::object rate = param_groups[py::int_(i)]["lr"];
    py::list record = records[i];
    for (size_t r = 0; r < repeats; ++r) {
      record.append(rate);
    }
  }
}

// A plateau scheduler is stepped once per epoch with a simulated metric that
// improves every `patience` + 1 epochs; each epoch records one rate per batch.
// Returns the number of records per group.
int64_t dry_run_plateau(py::handle scheduler, py::handle param_groups, int64_t num_epochs,
                        py::handle train_loader, const py::list& records) {
  const size_t batches = py::len(train_loader);
  for (int64_t epoch = 0; epoch < num_epochs; ++epoch) {
    record_rates(param_groups, records, batches);
    const py::object cycle = py::object(scheduler.attr("patience")) + py::int_(1);
    const bool improves = pynum::remainder(py::int_(epoch), cycle).equal(py::int_(0));
    scheduler.attr("step")(py::float_(improves ? 0.0 : 1.0));
  }
  return std::max<int64_t>(num_epochs, 0) * static_cast<int64_t>(batches);
}

// Every other scheduler is stepped once per optimizer step; each record is
// the rate in force for that step, read before it.  Returns the number of
// records per group.
int64_t dry_run_steps(py::handle scheduler, py::handle optimizer, py::handle param_groups,
                      const py::object& total_steps, const py::list& records) {
  const GradientStash stash(optimizer);
  const int64_t steps = total_steps.cast<int64_t>();
  for (int64_t step = 0; step < steps; ++step) {
    record_rates(param_groups, records, 1);
    optimizer.attr("step")();
    scheduler.attr("step")();
  }
  return std::max<int64_t>(steps, 0);
}

void draw_schedule(const py::list& records, py::handle positions, py::handle num_positions) {
  const py::module_ plt = py::module_::import("matplotlib.pyplot");
  plt.attr("figure")(py::arg("figsize") = py::make_tuple(12, 4));
  for (size_t i = 0; i < records.size(); ++i) {
    const LineStyle& style = kLineStyles[i % kLineStyles.size()];
    plt.attr("plot")(positions, records[i], py::arg("label") = "Group " + std::to_string(i),
                     py::arg("color") = style.color, py::arg("linestyle") = style.linestyle,
                     py::arg("linewidth") = 2);
  }
  plt.attr("xlabel")("Epoch", py::arg("fontsize") = 12);
  plt.attr("ylabel")("Learning Rate", py::arg("fontsize") = 12);
  plt.attr("title")("Learning Rate Schedule", py::arg("fontsize") = 14, py::arg("pad") = 20);
  plt.attr("grid")(true, py::arg("alpha") = 0.3);
  plt.attr("legend")(py::arg("bbox_to_anchor") = py::make_tuple(1.05, 1),
                     py::arg("loc") = "upper left");
  plt.attr("yscale")("log");
  const py::object steps_axis = plt.attr("gca")().attr("twiny")();
  steps_axis.attr("set_xlim")(0, num_positions);
  steps_axis.attr("set_xlabel")("Steps", py::arg("fontsize") = 12);
  plt.attr("tight_layout")();
  plt.attr("show")();
}

void plot_lr_schedule(py::object scheduler, py::object num_epochs, py::object train_loader,
                      py::object gradient_accumulation_steps, py::object max_groups) {
  const py::int_ epochs = args::to_int(num_epochs, "num_epochs");
  const py::int_ accumulation_steps =
      args::to_int(gradient_accumulation_steps, "gradient_accumulation_steps");
  const py::int_ shown_limit = args::to_int(max_groups, "max_groups");
  const py::module_ copy = py::module_::import("copy");
  const bool plateau = py::isinstance(scheduler, lr_scheduler().attr("ReduceLROnPlateau"));
  const py::object optimizer = scheduler.attr("optimizer");

  // A plateau scheduler has no complete state_dict of its own: keep its
  // attributes, all but the optimizer it drives.
  py::object saved_scheduler;
  if (plateau) {
    py::dict attributes;
    for (auto item : py::reinterpret_borrow<py::dict>(scheduler.attr("__dict__"))) {
      if (!py::str(item.first).equal(py::str("optimizer"))) {
        attributes[item.first] = item.second;
      }
    }
    saved_scheduler = copy.attr("deepcopy")(attributes);
  } else {
    saved_scheduler = copy.attr("deepcopy")(scheduler.attr("state_dict")());
  }
  const py::object saved_optimizer = copy.attr("deepcopy")(optimizer.attr("state_dict")());

  const py::object param_groups = optimizer.attr("param_groups");
  const py::int_ num_groups(py::len(param_groups));
  // Compared as Python integers: any int is a valid limit, however large.
  const bool limited = num_groups > shown_limit;
  if (limited) {
    print("Warning: Only showing " + report::text(shown_limit) + " out of " +
          report::text(num_groups) + " parameter groups for clarity");
  }
  const int64_t shown_groups = (limited ? shown_limit : num_groups).cast<int64_t>();
  py::list records;
  for (int64_t i = 0; i < shown_groups; ++i) {
    records.append(py::list());
  }

  // Also counted when no group is drawn: the top axis still spans every step.
  const py::int_ num_positions(
      plateau ? dry_run_plateau(scheduler, param_groups, epochs.cast<int64_t>(), train_loader,
                                records)
              : dry_run_steps(scheduler, optimizer, param_groups,
                              count_steps(epochs, train_loader, accumulation_steps), records));
  const py::object positions =
      py::module_::import("numpy").attr("linspace")(0, epochs, num_positions);

  optimizer.attr("load_state_dict")(saved_optimizer);
  if (plateau) {
    for (auto item : py::reinterpret_borrow<py::dict>(saved_scheduler)) {
      py::setattr(scheduler, item.first, item.second);
    }
  } else {
    scheduler.attr("load_state_dict")(saved_scheduler);
  }

  draw_schedule(records, positions, num_positions);
}

}  // namespace
}  // namespace vornic::utils

VORNIC_MODULE(rate_plan, m) {
  namespace py = pybind11;
  m.doc() = "Learning-rate scheduler factory with linear warm-up, and a schedule plot.";
  // The factory builds torch schedulers; the plot draws with pyplot from NumPy
  // positions and restores state from deep copies.
  vornic::import_modules({"torch.optim.lr_scheduler", "matplotlib.pyplot", "numpy", "copy",
                          "typing"});
  m.def("create_scheduler", &vornic::utils::create_scheduler, py::arg("optimizer"),
        py::arg("scheduler_config"), py::arg("train_loader"),
        py::arg("gradient_accumulation_steps") = 1,
        "Builds a ReduceLROnPlateau, CosineAnnealingLR or CosineAnnealingWarmRestarts\n"
        "scheduler over `optimizer` from the `scheduler` section, optionally preceded\n"
        "by a linear warm-up, and prints the settings as a tree.  Periods given in\n"
        "epochs are converted to optimizer steps.");
  m.def("create_warmup_scheduler", &vornic::utils::create_warmup_scheduler,
        py::arg("optimizer"), py::arg("base_scheduler"), py::arg("warmup_config"),
        py::arg("train_loader"), py::arg("gradient_accumulation_steps") = 1,
        "Chains a LinearLR warm-up of `epochs` epochs in front of `base_scheduler`\n"
        "(a SequentialLR with the warm-up length as its milestone).");
  m.def("_epochs_to_steps", &vornic::utils::epochs_to_steps, py::arg("epochs"),
        py::arg("train_loader"), py::arg("gradient_accumulation_steps") = 1,
        "int(epochs) * (len(train_loader) // gradient_accumulation_steps).");
  m.def("plot_lr_schedule", &vornic::utils::plot_lr_schedule, py::arg("scheduler"),
        py::arg("num_epochs"), py::arg("train_loader"),
        py::arg("gradient_accumulation_steps") = 1, py::arg("max_groups") = 5,
        "Runs the schedule ahead for `num_epochs` epochs, puts the optimizer, the\n"
        "scheduler and every parameter back as found, and shows the learning rate of\n"
        "the first `max_groups` parameter groups against epochs (and steps on top).");
}
