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
#include "common/native_function.h"
#include "common/config.h"
#include "common/errors.h"
#include "common/module.h"
#include "common/pynum.h"
#include "common/python_api.h"
#include "common/report.h"
#include "common/unpack.h"

namespace vornic::utils {
namespace {

namespace py = pybind11;
using report::Tree;

constexpr const char* kStepRuleDoc =
    "Builds an SGD, Adam or AdamW optimizer for `model` from the `optimizer`\n"
    "section, printing the configuration as a tree.  Parameters are grouped by\n"
    "name patterns (`param_groups`), by layer-wise decay (`layer_decay`), or\n"
    "kept in one group at the base learning rate.";

// Layer-decay sample rows shown in the report before the rest is summarised.
constexpr int kSampleRows = 3;

inline const ModuleRef kOptim{"torch.optim"};
inline const Name kNamedParameters{"named_parameters"};
inline const Name kParameters{"parameters"};
inline const Name kRequiresGrad{"requires_grad"};
inline const Name kLower{"lower"};
inline const Name kUpper{"upper"};
inline const Name kSgd{"SGD"};
inline const Name kAdam{"Adam"};
inline const Name kAdamW{"AdamW"};
inline const Name kMomentum{"momentum"};
inline const Name kNesterov{"nesterov"};
inline const Name kDampening{"dampening"};
inline const Name kBetas{"betas"};
inline const Name kEps{"eps"};
inline const Name kAmsgrad{"amsgrad"};
inline const Name kWeightDecay{"weight_decay"};

// Constructor keywords of each kind, in the order they are passed.
inline const Keywords kSgdKeywords{kMomentum, kWeightDecay, kNesterov, kDampening};
inline const Keywords kAdamKeywords{kBetas, kEps, kWeightDecay, kAmsgrad};

struct KindSetting {
  const Name* key;    // key of the kind's sub-section, also the constructor keyword
  const char* label;  // row label of the report
};

struct OptimizerKind {
  const char* name;     // lower-cased `name` of the section and its sub-section key
  const char* heading;  // "<heading> Specific:" in the report
  const Name* torch_class;
  std::array<KindSetting, 3> settings;
  const Keywords<4>* keywords;  // the settings with `weight_decay` among them
  size_t weight_decay_slot;     // position of `weight_decay` among the keywords
};

inline const std::array<OptimizerKind, 3> kOptimizerKinds{{
    {"sgd", "SGD", &kSgd,
     {{{&kMomentum, "Momentum"}, {&kNesterov, "Nesterov"}, {&kDampening, "Dampening"}}},
     &kSgdKeywords, 1},
    {"adam", "Adam", &kAdam,
     {{{&kBetas, "Betas"}, {&kEps, "Epsilon"}, {&kAmsgrad, "AMSGrad"}}}, &kAdamKeywords, 2},
    {"adamw", "AdamW", &kAdamW,
     {{{&kBetas, "Betas"}, {&kEps, "Epsilon"}, {&kAmsgrad, "AMSGrad"}}}, &kAdamKeywords, 2},
}};

// One optimizer parameter group: `params`, `lr`, then the extra entry `name`.
py::dict param_group(py::handle params, py::handle lr, py::handle name) {
  py::dict group;
  group["params"] = params;
  group["lr"] = lr;
  group["name"] = name;
  return group;
}

bool trainable(py::handle parameter) { return args::to_bool(attr(parameter, kRequiresGrad)); }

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
void add_pattern_groups(Tree& tree, py::handle model, py::handle group_configs,
                        py::handle base_lr, py::list& parameter_groups) {
  tree.row(0, "Parameter Groups:");
  py::set assigned_params;
  for (py::handle entry : group_configs) {
    const py::object group_lr = config::get(entry, "lr", base_lr);
    const py::object patterns = config::require(entry, "patterns");
    tree.row(1, "Group: " + report::text(config::require(entry, "name")));
    tree.row(2, "LR: " + report::text(group_lr));
    tree.row(2, "Patterns: " + report::text(patterns), Tree::kLast);
    const py::object decay = config::get(entry, "layer_decay", py::dict());
    const bool decay_enabled = config::enabled(decay);
    const py::object decay_rate = config::get(decay, "decay_rate", py::float_(1.0));

    for (py::handle item : call_method(model, kNamedParameters)) {
      const auto [name, parameter] = unpack<2>(item);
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
  for (py::handle item : call_method(model, kNamedParameters)) {
    const auto [name, parameter] = unpack<2>(item);
    if (trainable(parameter) && !assigned_params.contains(name)) {
      parameter_groups.append(param_group(parameter, base_lr, name));
    }
  }
  if (parameter_groups.size() > matched) {
    tree.row(1, "Default Group (unmatched parameters)", Tree::kLast);
  }
}

// One group per trainable parameter at base_lr × decay ^ depth, reported with
// a few sample rates.
void add_layer_decay_groups(Tree& tree, py::handle model, py::handle layer_decay,
                            py::handle base_lr, py::list& parameter_groups) {
  const py::object decay_rate = config::require(layer_decay, "decay_rate");
  tree.row(0, "Layer-wise Decay: Enabled");
  tree.row(1, "Decay Rate: " + report::text(decay_rate), Tree::kLast);

  py::dict layer_lrs;
  for (py::handle item : call_method(model, kNamedParameters)) {
    const auto [name, parameter] = unpack<2>(item);
    if (!trainable(parameter)) {
      continue;
    }
    const py::object rate = decayed_rate(base_lr, decay_rate, name);
    layer_lrs[name] = rate;
    parameter_groups.append(param_group(parameter, rate, py::str("model." + report::text(name))));
  }

  // At most kSampleRows rows, all hanging from "├── " even when nothing
  // follows; the closing row only when more layers remain.
  tree.row(0, "Layer Learning Rates (sample):");
  int row = 0;
  for (auto entry : layer_lrs) {
    if (row == kSampleRows) {
      tree.row(1, "... (" + std::to_string(py::len(layer_lrs) - kSampleRows) + " more layers)",
               Tree::kLast);
      break;
    }
    tree.row(1, report::text(entry.first) + ": " + report::format(entry.second, ".6f"));
    ++row;
  }
}

// Reports the kind's settings and builds its torch optimizer over the groups.
py::object build_optimizer(Tree& tree, const OptimizerKind& kind, py::handle opt_config,
                           py::handle weight_decay, const py::list& parameter_groups) {
  tree.row(0, std::string(kind.heading) + " Specific:", Tree::kLast);
  const py::object settings = config::require(opt_config, kind.name);
  std::array<py::object, 4> values;  // in the order of kind.keywords
  size_t next = 0;
  for (size_t i = 0; i < kind.settings.size(); ++i) {
    if (next == kind.weight_decay_slot) {
      values[next++] = py::reinterpret_borrow<py::object>(weight_decay);
    }
    const KindSetting& setting = kind.settings[i];
    const py::object value = config::require(settings, setting.key->text());
    tree.row(1, std::string(setting.label) + ": " + report::text(value),
             i + 1 == kind.settings.size());
    values[next++] = value;
  }
  return call(kOptim[*kind.torch_class], *kind.keywords, parameter_groups, values[0], values[1],
              values[2], values[3]);
}

py::object step_rule(py::object model, py::object opt_config) {
  const py::object opt_name = call_method(config::require(opt_config, "name"), kLower);
  const py::object base_lr = config::require(opt_config, "lr");

  report::print_line("\n🔧 Configuring Optimizer:");
  Tree tree;
  tree.row(0, "Type: " + report::text(call_method(opt_name, kUpper)));
  tree.row(0, "Base LR: " + report::text(base_lr));
  const py::object weight_decay = config::require(opt_config, "weight_decay");
  tree.row(0, "Weight Decay: " + report::text(weight_decay));

  py::list parameter_groups;
  const py::object group_configs = config::get(opt_config, "param_groups", py::list());
  if (args::to_bool(group_configs)) {
    add_pattern_groups(tree, model, group_configs, base_lr, parameter_groups);
  } else {
    const py::object layer_decay = config::get(opt_config, "layer_decay", py::dict());
    if (config::enabled(layer_decay)) {
      add_layer_decay_groups(tree, model, layer_decay, base_lr, parameter_groups);
    } else {
      tree.row(0, "Layer-wise Decay: Disabled");
      parameter_groups.append(param_group(call_method(model, kParameters), base_lr,
                                          py::str("model")));
    }
  }

  for (const OptimizerKind& kind : kOptimizerKinds) {
    if (opt_name.equal(py::str(kind.name))) {
      return build_optimizer(tree, kind, opt_config, weight_decay, parameter_groups);
    }
  }
  raise(PyExc_ValueError, "Unsupported optimizer: " + report::text(opt_name));
}

}  // namespace
}  // namespace vornic::utils

VORNIC_MODULE(step_rule, m) {
  m.doc() = "Optimizer factory with name-pattern parameter groups and layer-wise decay.";
  vornic::utils::kOptim.module();
  vornic::def_function(m, "step_rule(model, opt_config)", &vornic::utils::step_rule,
                       vornic::utils::kStepRuleDoc);
}
