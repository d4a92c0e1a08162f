// LMTrainer._train_epoch and LMTrainer._validate_epoch: one pass over a
// loader of (targets_shifted, targets_golden, lengths) batches each, returning
// the token- and character-level cross-entropy and perplexity with the
// attention maps of the last batch.
//
// These loops are what a user waits for at small model sizes, so the glue
// around the model is kept thin: names interned once, calls through the
// vectorcall protocol, one autocast manager per pass entered for each batch,
// and the host waits for the device only at the two reads the running figures
// need (the batch's token count and its loss).  Each batch and its outputs
// are released before the allocator cache is emptied; the attention maps of
// the latest batch stay referenced, since the epochs return them.
#pragma once

#include <cstdint>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "common/context_guard.h"
#include "common/report.h"
#include "common/torch_modules.h"
#include "common/unpack.h"
#include "vornic/trainers/lm_support.h"
#include "vornic/trainers/running_loss.h"
#include "vornic/trainers/training_step.h"

namespace vornic::trainers::textmodel_coach {

namespace detail {

using namespace trainer_names;

inline const Name kAccStep{"acc_step"};
inline const Keywords kModelCall{names::kTargetLengths};
inline const Keywords kAutocastCall{kDtype};
inline const Keywords kTrainingPostfix{names::kCeLossToken, names::kPerplexityToken, kAccStep};
inline const Keywords kValidationPostfix{names::kCeLossToken, names::kPerplexityToken};

// One batch on the trainer's device, each tensor moved with its own `to`.
struct DeviceBatch {
  py::object shifted;  // (batch, length) int64, the model's input
  py::object golden;   // (batch, length) int64, the targets
  py::object lengths;  // (batch,) int64, tokens + 1 per sequence
};

inline DeviceBatch to_device(py::handle batch, py::handle device) {
  const auto [shifted, golden, lengths] = unpack<3>(batch);
  return {call_method(shifted, names::kTo, device), call_method(golden, names::kTo, device),
          call_method(lengths, names::kTo, device)};
}

// The model's attention maps for a batch, and the criterion's mean loss over
// every position of the flattened logits (batch * length, classes) against
// the flattened targets.  The logits go as soon as the loss holds them.
struct BatchOutputs {
  py::object loss;
  py::object attention;
};

inline BatchOutputs forward_and_loss(py::handle model, py::handle criterion,
                                     const DeviceBatch& batch) {
  auto [logits_object, attention] =
      unpack<2>(call(model, kModelCall, batch.shifted, batch.lengths));
  const at::Tensor& logits = tensor_of(logits_object, "the model's logits");
  const at::Tensor& golden = tensor_of(batch.golden, "targets_golden");
  py::object loss = call(criterion, py::cast(logits.reshape({-1, logits.size(-1)})),
                         py::cast(golden.reshape({-1})));
  return {std::move(loss), std::move(attention)};
}

// Host reads, one device wait each.
inline int64_t token_count(py::handle lengths) {
  return tensor_of(lengths, "lengths").sum().item<int64_t>();
}

inline double loss_value(py::handle loss) { return tensor_of(loss, "the loss").item<double>(); }

// Runs body(index, batch) for every batch of `loader`, then empties the GPU
// allocator cache once the batch and whatever the body made of it are gone.
template <typename Body>
void for_each_batch(py::handle loader, Body&& body) {
  const py::object iterator = steal(PyObject_GetIter(loader.ptr()));
  for (int64_t index = 0;; ++index) {
    PyObject* next = PyIter_Next(iterator.ptr());
    if (next == nullptr) {
      if (PyErr_Occurred()) {
        throw py::error_already_set();
      }
      return;
    }
    body(index, py::reinterpret_steal<py::object>(next));
    empty_device_cache();
  }
}

// The four figures of a pass from its cross-entropy per token: per character
// it is divided by the dataset's average number of characters per token
// (with the interpreter's division, so an average of 0 is its
// ZeroDivisionError), and each perplexity is its exponential.
inline py::dict epoch_metrics(double ce_loss_token, py::handle loader) {
  const py::object chars_per_token =
      call_method(attr(loader, names::kDataset), names::kGetAvgCharsPerToken);
  const py::object ce_loss_char =
      steal(PyNumber_TrueDivide(py::float_(ce_loss_token).ptr(), chars_per_token.ptr()));
  py::dict metrics;
  metrics[names::kCeLossToken.ptr()] = py::float_(ce_loss_token);
  metrics[names::kCeLossChar.ptr()] = ce_loss_char;
  metrics[names::kPerplexityToken.ptr()] = py::float_(perplexity_of(ce_loss_token));
  metrics[names::kPerplexityChar.ptr()] = py::float_(perplexity_of(args::to_double(ce_loss_char)));
  return metrics;
}

inline py::str four_decimals(double value) { return py::str(report::format(value, ".4f")); }

inline py::object loader_length(py::handle loader) { return py::int_(py::len(loader)); }

}  // namespace detail

// One training pass: float16 autocast around forward and loss, backward
// through the gradient scaler on the loss divided by the accumulation count
// G, an optimizer step after every G-th batch and one more after the last
// batch when the pass leaves a partial window.
inline py::tuple train_epoch(py::object self, py::object dataloader) {
  refuse_accumulation_below_one(self);
  const py::object model = attr(self, names::kModel);
  call_method(model, names::kTrain);
  const py::object bar = progress_bar(detail::loader_length(dataloader), "[Training LM]");
  RunningLoss running;
  call_method(attr(self, step_names::kOptimizer), step_names::kZeroGrad);

  const py::object device = attr(self, names::kDevice);
  const py::object criterion = attr(self, names::kCriterion);
  const py::object scaler = attr(self, step_names::kScaler);
  // One manager serves every batch: each `with` enters and leaves it anew,
  // and leaving clears its cache of float16 weight copies.
  const py::object autocast =
      call(kTorch[detail::kAutocast], detail::kAutocastCall, device, kTorch[detail::kFloat16]);
  py::object attention = py::none();

  detail::for_each_batch(dataloader, [&](int64_t index, py::object batch) {
    const detail::DeviceBatch moved = detail::to_device(batch, device);
    py::object loss;
    with_context(autocast, [&](const py::object&) {
      detail::BatchOutputs outputs = detail::forward_and_loss(model, criterion, moved);
      loss = std::move(outputs.loss);
      attention = std::move(outputs.attention);
    });
    const int64_t tokens = detail::token_count(moved.lengths);
    running.add(detail::loss_value(loss), tokens);
    loss = steal(PyNumber_TrueDivide(loss.ptr(), accumulation_count(self).ptr()));
    call_method(call_method(scaler, detail::kScale, loss), detail::kBackward);
    if (ends_window(index, accumulation_count(self))) {
      optimizer_step(self);
    }
    const double mean = running.mean();
    call(attr(bar, detail::kSetPostfix), detail::kTrainingPostfix, detail::four_decimals(mean),
         detail::four_decimals(perplexity_of(mean)),
         py::str(window_position(index, accumulation_count(self))));
    call_method(bar, step_names::kUpdate);
  });

  if (leaves_partial_window(detail::loader_length(dataloader), accumulation_count(self))) {
    optimizer_step(self);
  }
  const py::dict metrics = detail::epoch_metrics(running.mean(), dataloader);
  call_method(bar, detail::kClose);
  return py::make_tuple(metrics, attention);
}

// One validation pass in inference mode, at the model's own precision.
inline py::tuple validate_epoch(py::object self, py::object dataloader) {
  const py::object model = attr(self, names::kModel);
  call_method(model, names::kEval);
  const py::object bar = progress_bar(detail::loader_length(dataloader), "[Validating LM]");
  RunningLoss running;

  const py::object device = attr(self, names::kDevice);
  const py::object criterion = attr(self, names::kCriterion);
  py::object attention = py::none();

  detail::for_each_batch(dataloader, [&](int64_t, py::object batch) {
    const detail::DeviceBatch moved = detail::to_device(batch, device);
    py::object loss;
    {
      const c10::InferenceMode inference;
      detail::BatchOutputs outputs = detail::forward_and_loss(model, criterion, moved);
      loss = std::move(outputs.loss);
      attention = std::move(outputs.attention);
    }
    const int64_t tokens = detail::token_count(moved.lengths);
    running.add(detail::loss_value(loss), tokens);
    const double mean = running.mean();
    call(attr(bar, detail::kSetPostfix), detail::kValidationPostfix, detail::four_decimals(mean),
         detail::four_decimals(perplexity_of(mean)));
    call_method(bar, step_names::kUpdate);
  });

  const py::dict metrics = detail::epoch_metrics(running.mean(), dataloader);
  call_method(bar, detail::kClose);
  return py::make_tuple(metrics, attention);
}

}  // namespace vornic::trainers::textmodel_coach
