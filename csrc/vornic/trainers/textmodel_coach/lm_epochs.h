// LMTrainer._train_epoch and LMTrainer._validate_epoch: one pass over a
// loader of (targets_shifted, targets_golden, lengths) batches each, returning
// the token- and character-level cross-entropy and perplexity with the
// attention maps of the last batch.
//
// The training pass, its accumulation window and its progress bar are the
// spine's (training_pass.h); what is the language model's own is the forward
// pass, the loss and the figures.  These loops are what a user waits for at
// small model sizes, so the glue around the model is kept thin: names
// interned once, calls through the vectorcall protocol, and the host waits
// for the device only at the two reads the running figures need (the
// batch's token count and its loss).
#pragma once

#include <cstdint>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "common/args.h"
#include "common/context_guard.h"
#include "common/tensor_args.h"
#include "common/unpack.h"
#include "vornic/trainers/spine/batch_loop.h"
#include "vornic/trainers/spine/names.h"
#include "vornic/trainers/spine/progress_bar.h"
#include "vornic/trainers/spine/running_loss.h"
#include "vornic/trainers/spine/training_pass.h"
#include "vornic/trainers/textmodel_coach/lm_support.h"

namespace vornic::trainers::textmodel_coach {

namespace detail {

inline const Name kCeLossToken{"ce_loss_token"};
inline const Name kPerplexityToken{"perplexity_token"};
inline const Name kAccStep{"acc_step"};
inline const Keywords kModelCall{names::kTargetLengths};
inline const Keywords kTrainingPostfix{kCeLossToken, kPerplexityToken, kAccStep};
inline const Keywords kValidationPostfix{kCeLossToken, kPerplexityToken};

// One batch on the trainer's device, each tensor moved with its own `to`.
struct DeviceBatch {
  py::object shifted;  // (batch, length) int64, the model's input
  py::object golden;   // (batch, length) int64, the targets
  py::object lengths;  // (batch,) int64, tokens + 1 per sequence
};

inline DeviceBatch to_device(py::handle batch, py::handle device) {
  const auto [shifted, golden, lengths] = unpack<3>(batch);
  return {call_method(shifted, names::kTo, device),
          call_method(golden, names::kTo, device),
          call_method(lengths, names::kTo, device)};
}

// The criterion's mean loss over every position of the flattened logits
// (batch * length, classes) against the flattened targets, with the model's
// attention maps.  The logits go as soon as the loss holds them.
struct BatchOutputs {
  py::object loss;
  py::object attention;
};

inline BatchOutputs forward_and_loss(py::handle model, py::handle criterion,
                                     const DeviceBatch& batch) {
  auto [logits_object, attention] =
      unpack<2>(call(model, kModelCall, batch.shifted, batch.lengths));
  const at::Tensor logits = tensor_of(logits_object, "the model's logits");
  const at::Tensor golden = tensor_of(batch.golden, "targets_golden");
  py::object loss = call(criterion, py::cast(logits.reshape({-1, logits.size(-1)})),
                         py::cast(golden.reshape({-1})));
  return {std::move(loss), std::move(attention)};
}

// The batch's token count and loss, read back into `running`: the two
// points where the host waits for the device.
inline void add_to(spine::RunningLoss& running, const DeviceBatch& batch, py::handle loss) {
  const int64_t tokens = tensor_of(batch.lengths, "lengths").sum().item<int64_t>();
  running.add(tensor_of(loss, "the loss").item<double>(), tokens);
}

// The four figures of a pass from its cross-entropy per token: per token and
// per character, each with its perplexity.
inline py::dict epoch_metrics(double ce_loss_token, py::handle loader) {
  const py::object ce_loss_char = spine::per_character(ce_loss_token, loader);
  py::dict metrics;
  metrics["ce_loss_token"] = ce_loss_token;
  metrics["ce_loss_char"] = ce_loss_char;
  metrics["perplexity_token"] = spine::perplexity_of(ce_loss_token);
  metrics["perplexity_char"] = spine::perplexity_of(args::to_double(ce_loss_char));
  return metrics;
}

}  // namespace detail

// One training pass: the model's forward pass and cross-entropy inside the
// pass's autocast region; the rest is the spine's training pass.
inline py::tuple train_epoch(py::object self, py::object dataloader) {
  spine::TrainingPass pass(self, dataloader, "[Training LM]");
  const py::object model = attr(self, names::kModel);
  const py::object criterion = self.attr("criterion");
  const py::object device = self.attr("device");
  spine::RunningLoss running;
  py::object attention = py::none();

  pass.run(detail::kTrainingPostfix, [&](py::object batch, py::handle autocast) {
    const detail::DeviceBatch moved = detail::to_device(batch, device);
    py::object loss;
    with_context(autocast, [&](const py::object&) {
      detail::BatchOutputs outputs = detail::forward_and_loss(model, criterion, moved);
      loss = std::move(outputs.loss);
      attention = std::move(outputs.attention);
    });
    detail::add_to(running, moved, loss);
    const double mean = running.mean();
    return spine::BatchOutcome<2>{
        std::move(loss),
        {spine::four_decimals(mean), spine::four_decimals(spine::perplexity_of(mean))}};
  });

  const py::dict metrics = detail::epoch_metrics(running.mean(), dataloader);
  pass.close();
  return py::make_tuple(metrics, attention);
}

// One validation pass in inference mode, at the model's own precision.
inline py::tuple validate_epoch(py::object self, py::object dataloader) {
  const py::object model = attr(self, names::kModel);
  model.attr("eval")();
  spine::ProgressBar bar(dataloader, "[Validating LM]");
  const py::object criterion = self.attr("criterion");
  const py::object device = self.attr("device");
  spine::RunningLoss running;
  py::object attention = py::none();

  spine::for_each_batch(dataloader, [&](int64_t, py::object batch) {
    const detail::DeviceBatch moved = detail::to_device(batch, device);
    py::object loss;
    {
      const c10::InferenceMode inference;
      detail::BatchOutputs outputs = detail::forward_and_loss(model, criterion, moved);
      loss = std::move(outputs.loss);
      attention = std::move(outputs.attention);
    }
    detail::add_to(running, moved, loss);
    const double mean = running.mean();
    bar.set_postfix(detail::kValidationPostfix, spine::four_decimals(mean),
                    spine::four_decimals(spine::perplexity_of(mean)));
    bar.advance();
  });

  const py::dict metrics = detail::epoch_metrics(running.mean(), dataloader);
  bar.close();
  return py::make_tuple(metrics, attention);
}

}  // namespace vornic::trainers::textmodel_coach
