// ASRTrainer.recognize: batched decoding with optional language-model fusion.
//
// Each batch is encoded once; a SequenceGenerator then extends start-of-
// sequence prompts by greedy or beam search, calling a score function made for
// that batch.  The score function runs the recognizer's decoder over the whole
// prefix at every step (plus `lm_weight` times the fusion model's logits) and
// carries nothing from step to step, except this: in beam search the generator
// hands over B x K prefix rows grouped by utterance, and the encoder output
// and padding mask are repeated K times per utterance once, at the first step
// that needs them, rather than at every step.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>
#include <torch/csrc/utils/pybind.h>

#include "common/args.h"
#include "common/config.h"
#include "common/errors.h"
#include "common/native_function.h"
#include "common/python_api.h"
#include "common/report.h"
#include "common/tensor_args.h"
#include "common/unpack.h"
#include "vornic/trainers/recog_coach/recog_support.h"
#include "vornic/trainers/spine/batch_loop.h"
#include "vornic/trainers/spine/names.h"
#include "vornic/trainers/spine/progress_bar.h"

namespace vornic::trainers::recog_coach {

namespace py = pybind11;

namespace recognition {
// Keys of a RecognitionConfig read for every batch or decoding step.
inline const Name kNumBatches{"num_batches"};
inline const Name kBeamWidth{"beam_width"};
inline const Name kTemperature{"temperature"};
inline const Name kRepeatPenalty{"repeat_penalty"};
inline const Name kLmWeight{"lm_weight"};
inline const Name kLmModel{"lm_model"};
// Calls and keys of every batch or record.
inline const Name kScoreFn{"score_fn"};
inline const Name kSosId{"sos_id"};
inline const Name kGenerateGreedy{"generate_greedy"};
inline const Name kGenerateBeam{"generate_beam"};
inline const Name kPostProcessSequence{"post_process_sequence"};
inline const Name kSkipSpecialTokens{"skip_special_tokens"};
inline const Name kTarget{"target"};
inline const Name kGenerated{"generated"};
inline const Keywords kBeamKeywords{kBeamWidth, kTemperature, kRepeatPenalty};
inline const Keywords kGreedyKeywords{kTemperature};
inline const Keywords kDecodeKeywords{kSkipSpecialTokens};
}  // namespace recognition

using namespace recognition;

constexpr const char* kNoLengthMessage =
    "text_max_len is not set. Please run training loop first or provide a max_length";

// The configuration used when the caller gives none: greedy search over the
// first five batches, no fusion.
inline py::dict default_recognition_config() {
  py::dict config;
  config["num_batches"] = 5;
  config["beam_width"] = 1;
  config["temperature"] = 1.0;
  config["repeat_penalty"] = 1.0;
  config["lm_weight"] = 0.0;
  config["lm_model"] = py::none();
  return config;
}

// The state one batch's score function closes over.
class BatchScorer {
 public:
  BatchScorer(py::object trainer, py::dict config, py::object encoder_output,
              py::object pad_mask_src)
      : trainer_(std::move(trainer)),
        config_(std::move(config)),
        encoder_output_(std::move(encoder_output)),
        pad_mask_src_(std::move(pad_mask_src)) {}

  // Next-token logits (N, V) of the prefixes `x` (N, L).
  at::Tensor operator()(const at::Tensor& x) {
    if (!encoder_output_) {
      raise(PyExc_RuntimeError,
            "this score function belongs to a batch whose decoding has finished");
    }
    const auto [encoder_output, pad_mask_src] = paired_with(x.size(0));
    const py::object prefixes = py::cast(x);
    at::Tensor logits = tensor_of(call_method(attr(trainer_, names::kModel), names::kScore,
                                              prefixes, encoder_output, pad_mask_src),
                                  "the model's score");
    const py::object lm_model = config::get(config_, kLmModel, py::none());
    if (!lm_model.is_none()) {
      const at::Tensor lm_logits =
          tensor_of(call_method(lm_model, names::kScore, prefixes), "the language model's score");
      const double lm_weight = args::to_double(config::require(config_, kLmWeight));
      logits = logits + lm_logits * lm_weight;
    }
    return logits;
  }

  // Lets go of the batch's tensors once its decoding is done.
  void release() {
    encoder_output_ = py::object();
    pad_mask_src_ = py::object();
    expanded_output_ = py::object();
    expanded_mask_ = py::object();
  }

 private:
  // The encoder output and padding mask row-aligned with `rows` prefixes:
  // as they are for one prefix per utterance, each utterance's row repeated
  // rows / B times in a row for beam search.
  std::pair<py::object, py::object> paired_with(int64_t rows) {
    const at::Tensor output = tensor_of(encoder_output_, "the encoder output");
    const int64_t batch = output.size(0);
    if (rows == batch) {
      return {encoder_output_, pad_mask_src_};
    }
    if (expanded_rows_ != rows) {
      if (batch == 0) {
        raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
      }
      const int64_t beams = rows / batch;
      expanded_output_ = py::cast(output.repeat_interleave(beams, 0));
      expanded_mask_ = py::cast(
          tensor_of(pad_mask_src_, "the source padding mask").repeat_interleave(beams, 0));
      expanded_rows_ = rows;
    }
    return {expanded_output_, expanded_mask_};
  }

  py::object trainer_;
  py::dict config_;
  py::object encoder_output_;
  py::object pad_mask_src_;
  int64_t expanded_rows_ = -1;
  py::object expanded_output_;
  py::object expanded_mask_;
};

// The score function of one batch, a compiled function closing over `scorer`.
inline py::object score_function(const std::shared_ptr<BatchScorer>& scorer) {
  return make_function(
      "get_score(x: Tensor)", [scorer](const at::Tensor& x) { return (*scorer)(x); },
      py::str(kModuleName), "Next-token logits of the prefixes `x`.",
      "ASRTrainer.recognize.<locals>.get_score");
}

// The ids of a 1-D token tensor as a list of ints.
inline py::list token_list(const at::Tensor& row) {
  const at::Tensor ids = row.to(at::kCPU, at::kLong).contiguous();
  py::list tokens(ids.numel());
  const int64_t* data = ids.data_ptr<int64_t>();
  for (int64_t i = 0; i < ids.numel(); ++i) {
    tokens[i] = py::int_(data[i]);
  }
  return tokens;
}

inline py::object decoded_text(py::handle tokenizer, py::handle row) {
  return call(attr(tokenizer, names::kDecode), kDecodeKeywords,
              token_list(tensor_of(row, "a decoded row")), py::bool_(true));
}

// (sequences, scores) of one batch: the best beam of every utterance, or the
// greedy result.
inline std::pair<at::Tensor, at::Tensor> decode_batch(const py::object& generator,
                                                      const py::dict& config,
                                                      const at::Tensor& prompts) {
  const py::object one = py::float_(1.0);
  const py::object beam_width = config::require(config, kBeamWidth);
  if (beam_width > py::int_(1)) {
    const auto [sequences, scores] = unpack<2>(
        call(attr(generator, kGenerateBeam), kBeamKeywords, py::cast(prompts), beam_width,
             config::get(config, kTemperature, one), config::get(config, kRepeatPenalty, one)));
    return {tensor_of(sequences, "the beam sequences").select(1, 0),
            tensor_of(scores, "the beam scores").select(1, 0)};
  }
  const auto [sequences, scores] = unpack<2>(call(attr(generator, kGenerateGreedy),
                                                  kGreedyKeywords, py::cast(prompts),
                                                  config::get(config, kTemperature, one)));
  return {tensor_of(sequences, "the greedy sequences"), tensor_of(scores, "the greedy scores")};
}

// Appends one record per row: target (when there are golden tokens),
// generated text and score.
inline void append_records(py::list& results, py::handle tokenizer, const py::object& generator,
                           const at::Tensor& sequences, const at::Tensor& scores,
                           const py::object& targets_golden) {
  const py::object predictions =
      call_method(generator, kPostProcessSequence, py::cast(sequences), tokenizer);
  py::object targets;
  if (!targets_golden.is_none()) {
    targets = call_method(generator, kPostProcessSequence, targets_golden, tokenizer);
  }
  const at::Tensor host_scores = scores.to(at::kCPU, at::kDouble).contiguous();
  const double* score = host_scores.data_ptr<double>();
  const int64_t rows = py::len(predictions);
  for (int64_t j = 0; j < rows; ++j) {
    py::dict record;
    if (targets) {
      record[py::handle(kTarget.ptr())] = decoded_text(tokenizer, targets[py::int_(j)]);
    }
    record[py::handle(kGenerated.ptr())] = decoded_text(tokenizer, predictions[py::int_(j)]);
    record[py::handle(names::kScore.ptr())] = py::float_(score[j]);
    results.append(record);
  }
}

// What one batch's decoding leaves for post-processing.
struct DecodedBatch {
  at::Tensor sequences;       // (B, L): the best beam, or the greedy result
  at::Tensor scores;          // (B,)
  py::object targets_golden;  // on the device, or None
};

// Encodes one batch once and decodes it with a score function made for it.
// The features, their lengths, the prompts, the encoder output and its mask
// are released on return, before the device cache is emptied.
inline DecodedBatch decode_one(py::handle self, const py::object& generator, const py::dict& config,
                               py::object batch) {
  const py::object device = attr(self, names::kDevice);
  auto [feats, targets_shifted, targets_golden, feat_lengths, transcript_lengths] =
      unpack<5>(batch);
  batch = py::object();
  feats = call_method(feats, names::kTo, device);
  feat_lengths = call_method(feat_lengths, names::kTo, device);
  if (!targets_golden.is_none()) {
    targets_golden = call_method(targets_golden, names::kTo, device);
  }
  std::shared_ptr<BatchScorer> scorer;
  {
    // Only the encoder output and the padding mask are kept.
    const auto encoded =
        unpack<4>(call_method(attr(self, names::kModel), names::kEncode, feats, feat_lengths));
    scorer = std::make_shared<BatchScorer>(py::reinterpret_borrow<py::object>(self), config,
                                           encoded[0], encoded[1]);
  }
  set_attr(generator, kScoreFn, score_function(scorer));
  const int64_t sos_id = args::to_index(attr(self.attr("tokenizer"), kSosId), "sos_id");
  const at::Tensor features = tensor_of(feats, "feats");
  const at::Tensor prompts =
      at::full({features.size(0), 1}, sos_id,
               at::TensorOptions().dtype(at::kLong).device(features.device()));
  auto [sequences, scores] = decode_batch(generator, config, prompts);
  scorer->release();
  return {std::move(sequences), std::move(scores), std::move(targets_golden)};
}

// ASRTrainer.recognize(dataloader, recognition_config=None, config_name=None,
// max_length=None) -> list of result records.
inline py::list recognize(py::object self, py::object dataloader, py::object recognition_config,
                          py::object config_name, py::object max_length) {
  if (max_length.is_none() && !has_attribute(self, "text_max_len")) {
    raise(PyExc_ValueError, kNoLengthMessage);
  }
  if (recognition_config.is_none()) {
    recognition_config = default_recognition_config();
    config_name = py::str("greedy");
  }
  const auto config = py::reinterpret_borrow<py::dict>(recognition_config);
  const py::object device = self.attr("device");
  const py::object lm_model = config::get(config, kLmModel, py::none());
  if (!lm_model.is_none()) {
    lm_model.attr("eval")();
    lm_model.attr("to")(device);
  }
  const py::object tokenizer = self.attr("tokenizer");
  const py::object length = max_length.is_none() ? self.attr("text_max_len") : max_length;
  const py::object generator = global("SequenceGenerator")(
      py::arg("score_fn") = py::none(), py::arg("tokenizer") = tokenizer,
      py::arg("max_length") = length, py::arg("device") = device);
  self.attr("model").attr("eval")();
  const std::string label = config_name.is_none() ? "None" : report::text(config_name);
  spine::ProgressBar bar(dataloader, "[Recognizing ASR] : " + label);

  py::list results;
  const c10::InferenceMode inference;
  spine::BatchIterator batches(dataloader);
  for (int64_t index = 0;; ++index) {
    py::object batch = batches.next();
    if (!batch) {
      break;
    }
    const DecodedBatch decoded = decode_one(self, generator, config, std::move(batch));
    spine::empty_device_cache();
    append_records(results, tokenizer, generator, decoded.sequences, decoded.scores,
                   decoded.targets_golden);
    bar.advance();
    const py::object num_batches = config::require(config, kNumBatches);
    if (!num_batches.is_none() && py::int_(index) >= num_batches - py::int_(1)) {
      break;
    }
  }
  bar.close();
  return results;
}

}  // namespace vornic::trainers::recog_coach
