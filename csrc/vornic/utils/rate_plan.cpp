// vornic.utils.rate_plan: the learning-rate scheduler factory and schedule plot.
//
// Cosine periods and warm-up lengths are configured in epochs and converted to
// scheduler steps: one step per optimizer step, i.e. per
// `gradient_accumulation_steps` batches of the training loader.  A plateau
// scheduler is stepped once per epoch, so its settings stay in epochs.  The
// plot lives in schedule_plot.h, the step arithmetic both share in
// scheduler_steps.h.
#include <string>

#include "common/args.h"
#include "common/config.h"
#include "common/errors.h"
#include "common/imports.h"
#include "common/module.h"
#include "common/native_function.h"
#include "common/python_api.h"
#include "common/report.h"
#include "vornic/utils/schedule_plot.h"
#include "vornic/utils/scheduler_steps.h"

namespace vornic::utils {
namespace {

namespace py = pybind11;
using report::Tree;

constexpr const char* kCreateSchedulerDoc =
    "Builds a ReduceLROnPlateau, CosineAnnealingLR or CosineAnnealingWarmRestarts\n"
    "scheduler over `optimizer` from the `scheduler` section, optionally preceded\n"
    "by a linear warm-up, and prints the settings as a tree.  Periods given in\n"
    "epochs are converted to optimizer steps.";

constexpr const char* kCreateWarmupSchedulerDoc =
    "Chains a LinearLR warm-up of `epochs` epochs in front of `base_scheduler`\n"
    "(a SequentialLR with the warm-up length as its milestone).";

constexpr const char* kPlotLrScheduleDoc =
    "Runs the schedule ahead for `num_epochs` epochs, puts the optimizer, the\n"
    "scheduler and every parameter back as found, and shows the learning rate of\n"
    "the first `max_groups` parameter groups against epochs (and steps on top).";

// `lower` makes the configured name match whatever its case, so "Cosine" and "COSINE" both select
// the cosine branch; `upper` writes the name into the Type row.
inline const Name kLower{"lower"};
inline const Name kUpper{"upper"};
// Class names looked up by subscripting kLrScheduler at each build, not held as class objects.
inline const Name kLinearLR{"LinearLR"};
inline const Name kSequentialLR{"SequentialLR"};
inline const Name kCosineAnnealingLR{"CosineAnnealingLR"};
inline const Name kCosineAnnealingWarmRestarts{"CosineAnnealingWarmRestarts"};
// Configuration keys that are also the scheduler keywords they feed.
inline const Name kMode{"mode"};
inline const Name kFactor{"factor"};
inline const Name kPatience{"patience"};
inline const Name kThreshold{"threshold"};
inline const Name kThresholdMode{"threshold_mode"};
inline const Name kCooldown{"cooldown"};
inline const Name kMinLr{"min_lr"};
inline const Name kEps{"eps"};
inline const Name kTMax{"T_max"};
inline const Name kT0{"T_0"};
inline const Name kTMult{"T_mult"};
inline const Name kEtaMin{"eta_min"};
inline const Name kLastEpoch{"last_epoch"};
inline const Name kStartFactor{"start_factor"};
inline const Name kEndFactor{"end_factor"};
inline const Name kTotalIters{"total_iters"};
inline const Name kSchedulers{"schedulers"};
inline const Name kMilestones{"milestones"};

// The values handed to `call` bind to these keywords in list order, with the optimizer left
// positional ahead of them; for example, build_reduce_on_plateau passes mode, factor, patience,
// threshold, threshold_mode, cooldown, min_lr, eps in exactly this order. Reordering a list
// without its call would send values to the wrong keywords.
inline const Keywords kPlateauKeywords{kMode,          kFactor,   kPatience, kThreshold,
                                       kThresholdMode, kCooldown, kMinLr,    kEps};
inline const Keywords kCosineKeywords{kTMax, kEtaMin, kLastEpoch};
inline const Keywords kWarmRestartsKeywords{kT0, kTMult, kEtaMin, kLastEpoch};
inline const Keywords kLinearKeywords{kStartFactor, kEndFactor, kTotalIters};
inline const Keywords kChainKeywords{kSchedulers, kMilestones};

// Only forwards to count_steps, the same conversion read_cosine_settings applies to T_max and T_0,
// so the Python helper and the cosine periods always agree.
py::object epochs_to_steps(const py::int_& epochs, py::object train_loader,
                           const py::int_& gradient_accumulation_steps) {
  return count_steps(epochs, train_loader, gradient_accumulation_steps);
}

// The warm-up settings, each read once with its default.
struct WarmupSettings {
  py::object epochs;
  py::object start_factor;
  py::object end_factor;
};

// With no keys set, the warm-up lasts 5 epochs and ramps the rate from 0.1 to 1.0 times its base
// value.
WarmupSettings read_warmup(py::handle warmup) {
  WarmupSettings settings;
  // `epochs` is a plain string because no scheduler takes it as a keyword: LinearLR gets the
  // length as total_iters, already in steps.
  settings.epochs = config::get(warmup, "epochs", py::int_(5));
  settings.start_factor = config::get(warmup, kStartFactor.text(), py::float_(0.1));
  settings.end_factor = config::get(warmup, kEndFactor.text(), py::float_(1.0));
  return settings;
}

// LinearLR over `warmup_steps`, then `base_scheduler`, as one chain whose one
// milestone is `warmup_steps`.  Fractional warm-up epochs stay fractional: the
// step count is passed on as computed.
py::object chain_warmup(py::handle optimizer, py::handle base_scheduler,
                        const WarmupSettings& warmup, const py::object& warmup_steps) {
  // total_iters and the single milestone are the same `warmup_steps` object, so the linear ramp
  // ends on the very step where SequentialLR hands over to the base scheduler. With 500 warm-up
  // steps, the factor reaches end_factor at step 500, and the base schedule runs from there.
  const py::object linear = call(kLrScheduler[kLinearLR], kLinearKeywords, optimizer,
                                 warmup.start_factor, warmup.end_factor, warmup_steps);
  py::list chain;
  chain.append(linear);
  chain.append(base_scheduler);
  py::list milestones;
  milestones.append(warmup_steps);
  return call(kLrScheduler[kSequentialLR], kChainKeywords, optimizer, chain, milestones);
}

// The step count comes from schedule_steps_per_epoch, as on the cosine path of create_scheduler,
// so a chain built here and one built there get the same milestone for the same loader and count.
// The multiplication is Python's own: 2.5 epochs at 100 steps per epoch give 250.0.
py::object create_warmup_scheduler(py::object optimizer, py::object base_scheduler,
                                   const py::dict& warmup_config, py::object train_loader,
                                   const py::int_& gradient_accumulation_steps) {
  const WarmupSettings warmup = read_warmup(warmup_config);
  const py::object warmup_steps =
      schedule_steps_per_epoch(train_loader, gradient_accumulation_steps) * warmup.epochs;
  return chain_warmup(optimizer, base_scheduler, warmup, warmup_steps);
}

// Every setting falls back to its default when absent. `eps` reaches the scheduler but gets no row
// in the printed tree.
py::object build_reduce_on_plateau(Tree& tree, py::handle optimizer, py::handle settings) {
  const py::object patience = config::get(settings, kPatience.text(), py::int_(10));
  const py::object cooldown = config::get(settings, kCooldown.text(), py::int_(0));
  const py::object mode = config::get(settings, kMode.text(), py::str("min"));
  const py::object factor = config::get(settings, kFactor.text(), py::float_(0.1));
  const py::object threshold = config::get(settings, kThreshold.text(), py::float_(0.0001));
  const py::object threshold_mode =
      config::get(settings, kThresholdMode.text(), py::str("rel"));
  const py::object min_lr = config::get(settings, kMinLr.text(), py::float_(1e-05));
  const py::object eps = config::get(settings, kEps.text(), py::float_(1e-08));

  tree.row(0, "ReduceLROnPlateau Settings:");
  tree.row(1, "Mode: " + report::text(mode));
  tree.row(1, "Factor: " + report::text(factor));
  tree.row(1, "Patience: " + report::text(patience) + " epochs");
  tree.row(1, "Threshold: " + report::text(threshold));
  tree.row(1, "Threshold Mode: " + report::text(threshold_mode));
  tree.row(1, "Cooldown: " + report::text(cooldown) + " epochs");
  // kLast closes the tree: on this path create_scheduler returns right after, with no warm-up
  // rows.
  tree.row(1, "Min LR: " + report::text(min_lr), Tree::kLast);

  return call(kLrScheduler[kReduceLROnPlateau], kPlateauKeywords, optimizer, mode, factor,
              patience, threshold, threshold_mode, cooldown, min_lr, eps);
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

// The period key and its default differ per kind (T_max 60, T_0 10), so the caller supplies both.
// The rest is shared. The epoch figure is kept next to the step figure only so the tree can show
// both. last_epoch defaults to -1, torch's value for a scheduler starting afresh.
CosineSettings read_cosine_settings(py::handle settings, const Name& period_key,
                                    int default_epochs, py::handle train_loader,
                                    const py::int_& accumulation_steps) {
  CosineSettings cosine;
  cosine.period_epochs = config::get(settings, period_key.text(), py::int_(default_epochs));
  cosine.period_steps = count_steps(cosine.period_epochs, train_loader, accumulation_steps);
  cosine.eta_min = config::get(settings, kEtaMin.text(), py::float_(0.0001));
  cosine.last_epoch = config::get(settings, kLastEpoch.text(), py::int_(-1));
  return cosine;
}

py::object build_cosine(Tree& tree, py::handle optimizer, py::handle settings,
                        py::handle train_loader, const py::int_& accumulation_steps) {
  const CosineSettings cosine =
      read_cosine_settings(settings, kTMax, 60, train_loader, accumulation_steps);
  tree.row(0, "Cosine Annealing Settings:");
  tree.row(1, period_row("T_max", cosine.period_epochs, cosine.period_steps));
  tree.row(1, "Min LR: " + report::text(cosine.eta_min), Tree::kLast);

  // T_max is passed in steps, so one cosine half-period spans period_steps optimizer steps, not
  // epochs.
  return call(kLrScheduler[kCosineAnnealingLR], kCosineKeywords, optimizer, cosine.period_steps,
              cosine.eta_min, cosine.last_epoch);
}

py::object build_cosine_warm(Tree& tree, py::handle optimizer, py::handle settings,
                             py::handle train_loader, const py::int_& accumulation_steps) {
  const CosineSettings cosine =
      read_cosine_settings(settings, kT0, 10, train_loader, accumulation_steps);
  // T_mult scales the step-counted period, so the epoch lengths scale with it. For example, T_0 of
  // 10 epochs at 100 steps per epoch restarts after 1000 steps, then 2000, then 4000 with the
  // default 2.
  const py::object t_mult = config::get(settings, kTMult.text(), py::int_(2));
  tree.row(0, "Cosine Annealing Warm Restarts Settings:");
  tree.row(1, period_row("T_0", cosine.period_epochs, cosine.period_steps));
  tree.row(1, "T_mult: " + report::text(t_mult));
  tree.row(1, "Min LR: " + report::text(cosine.eta_min), Tree::kLast);

  return call(kLrScheduler[kCosineAnnealingWarmRestarts], kWarmRestartsKeywords, optimizer,
              cosine.period_steps, t_mult, cosine.eta_min, cosine.last_epoch);
}

// A missing `warmup` key reads as an empty dict instead of raising, so a configuration without one
// reaches config::enabled like any other.
py::object warmup_section(py::handle scheduler_config) {
  return config::get(scheduler_config, "warmup", py::dict());
}

py::object create_scheduler(py::object optimizer, const py::dict& scheduler_config,
                            py::object train_loader,
                            const py::int_& gradient_accumulation_steps) {
  // `name` is required: a configuration without it fails here, before anything is printed. `steps`
  // is chosen by kind and is read again only at the warm-up length below.
  const py::object kind = call_method(config::require(scheduler_config, "name"), kLower);
  const std::string kind_name = report::text(kind);
  const bool counted_in_steps = kind_name == "cosine" || kind_name == "cosine_warm";
  const py::object steps =
      counted_in_steps ? schedule_steps_per_epoch(train_loader, gradient_accumulation_steps)
                       : steps_per_epoch(train_loader, gradient_accumulation_steps);

  report::print_line("\n📈 Configuring Learning Rate Scheduler:");
  Tree tree;
  tree.row(0, "Type: " + report::text(call_method(kind, kUpper)));

  // The warm-up test comes before the plateau scheduler is built, so a plateau configuration with
  // warm-up enabled fails without constructing anything.
  if (kind_name == "reduce_lr") {
    if (config::enabled(warmup_section(scheduler_config))) {
      raise(PyExc_ValueError,
            "ReduceLROnPlateau scheduler cannot be combined with warmup. Please either "
            "disable warmup or use a different scheduler (cosine, cosine_warm).");
    }
    return build_reduce_on_plateau(tree, optimizer, config::require(scheduler_config, "reduce_lr"));
  }

  py::object base;
  if (kind_name == "cosine") {
    base = build_cosine(tree, optimizer, config::require(scheduler_config, "cosine"),
                        train_loader, gradient_accumulation_steps);
  } else if (kind_name == "cosine_warm") {
    base = build_cosine_warm(tree, optimizer, config::require(scheduler_config, "cosine_warm"),
                             train_loader, gradient_accumulation_steps);
  } else {
    // The message carries the lowered name: a configured "Step" reads "Unsupported scheduler:
    // step. ...".
    raise(PyExc_ValueError, "Unsupported scheduler: " + kind_name +
                                ". Supported: ['reduce_lr', 'cosine', 'cosine_warm']");
  }

  // Read again here because the reduce_lr branch, the only one that read the section before, has
  // already returned.
  const py::object warmup = warmup_section(scheduler_config);
  // Without warm-up, the base scheduler is returned as built and the tree ends on this row.
  if (!config::enabled(warmup)) {
    tree.row(0, "Warmup: Disabled", Tree::kLast);
    return base;
  }
  const WarmupSettings settings = read_warmup(warmup);
  // Python multiplication of the kind's steps per epoch by the configured epochs. At 100 steps per
  // epoch and the default 5 epochs, this gives 500, which becomes both the LinearLR length and the
  // chain's milestone.
  const py::object warmup_steps = steps * settings.epochs;
  tree.row(0, "Warmup Settings:");
  tree.row(1, period_row("Duration", settings.epochs, warmup_steps));
  tree.row(1, "Start Factor: " + report::text(settings.start_factor));
  tree.row(1, "End Factor: " + report::text(settings.end_factor), Tree::kLast);
  // The chain is built as create_warmup_scheduler builds it, which takes a
  // plain dict only: the same entry test, after the rows.
  args::expect_dict(warmup, "warmup_config");
  return chain_warmup(optimizer, base, settings, warmup_steps);
}

}  // namespace
}  // namespace vornic::utils

// Registers the three public functions and the helper. The listed modules are imported when the
// module loads, so a missing dependency fails at import, not at the first call.
VORNIC_MODULE(rate_plan, m) {
  namespace utils = vornic::utils;
  m.doc() = "Learning-rate scheduler factory with linear warm-up, and a schedule plot.";
  // The factory builds torch schedulers; the plot draws with pyplot from NumPy
  // positions and restores state from deep copies.
  vornic::import_modules({"torch.optim.lr_scheduler", "matplotlib.pyplot", "numpy", "copy",
                          "typing"});
  // The signature text carries the Python-side default of 1 for gradient_accumulation_steps, so
  // callers may omit it.
  vornic::def_function(m,
                       "create_scheduler(optimizer, scheduler_config: dict, train_loader, "
                       "gradient_accumulation_steps: int = 1)",
                       &utils::create_scheduler, utils::kCreateSchedulerDoc);
  vornic::def_function(m,
                       "create_warmup_scheduler(optimizer, base_scheduler, warmup_config: dict, "
                       "train_loader, gradient_accumulation_steps: int = 1)",
                       &utils::create_warmup_scheduler, utils::kCreateWarmupSchedulerDoc);
  // Its one-line docstring states the intended conversion; the result is whatever count_steps
  // returns for these arguments.
  vornic::def_function(m,
                       "_epochs_to_steps(epochs: int, train_loader, "
                       "gradient_accumulation_steps: int = 1) -> int",
                       &utils::epochs_to_steps,
                       "int(epochs) * (len(train_loader) // gradient_accumulation_steps).");
  vornic::def_function(m,
                       "plot_lr_schedule(scheduler, num_epochs: int, train_loader, "
                       "gradient_accumulation_steps: int = 1, max_groups: int = 5)",
                       &utils::schedule_plot::plot_lr_schedule, utils::kPlotLrScheduleDoc);
}
