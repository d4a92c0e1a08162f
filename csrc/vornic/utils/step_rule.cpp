// vornic.utils.step_rule: the optimizer factory.
//
// Builds torch.optim.SGD, Adam or AdamW from the `optimizer` section.  The
// parameters are split into groups in one of three ways: by name patterns
// (first matching group wins, optionally with layer-wise decay per group), by
// layer-wise decay alone, or as a single group at the base rate.  In the first
// two ways every trainable parameter becomes a group of its own, named after it.
#include <algorithm>
#include <array>
#include <string>

#include "common/args.h"
#include "common/config.h"
#include "common/errors.h"
#include "common/module.h"
#include "common/pynum.h"
#include "common/report.h"

namespace vornic::utils {
namespace {

namespace py = pybind11;
using report::kBranch;
using report::kIndent;
using report::kLastBranch;
using report::kPipe;

// Layer-decay sample rows shown in the report before the rest is summarised.
constexpr int kSampleRows = 3;

struct KindSetting {
  const char* key;    // key of the kind's sub-section, also the constructor keyword
  const char* label;  // row label of the report
};

struct OptimizerKind {
  const char* name;       // lower-cased `name` of the section and its sub-section key
  const char* heading;    // "<heading> Specific:" in the report
  const char* torch_class;
  std::array<KindSetting, 3> settings;
  size_t weight_decay_slot;  // position of `weight_decay` among the constructor keywords
};

constexpr std::array<OptimizerKind, 3> kOptimizerKinds{{
    {"sgd", "SGD", "SGD",
     {{{"momentum", "Momentum"}, {"nesterov", "Nesterov"}, {"dampening", "Dampening"}}}, 1},
    {"adam", "Adam", "Adam",
     {{{"betas", "Betas"}, {"eps", "Epsilon"}, {"amsgrad", "AMSGrad"}}}, 2},
    {"adamw", "AdamW", "AdamW",
     {{{"betas", "Betas"}, {"eps", "Epsilon"}, {"amsgrad", "AMSGrad"}}}, 2},
}};

void print(const std::string& line) { report::print_line(line); }

// One optimizer parameter group: `params`, `lr`, then the extra entry `name`.
py::dict param_group(py::handle params, py::handle lr, py::handle name) {
  py::dict group;
  group["params"] = params;
  group["lr"] = lr;
  group["name"] = name;
  return group;
}

bool trainable(py::handle parameter) {
  return args::to_bool(parameter.attr("requires_grad"));
}

// rate × decay ^ depth, where depth is the number of dots in the qualified
// name: a nesting depth ("final_linear.weight" is 1), not a layer index.
py::object decayed_rate(py::handle rate, py::handle decay, py::handle name) {
  const std::string text = report::text(name);
  const auto depth = std::count(text.begin(), text.end(), '.');
  return rate * pynum::power(decay, py::int_(depth));
}

// Whether any pattern occurs in `name`, testing them in order.
bool matches_any(py::handle patterns, py::handle name) {
  for (py::handle pattern : patterns) {
    const int found = PySequence_Contains(name.ptr(), pattern.ptr());
    if (found < 0) {
      throw py::error_already_set();
    }
    if (found == 1) {
      return true;
    }
  }
  return false;
}

// One group per trainable parameter whose name matches a configured group's
// patterns (the first such group in list order), then one per unmatched one.
void add_pattern_groups(py::handle model, py::handle group_configs, py::handle base_lr,
                        py::list& parameter_groups) {
  print(std::string(kBranch) + "Parameter Groups:");
  py::set assigned_params;
  for (py::handle entry : group_configs) {
    const py::object group_lr = config::get(entry, "lr", base_lr);
    const py::object patterns = config::require(entry, "patterns");
    print(std::string(kPipe) + kBranch + "Group: " + report::text(config::require(entry, "name")));
    print(std::string(kPipe) + kPipe + kBranch + "LR: " + report::text(group_lr));
    print(std::string(kPipe) + kPipe + kLastBranch + "Patterns: " + report::text(patterns));
    const py::object decay = config::get(entry, "layer_decay", py::dict());
    const bool decay_enabled = config::enabled(decay);
    const py::object decay_rate = config::get(decay, "decay_rate", py::float_(1.0));

    for (py::handle item : model.attr("named_parameters")()) {
      const py::object name = item[py::int_(0)];
      const py::object parameter = item[py::int_(1)];
      if (!trainable(parameter) || !matches_any(patterns, name) ||
          assigned_params.contains(name)) {
        continue;
      }
      assigned_params.add(name);
      const py::object rate =
          decay_enabled ? decayed_rate(group_lr, decay_rate, name) : group_lr;
      parameter_groups.append(param_group(parameter, rate, name));
    }
  }

  const size_t matched = parameter_groups.size();
  for (py::handle item : model.attr("named_parameters")()) {
    const py::object name = item[py::int_(0)];
    const py::object parameter = item[py::int_(1)];
    if (trainable(parameter) && !assigned_params.contains(name)) {
      parameter_groups.append(param_group(parameter, base_lr, name));
    }
  }
  if (parameter_groups.size() > matched) {
    print(std::string(kPipe) + kLastBranch + "Default Group (unmatched parameters)");
  }
}

// One group per trainable parameter at base_lr × decay ^ depth, reported with
// a few sample rates.
void add_layer_decay_groups(py::handle model, py::handle layer_decay, py::handle base_lr,
                            py::list& parameter_groups) {
  const py::object decay_rate = config::require(layer_decay, "decay_rate");
  print(std::string(kBranch) + "Layer-wise Decay: Enabled");
  print(std::string(kPipe) + kLastBranch + "Decay Rate: " + report::text(decay_rate));

  py::dict layer_lrs;
  for (py::handle item : model.attr("named_parameters")()) {
    const py::object name = item[py::int_(0)];
    const py::object parameter = item[py::int_(1)];
    if (!trainable(parameter)) {
      continue;
    }
    const py::object rate = decayed_rate(base_lr, decay_rate, name);
    layer_lrs[name] = rate;
    parameter_groups.append(param_group(parameter, rate, py::str("model." + report::text(name))));
  }

  print(std::string(kBranch) + "Layer Learning Rates (sample):");
  int row = 0;
  for (auto entry : layer_lrs) {
    if (row == kSampleRows) {
      print(std::string(kPipe) + kLastBranch + "... (" +
            std::to_string(py::len(layer_lrs) - kSampleRows) + " more layers)");
      break;
    }
    print(std::string(kPipe) + kBranch + report::text(entry.first) + ": " +
          report::format(entry.second, ".6f"));
    ++row;
  }
}

// Reports the kind's settings and builds its torch optimizer over the groups.
py::object build_optimizer(const OptimizerKind& kind, py::handle opt_config,
                           py::handle weight_decay, const py::list& parameter_groups) {
  print(std::string(kLastBranch) + kind.heading + " Specific:");
  const py::object settings = config::require(opt_config, kind.name);
  py::dict keywords;
  for (size_t i = 0; i < kind.settings.size(); ++i) {
    if (i == kind.weight_decay_slot) {
      keywords["weight_decay"] = weight_decay;
    }
    const KindSetting& setting = kind.settings[i];
    const py::object value = config::require(settings, setting.key);
    const char* branch = i + 1 == kind.settings.size() ? kLastBranch : kBranch;
    print(std::string(kIndent) + branch + setting.label + ": " + report::text(value));
    keywords[setting.key] = value;
  }
  const py::object optimizer_class = py::module_::import("torch.optim").attr(kind.torch_class);
  return optimizer_class(parameter_groups, **keywords);
}

py::object step_rule(py::object model, py::object opt_config) {
  const py::object opt_name = config::require(opt_config, "name").attr("lower")();
  const py::object base_lr = config::require(opt_config, "lr");

  print("\n🔧 Configuring Optimizer:");
  print(std::string(kBranch) + "Type: " + report::text(opt_name.attr("upper")()));
  print(std::string(kBranch) + "Base LR: " + report::text(base_lr));
  const py::object weight_decay = config::require(opt_config, "weight_decay");
  print(std::string(kBranch) + "Weight Decay: " + report::text(weight_decay));

  py::list parameter_groups;
  const py::object group_configs = config::get(opt_config, "param_groups", py::list());
  if (args::to_bool(group_configs)) {
    add_pattern_groups(model, group_configs, base_lr, parameter_groups);
  } else {
    const py::object layer_decay = config::get(opt_config, "layer_decay", py::dict());
    if (config::enabled(layer_decay)) {
      add_layer_decay_groups(model, layer_decay, base_lr, parameter_groups);
    } else {
      print(std::string(kBranch) + "Layer-wise Decay: Disabled");
      parameter_groups.append(param_group(model.attr("parameters")(), base_lr, py::str("model")));
    }
  }

  for (const OptimizerKind& kind : kOptimizerKinds) {
    if (opt_name.equal(py::str(kind.name))) {
      return build_optimizer(kind, opt_config, weight_decay, parameter_groups);
    }
  }
  raise(PyExc_ValueError, "Unsupported optimizer: " + report::text(opt_name));
}

}  // namespace
}  // namespace vornic::utils

VORNIC_MODULE(step_rule, m) {
  namespace py = pybind11;
  m.doc() = "Optimizer factory with name-pattern parameter groups and layer-wise decay.";
  py::module_::import("torch.optim");
  m.def("step_rule", &vornic::utils::step_rule, py::arg("model"), py::arg("opt_config"),
        "Builds an SGD, Adam or AdamW optimizer for `model` from the `optimizer`\n"
        "section, printing the configuration as a tree.  Parameters are grouped by\n"
        "name patterns (`param_groups`), by layer-wise decay (`layer_decay`), or\n"
        "kept in one group at the base learning rate.");
}
