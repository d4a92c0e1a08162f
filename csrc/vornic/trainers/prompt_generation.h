// LMTrainer.generate: continuations of prompts sampled from a text loader's
// dataset, and the three decoding settings of evaluation.
//
// A generation draws its prompts (reseeding the interpreter's `random` with
// the setting's seed, so equal seeds give equal prompts), lets a fresh
// SequenceGenerator continue all of them as one batch in inference mode with
// the trainer's current model as score function, and returns one record per
// prompt: the decoded prompt, the dataset's own continuation, the generated
// one and its summed log-probability.  The search is sampling when `top_k` or
// `top_p` asks for it, else beam search when `beam_width` is above 1, else
// greedy search.  The total length is always the model's `max_len`: the
// setting's `max_length` is carried, not read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "common/config.h"
#include "common/native_function.h"
#include "common/report.h"
#include "common/unpack.h"
#include "vornic/trainers/lm_support.h"

namespace vornic::trainers::textmodel_coach {

namespace generation {

inline const Name kNumSamples{"num_samples"};
inline const Name kPromptLength{"prompt_length"};
inline const Name kSeed{"seed"};
inline const Name kMaxLength{"max_length"};
inline const Name kTemperature{"temperature"};
inline const Name kBeamWidth{"beam_width"};
inline const Name kRepeatPenalty{"repeat_penalty"};
inline const Name kTopK{"top_k"};
inline const Name kTopP{"top_p"};
inline const Name kScoreFn{"score_fn"};
inline const Name kGenerationConfig{"generation_config"};
inline const Name kSequenceGenerator{"SequenceGenerator"};
inline const Name kGenerateGreedy{"generate_greedy"};
inline const Name kGenerateBeam{"generate_beam"};
inline const Name kGenerateSample{"generate_sample"};
inline const Name kPostProcess{"post_process_sequence"};
inline const Name kPrompt{"prompt"};
inline const Name kOriginal{"original"};
inline const Name kGenerated{"generated"};
inline const Name kScoreKey{"score"};
inline const Keywords kGeneratorCall{kScoreFn, names::kTokenizer, kMaxLength, names::kDevice};
inline const Keywords kSampleCall{kNumSamples, kPromptLength, kSeed};
inline const Keywords kGreedyCall{kTemperature, kRepeatPenalty};
inline const Keywords kBeamCall{kBeamWidth, kTemperature, kRepeatPenalty};
inline const Keywords kSamplingCall{kTemperature, kTopK, kTopP};

inline constexpr int64_t kDefaultSeed = 24680;

// The settings used when the caller gives none, built afresh at each call.
inline py::dict default_config(py::handle max_len) {
  py::dict config;
  config[kNumSamples.ptr()] = py::int_(10);
  config[kPromptLength.ptr()] = py::int_(20);
  config[kSeed.ptr()] = py::int_(kDefaultSeed);
  config[kMaxLength.ptr()] = max_len;
  config[kTemperature.ptr()] = py::float_(1.0);
  config[kBeamWidth.ptr()] = py::int_(1);
  config[kRepeatPenalty.ptr()] = py::float_(1.0);
  config[kTopK.ptr()] = py::int_(0);
  config[kTopP.ptr()] = py::float_(0.0);
  return config;
}

// score_fn(x) -> trainer.model.score(x).  It holds the trainer, not the
// model, so a model replaced on the trainer is the one that scores.
inline py::object score_function(py::object trainer) {
  return make_function(
      "score_fn(x)",
      [trainer](py::object x) { return call_method(attr(trainer, names::kModel), names::kScore, x); },
      py::str(kModuleName), "Next-token logits of the trainer's model for prefixes x (N, L).",
      "LMTrainer.generate.<locals>.score_fn");
}

// The chosen search over `prompts`: (sequences, scores) with one row per
// prompt, the prompt in front of each row.  Beam search keeps its best
// hypothesis per prompt.
inline std::pair<py::object, py::object> search(py::handle generator, py::handle prompts,
                                                const py::dict& config) {
  const py::int_ zero(0);
  const py::float_ one(1.0);
  const py::object temperature = config::get(config, kTemperature, one);
  if (config::get(config, kTopK, zero) > zero ||
      config::get(config, kTopP, zero) > zero) {
    report::print_line("Generating with sampling...");
    auto [sequences, scores] =
        unpack<2>(call(attr(generator, kGenerateSample), kSamplingCall, prompts, temperature,
                       config::get(config, kTopK, zero), config::get(config, kTopP, one)));
    return {std::move(sequences), std::move(scores)};
  }
  const py::object beam_width = config::get(config, kBeamWidth, py::int_(1));
  const py::object repeat_penalty = config::get(config, kRepeatPenalty, one);
  if (beam_width > py::int_(1)) {
    report::print_line("Generating with beam search...");
    const auto [sequences, scores] = unpack<2>(call(attr(generator, kGenerateBeam), kBeamCall,
                                                    prompts, beam_width, temperature,
                                                    repeat_penalty));
    return {py::cast(tensor_of(sequences, "beam sequences").select(1, 0)),
            py::cast(tensor_of(scores, "beam scores").select(1, 0))};
  }
  report::print_line("Generating with greedy search...");
  auto [sequences, scores] = unpack<2>(
      call(attr(generator, kGenerateGreedy), kGreedyCall, prompts, temperature, repeat_penalty));
  return {std::move(sequences), std::move(scores)};
}

// The ids of a one-dimensional tensor from position `from` on, as a list of
// ints for the tokenizer.
inline py::list id_list(const at::Tensor& ids, int64_t from = 0) {
  const at::Tensor host = ids.slice(0, from).to(at::kCPU, at::kLong).contiguous();
  const int64_t* data = host.data_ptr<int64_t>();
  py::list list(host.numel());
  for (int64_t i = 0; i < host.numel(); ++i) {
    list[static_cast<size_t>(i)] = py::int_(data[i]);
  }
  return list;
}

// One record per prompt, walking prompts, cut rows, scores and the dataset's
// whole sequences together; texts after the prompt start at its length.
inline py::list records(py::handle tokenizer, const at::Tensor& prompts, py::handle rows,
                        const at::Tensor& scores, py::handle wholes) {
  const auto decode = [&](const py::list& ids) {
    return call_method(tokenizer, names::kDecode, ids);
  };
  const int64_t count = std::min({prompts.size(0), static_cast<int64_t>(py::len(rows)),
                                  scores.size(0), static_cast<int64_t>(py::len(wholes))});
  py::list results;
  for (int64_t i = 0; i < count; ++i) {
    const at::Tensor prompt = prompts[i];
    const int64_t length = prompt.size(0);
    const auto index = py::int_(i);
    py::dict record;
    record[kPrompt.ptr()] = decode(id_list(prompt));
    record[kOriginal.ptr()] = decode(id_list(tensor_of(wholes[index], "a sequence"), length));
    record[kGenerated.ptr()] = decode(id_list(tensor_of(rows[index], "a generated row"), length));
    record[kScoreKey.ptr()] = py::float_(scores[i].item<double>());
    results.append(record);
  }
  return results;
}

}  // namespace generation

inline py::list generate(py::object self, py::object dataloader,
                         std::optional<py::dict> generation_config) {
  const py::dict config = generation_config
                              ? *generation_config
                              : generation::default_config(
                                    attr(attr(self, names::kModel), names::kMaxLen));
  const py::object tokenizer = attr(self, names::kTokenizer);
  const py::object device = attr(self, names::kDevice);
  const py::object generator = call(
      kThisModule[generation::kSequenceGenerator], generation::kGeneratorCall,
      generation::score_function(self), tokenizer, attr(attr(self, names::kModel), names::kMaxLen),
      device);

  const py::object sample_prompts = attr(attr(dataloader, names::kDataset), names::kSamplePrompts);
  auto [prompts, wholes] = unpack<2>(call(
      sample_prompts, generation::kSampleCall,
      config::get(config, generation::kNumSamples, py::int_(10)),
      config::get(config, generation::kPromptLength, py::int_(10)),
      config::get(config, generation::kSeed, py::int_(generation::kDefaultSeed))));
  prompts = call_method(prompts, names::kTo, device);
  call_method(attr(self, names::kModel), names::kEval);

  std::pair<py::object, py::object> searched;
  {
    // No autograd record for the many calls of the score function.
    const c10::InferenceMode inference;
    searched = generation::search(generator, prompts, config);
  }
  const py::object rows =
      call_method(generator, generation::kPostProcess, searched.first, tokenizer);
  return generation::records(tokenizer, tensor_of(prompts, "prompts"), rows,
                             tensor_of(searched.second, "scores"), wholes);
}

// The three settings of evaluation, `greedy`, `beam` and `sample`, each a
// mapping of its own over the same 50 prompts of 10 ids.
inline py::dict evaluation_generation_configs(py::object self) {
  struct Decoding {
    const char* name;
    double temperature;
    int64_t beam_width;
    double repeat_penalty;
    int64_t top_k;
    double top_p;
  };
  static constexpr Decoding kSettings[] = {
      {"greedy", 1.0, 1, 1.0, 0, 0.0},
      {"beam", 1.0, 10, 1.2, 0, 0.0},
      {"sample", 1.0, 1, 1.0, 10, 0.95},
  };
  using namespace generation;
  py::dict common;
  common[kNumSamples.ptr()] = py::int_(50);
  common[kPromptLength.ptr()] = py::int_(10);
  common[kSeed.ptr()] = py::int_(kDefaultSeed);
  common[kMaxLength.ptr()] = attr(attr(self, names::kModel), names::kMaxLen);
  py::dict settings;
  for (const Decoding& decoding : kSettings) {
    py::dict setting = common.attr("copy")();
    setting[kTemperature.ptr()] = py::float_(decoding.temperature);
    setting[kBeamWidth.ptr()] = py::int_(decoding.beam_width);
    setting[kRepeatPenalty.ptr()] = py::float_(decoding.repeat_penalty);
    setting[kTopK.ptr()] = py::int_(decoding.top_k);
    setting[kTopP.ptr()] = py::float_(decoding.top_p);
    settings[decoding.name] = setting;
  }
  return settings;
}

}  // namespace vornic::trainers::textmodel_coach
