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

namespace vornic::trainers::textmodel_coach {

namespace py = pybind11;

inline constexpr const char* kModuleName = "vornic.trainers.textmodel_coach";

// The module's own globals (BaseTrainer, SequenceGenerator, ...), looked up at
// each use as a Python module's code would, so patching them is seen.
inline const ModuleRef kThisModule{kModuleName};

namespace names {
// Trainer attributes and methods.
inline const Name kModel{"model"};
inline const Name kTokenizer{"tokenizer"};
inline const Name kDevice{"device"};
inline const Name kCriterion{"criterion"};
inline const Name kCurrentEpoch{"current_epoch"};
inline const Name kBestMetric{"best_metric"};
inline const Name kTrainEpoch{"_train_epoch"};
inline const Name kValidateEpoch{"_validate_epoch"};
inline const Name kGenerate{"generate"};
inline const Name kEvaluationConfigs{"_get_evaluation_generation_configs"};
inline const Name kLogMetrics{"_log_metrics"};
inline const Name kSaveAttentionPlot{"_save_attention_plot"};
inline const Name kSaveGeneratedText{"_save_generated_text"};
inline const Name kSaveCheckpoint{"save_checkpoint"};
// Members of the model, the loaders and their datasets, and tensors.
inline const Name kTrain{"train"};
inline const Name kEval{"eval"};
inline const Name kTo{"to"};
inline const Name kScore{"score"};
inline const Name kMaxLen{"max_len"};
inline const Name kTargetLengths{"target_lengths"};
inline const Name kDataset{"dataset"};
inline const Name kAvgCharsPerToken{"get_avg_chars_per_token"};
inline const Name kSamplePrompts{"sample_prompts"};
inline const Name kPadId{"pad_id"};
inline const Name kDecode{"decode"};
// Metric keys.
inline const Name kCeLossToken{"ce_loss_token"};
inline const Name kCeLossChar{"ce_loss_char"};
inline const Name kPerplexityToken{"perplexity_token"};
inline const Name kPerplexityChar{"perplexity_char"};
}  // namespace names

// The tensor behind a Python tensor object; anything else is a TypeError
// naming what was expected, where ATen would have no word for it.
inline const at::Tensor& tensor_of(py::handle value, const char* what) {
  if (!is_tensor(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be a tensor, got %.200s", what,
                 Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  return THPVariable_Unpack(value.ptr());
}

inline py::object wrap(at::Tensor tensor) { return py::cast(std::move(tensor)); }

// mapping[key].
inline py::object item(py::handle mapping, const Name& key) {
  return steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

// The interpreter's rich comparison `a <op> b` (op Py_LT, Py_GT, ...), so
// that any number a configuration or a metric holds compares as in Python.
inline bool compares(py::handle a, py::handle b, int operation) {
  const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), operation);
  if (result < 0) {
    throw py::error_already_set();
  }
  return result != 0;
}

}  // namespace vornic::trainers::textmodel_coach
