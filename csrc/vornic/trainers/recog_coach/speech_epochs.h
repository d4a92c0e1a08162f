// One training pass and one validation pass of the speech trainer.
//
// Training: the spine's training pass (spine/training_pass.h) around the
// speech model's own batch: the forward pass under float16 autocast, the
// cross-entropy of the decoder against the golden tokens plus, when CTC is on
// (ctc_weight > 0), ctc_weight times the CTC loss of the encoder head.
// Running values are host numbers weighted by each batch's token count; the
// four read-backs per batch (tokens, cross-entropy, CTC, joint loss) are the
// only points where the host waits for the device.
//
// Validation: greedy recognition of the first five batches, measured with the
// error rates of speech_evaluation.h.
#pragma once

#include <array>
#include <cstdint>

#include <ATen/ATen.h>
#include <torch/csrc/utils/pybind.h>

#include "common/args.h"
#include "common/context_guard.h"
#include "common/python_api.h"
#include "common/tensor_args.h"
#include "common/unpack.h"
#include "vornic/trainers/recog_coach/recog_support.h"
#include "vornic/trainers/spine/names.h"
#include "vornic/trainers/spine/progress_bar.h"
#include "vornic/trainers/spine/running_loss.h"
#include "vornic/trainers/spine/training_pass.h"

namespace vornic::trainers::recog_coach {

namespace py = pybind11;

namespace training {

inline const Name kCeLoss{"ce_loss"};
inline const Name kCtcLoss{"ctc_loss"};
inline const Name kJointLoss{"joint_loss"};
inline const Name kPerplexity{"perplexity"};
inline const Name kAccStep{"acc_step"};
inline const Keywords kPostfix{kCeLoss, kCtcLoss, kJointLoss, kPerplexity, kAccStep};

// The token-weighted running losses of one pass.
struct RunningLosses {
  spine::RunningLoss ce;
  spine::RunningLoss ctc;
  spine::RunningLoss joint;
};

// The batch's entries moved to `device`, None kept: what `a, b, ... = batch`
// unpacks, with the interpreter's errors for a batch of another size.
inline std::array<py::object, 5> on_device(const py::object& batch, py::handle device) {
  py::list moved;
  for (py::handle entry : batch) {
    moved.append(entry.is_none() ? py::object(py::none())
                                 : call_method(entry, names::kTo, device));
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

// Forward pass and losses of one batch, run inside the autocast region; the
// model's attention maps become `running_att`.
inline BatchLosses forward_batch(py::handle self, const std::array<py::object, 5>& batch,
                                 py::object& running_att) {
  const auto& [feats, targets_shifted, targets_golden, feat_lengths, transcript_lengths] = batch;
  const auto [logits_object, attention, ctc_inputs] = unpack<3>(
      call(attr(self, names::kModel), feats, targets_shifted, feat_lengths, transcript_lengths));
  running_att = attention;
  const at::Tensor logits = tensor_of(logits_object, "the model's logits");
  const at::Tensor golden = tensor_of(targets_golden, "targets_golden");
  BatchLosses losses;
  losses.ce = tensor_of(call(attr(self, names::kCeCriterion),
                             py::cast(logits.reshape({-1, logits.size(-1)})),
                             py::cast(golden.reshape({-1}))),
                        "the cross-entropy loss");
  if (ctc_enabled(self)) {
    const py::object log_probs = ctc_inputs[py::handle(names::kLogProbs.ptr())];
    const py::object lengths = ctc_inputs[py::handle(names::kLengths.ptr())];
    const py::object ctc = call(attr(self, names::kCtcCriterion), log_probs, targets_golden,
                                lengths, transcript_lengths);
    losses.ctc = tensor_of(ctc, "the CTC loss");
    losses.joint = losses.ce + losses.ctc * args::to_double(attr(self, names::kCtcWeight));
  } else {
    losses.joint = losses.ce;
  }
  return losses;
}

}  // namespace training

// ASRTrainer._train_epoch(dataloader) -> (metrics, attention maps of the last batch).
inline py::tuple train_epoch(py::object self, py::object dataloader) {
  spine::TrainingPass pass(self, dataloader, "[Training ASR]");
  training::RunningLosses running;
  py::object running_att = py::none();

  pass.run(training::kPostfix, [&](py::object batch, py::handle autocast) {
    const auto entries = training::on_device(batch, attr(self, names::kDevice));
    batch = py::object();
    training::BatchLosses losses;
    with_context(autocast, [&](const py::object&) {
      losses = training::forward_batch(self, entries, running_att);
    });

    const int64_t tokens = tensor_of(entries[4], "transcript_lengths").sum().item<int64_t>();
    running.ce.add(losses.ce.item<double>(), tokens);
    running.ctc.add(training::ctc_enabled(self) ? losses.ctc.item<double>() : 0.0, tokens);
    running.joint.add(losses.joint.item<double>(), tokens);
    const double ce_mean = running.ce.mean();
    return spine::BatchOutcome<4>{
        py::cast(losses.joint),
        {spine::four_decimals(ce_mean), spine::four_decimals(running.ctc.mean()),
         spine::four_decimals(running.joint.mean()),
         spine::four_decimals(spine::perplexity_of(ce_mean))}};
  });

  const double ce_loss = running.ce.mean();
  py::dict metrics;
  metrics["ce_loss"] = ce_loss;
  metrics["ctc_loss"] = running.ctc.mean();
  metrics["joint_loss"] = running.joint.mean();
  metrics["perplexity_token"] = spine::perplexity_of(ce_loss);
  metrics["perplexity_char"] =
      spine::perplexity_of(args::to_double(spine::per_character(ce_loss, dataloader)));
  pass.close();
  return py::make_tuple(metrics, running_att);
}

// ASRTrainer._validate_epoch(dataloader) -> (metrics, recognition results).
inline py::tuple validate_epoch(py::object self, py::object dataloader) {
  const py::object results = self.attr("recognize")(dataloader);
  py::list references;
  py::list hypotheses;
  for (py::handle record : results) {
    references.append(record["target"]);
    hypotheses.append(record["generated"]);
  }
  const py::object metrics = self.attr("_calculate_asr_metrics")(references, hypotheses);
  return py::make_tuple(metrics, results);
}

}  // namespace vornic::trainers::recog_coach
