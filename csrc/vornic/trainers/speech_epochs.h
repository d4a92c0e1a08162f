// One training pass and one validation pass of the speech trainer.
//
// Training: every SpeechBatch runs forward under float16 autocast; its loss is
// the cross-entropy of the decoder against the golden tokens plus, when CTC is
// on (ctc_weight > 0), ctc_weight times the CTC loss of the encoder head.  The
// loss, divided by the accumulation count, goes backward through the gradient
// scaler, and the optimizer steps by the rules of training_step.h.  Running
// values are host numbers weighted by each batch's token count; the four
// read-backs per batch (tokens, cross-entropy, CTC, joint loss) are the only
// points where the host waits for the device.
//
// Validation: greedy recognition of the first five batches, measured with the
// error rates of error_rates.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <ATen/ATen.h>
#include <torch/csrc/utils/pybind.h>

#include "common/args.h"
#include "common/context_guard.h"
#include "common/errors.h"
#include "common/python_api.h"
#include "common/report.h"
#include "common/unpack.h"
#include "vornic/trainers/recog_support.h"
#include "vornic/trainers/running_loss.h"
#include "vornic/trainers/training_step.h"

namespace vornic::trainers::recog_coach {

namespace py = pybind11;

inline const Name kCeLoss{"ce_loss"};
inline const Name kCtcLoss{"ctc_loss"};
inline const Name kJointLoss{"joint_loss"};
inline const Name kPerplexity{"perplexity"};
inline const Name kAccStep{"acc_step"};
inline const Name kLogProbs{"log_probs"};
inline const Name kLengths{"lengths"};
inline const Keywords kPostfixKeywords{kCeLoss, kCtcLoss, kJointLoss, kPerplexity, kAccStep};
inline const Keywords kAutocastKeywords{names::kDeviceType, names::kDtype};

// The token-weighted running losses of one pass.
struct RunningLosses {
  RunningLoss ce;
  RunningLoss ctc;
  RunningLoss joint;
};

// The batch's entries moved to `device`, None kept: what `a, b, ... = batch`
// unpacks, with the interpreter's errors for a batch of another size.
inline std::array<py::object, 5> batch_on_device(const py::object& batch, py::handle device) {
  py::list moved;
  for (py::handle entry : batch) {
    moved.append(entry.is_none() ? py::object(py::none()) : call_method(entry, names::kTo, device));
  }
  return unpack<5>(moved);
}

// ctc_weight > 0, by the interpreter's comparison: a weight that cannot be
// compared with a number raises its TypeError.
inline bool ctc_enabled(py::handle trainer) {
  return attr(trainer, names::kCtcWeight) > py::int_(0);
}

// The losses of one batch, as the autocast region leaves them.
struct BatchLosses {
  at::Tensor ce;
  at::Tensor ctc;  // undefined when CTC is off
  at::Tensor joint;
};

// Forward pass and losses of one batch under float16 autocast; the model's
// attention maps become `running_att`.
inline BatchLosses forward_batch(py::handle self, const std::array<py::object, 5>& batch,
                                 py::object& running_att) {
  const auto& [feats, targets_shifted, targets_golden, feat_lengths, transcript_lengths] = batch;
  const py::object device = attr(self, names::kDevice);
  const py::object autocast = call(attr(global(names::kTorch), names::kAutocast), kAutocastKeywords,
                                   device, attr(global(names::kTorch), names::kFloat16));
  BatchLosses losses;
  with_context(autocast, [&](const py::object&) {
    const auto outputs = unpack<3>(
        call(attr(self, names::kModel), feats, targets_shifted, feat_lengths, transcript_lengths));
    running_att = outputs[1];
    const at::Tensor logits = outputs[0].cast<at::Tensor>();
    const at::Tensor golden = targets_golden.cast<at::Tensor>();
    losses.ce =
        call(attr(self, names::kCeCriterion), py::cast(logits.reshape({-1, logits.size(-1)})),
             py::cast(golden.reshape({-1})))
            .cast<at::Tensor>();
    if (ctc_enabled(self)) {
      const py::object& ctc_inputs = outputs[2];
      const py::object log_probs = ctc_inputs[key(kLogProbs)];
      const py::object lengths = ctc_inputs[key(kLengths)];
      losses.ctc = call(attr(self, names::kCtcCriterion), log_probs, targets_golden, lengths,
                        transcript_lengths)
                       .cast<at::Tensor>();
      const double weight = args::to_double(attr(self, names::kCtcWeight));
      losses.joint = losses.ce + losses.ctc * weight;
    } else {
      losses.joint = losses.ce;
    }
  });
  return losses;
}

// One batch: forward, sums, backward and, at the end of a window, the
// optimizer step.  Everything the batch made is released on return.
inline void train_batch(py::handle self, int64_t index, py::object batch, RunningLosses& running,
                        py::object& running_att, py::handle bar) {
  const auto entries = batch_on_device(batch, attr(self, names::kDevice));
  batch = py::object();
  const BatchLosses losses = forward_batch(self, entries, running_att);

  const int64_t batch_tokens = entries[4].cast<at::Tensor>().sum().item<int64_t>();
  running.ce.add(losses.ce.item<double>(), batch_tokens);
  running.ctc.add(ctc_enabled(self) ? losses.ctc.item<double>() : 0.0, batch_tokens);
  running.joint.add(losses.joint.item<double>(), batch_tokens);

  const at::Tensor divided = losses.joint / args::to_double(accumulation_count(self));
  call_method(call_method(attr(self, names::kScaler), names::kScale, py::cast(divided)),
              names::kBackward);
  if (ends_window(index, accumulation_count(self))) {
    optimizer_step(self);
  }

  const double ce_mean = running.ce.mean();
  call(attr(bar, names::kSetPostfix), kPostfixKeywords, py::str(report::format(ce_mean, ".4f")),
       py::str(report::format(running.ctc.mean(), ".4f")),
       py::str(report::format(running.joint.mean(), ".4f")),
       py::str(report::format(perplexity_of(ce_mean), ".4f")),
       py::str(window_position(index, accumulation_count(self))));
  call_method(bar, names::kUpdate, py::int_(1));
}

// ASRTrainer._train_epoch(dataloader) -> (metrics, attention maps of the last batch).
inline py::tuple train_epoch(py::object self, py::object dataloader) {
  refuse_negative_accumulation(self);
  call_method(attr(self, names::kModel), names::kTrain);
  BarScope bar(progress_bar(py::int_(py::len(dataloader)), "[Training ASR]"));
  RunningLosses running;
  py::object running_att = py::none();
  call_method(attr(self, names::kOptimizer), step_names::kZeroGrad);

  const py::object batches = iterate(dataloader);
  int64_t index = 0;
  for (py::object batch = next_item(batches); batch; batch = next_item(batches), ++index) {
    train_batch(self, index, std::move(batch), running, running_att, bar.bar());
    empty_device_cache();
  }
  if (leaves_partial_window(py::int_(py::len(dataloader)), accumulation_count(self))) {
    optimizer_step(self);
  }

  const double ce_loss = running.ce.mean();
  py::dict metrics;
  metrics["ce_loss"] = ce_loss;
  metrics["ctc_loss"] = running.ctc.mean();
  metrics["joint_loss"] = running.joint.mean();
  metrics["perplexity_token"] = perplexity_of(ce_loss);
  const py::object chars_per_token =
      call_method(attr(dataloader, names::kDataset), names::kGetAvgCharsPerToken);
  metrics["perplexity_char"] =
      perplexity_of(args::to_double(py::float_(ce_loss) / chars_per_token));
  bar.close();
  return py::make_tuple(metrics, running_att);
}

// ASRTrainer._validate_epoch(dataloader) -> (metrics, recognition results).
inline py::tuple validate_epoch(py::object self, py::object dataloader) {
  const py::object results = call_method(self, names::kRecognize, dataloader);
  py::list references;
  py::list hypotheses;
  for (py::handle record : results) {
    references.append(record["target"]);
    hypotheses.append(record["generated"]);
  }
  const py::object metrics = call_method(self, names::kCalculateAsrMetrics, references, hypotheses);
  return py::make_tuple(metrics, results);
}

}  // namespace vornic::trainers::recog_coach
