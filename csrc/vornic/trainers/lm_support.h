// Names and small helpers shared by the parts of vornic.trainers.textmodel_coach.
//
// Every name the per-batch loops and the epoch loop look up is interned once
// here.  Trainer state is read through attributes of `self` and every service
// is called as a method of `self`, so trainers derived in Python or C++ can
// replace any of it.
#pragma once

#include <ATen/ATen.h>

#include "common/python_api.h"
#include "common/tensor_args.h"
#include "vornic/trainers/trainer_names.h"

namespace vornic::trainers::textmodel_coach {

namespace py = pybind11;

inline constexpr const char* kModuleName = "vornic.trainers.textmodel_coach";

// The module's own globals (BaseTrainer, SequenceGenerator, ...), looked up at
// each use as a Python module's code would, so patching them is seen.
inline const ModuleRef kThisModule{kModuleName};

namespace names {
using namespace trainer_names;

// Trainer attributes and methods.
inline const Name kCriterion{"criterion"};
inline const Name kGenerate{"generate"};
inline const Name kEvaluationConfigs{"_get_evaluation_generation_configs"};
// Members of the model, the loaders and their datasets, and tensors.
inline const Name kMaxLen{"max_len"};
inline const Name kTargetLengths{"target_lengths"};
inline const Name kSamplePrompts{"sample_prompts"};
// Metric keys.
inline const Name kCeLossToken{"ce_loss_token"};
inline const Name kCeLossChar{"ce_loss_char"};
inline const Name kPerplexityToken{"perplexity_token"};
inline const Name kPerplexityChar{"perplexity_char"};
}  // namespace names

}  // namespace vornic::trainers::textmodel_coach
