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
#include <optional>
#include <string>
#include <utility>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "common/config.h"
#include "common/native_function.h"
#include "common/report.h"
#include "common/tensor_args.h"
#include "common/unpack.h"
#include "vornic/trainers/textmodel_coach/lm_support.h"

namespace vornic::trainers::textmodel_coach {

namespace generation {

inline constexpr int64_t kDefaultSeed = 24680;

// The prompt length of generation without settings, the one every epoch of
// `train` runs on the validation loader.
inline constexpr int64_t kDefaultPromptLength = 20;

// The settings used when the caller gives none, built afresh at each call.
inline py::dict default_config(py::handle max_len) {
  py::dict config;
  config["num_samples"] = 10;
  config["prompt_length"] = kDefaultPromptLength;
  config["seed"] = kDefaultSeed;
  config["max_length"] = max_len;
  config["temperature"] = 1.0;
  config["beam_width"] = 1;
  config["repeat_penalty"] = 1.0;
  config["top_k"] = 0;
  config["top_p"] = 0.0;
  return config;
}

// score_fn(x) -> trainer.model.score(x), called at every step of the search.
// It holds the trainer, not the model, so a model replaced on the trainer is
// the one that scores.
inline py::object score_function(py::object trainer) {
  return make_function(
      "score_fn(x)",
      [trainer](py::object x) {
        return call_method(attr(trainer, names::kModel), names::kScore, x);
      },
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
  const py::object temperature = config::get(config, "temperature", one);
  if (config::get(config, "top_k", zero) > zero || config::get(config, "top_p", zero) > zero) {
    report::print_line("Generating with sampling...");
    auto [sequences, scores] = unpack<2>(generator.attr("generate_sample")(
        prompts, py::arg("temperature") = temperature,
        py::arg("top_k") = config::get(config, "top_k", zero),
        py::arg("top_p") = config::get(config, "top_p", one)));
    return {std::move(sequences), std::move(scores)};
  }
  const py::object beam_width = config::get(config, "beam_width", py::int_(1));
  const py::object repeat_penalty = config::get(config, "repeat_penalty", one);
  if (beam_width > py::int_(1)) {
    report::print_line("Generating with beam search...");
    const auto [sequences, scores] = unpack<2>(generator.attr("generate_beam")(
        prompts, py::arg("beam_width") = beam_width, py::arg("temperature") = temperature,
        py::arg("repeat_penalty") = repeat_penalty));
    return {py::cast(tensor_of(sequences, "beam sequences").select(1, 0)),
            py::cast(tensor_of(scores, "beam scores").select(1, 0))};
  }
  report::print_line("Generating with greedy search...");
  auto [sequences, scores] = unpack<2>(generator.attr("generate_greedy")(
      prompts, py::arg("temperature") = temperature, py::arg("repeat_penalty") = repeat_penalty));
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
    record["prompt"] = decode(id_list(prompt));
    record["original"] = decode(id_list(tensor_of(wholes[index], "a sequence"), length));
    record["generated"] = decode(id_list(tensor_of(rows[index], "a generated row"), length));
    record["score"] = scores[i].item<double>();
    results.append(record);
  }
  return results;
}

}  // namespace generation

inline py::list generate(py::object self, py::object dataloader,
                         std::optional<py::dict> generation_config) {
  const py::object max_len = self.attr("model").attr("max_len");
  const py::dict config =
      generation_config ? *generation_config : generation::default_config(max_len);
  const py::object tokenizer = self.attr("tokenizer");
  const py::object device = self.attr("device");
  const py::object generator = global("SequenceGenerator")(
      py::arg("score_fn") = generation::score_function(self), py::arg("tokenizer") = tokenizer,
      py::arg("max_length") = max_len, py::arg("device") = device);

  auto [prompts, wholes] = unpack<2>(dataloader.attr("dataset").attr("sample_prompts")(
      py::arg("num_samples") = config::get(config, "num_samples", py::int_(10)),
      py::arg("prompt_length") = config::get(config, "prompt_length", py::int_(10)),
      py::arg("seed") = config::get(config, "seed", py::int_(generation::kDefaultSeed))));
  prompts = prompts.attr("to")(device);
  self.attr("model").attr("eval")();

  std::pair<py::object, py::object> searched;
  {
    // No autograd record for the many calls of the score function.
    const c10::InferenceMode inference;
    searched = generation::search(generator, prompts, config);
  }
  const py::object rows = generator.attr("post_process_sequence")(searched.first, tokenizer);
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
  py::dict common;
  common["num_samples"] = 50;
  common["prompt_length"] = 10;
  common["seed"] = generation::kDefaultSeed;
  common["max_length"] = self.attr("model").attr("max_len");
  py::dict settings;
  for (const Decoding& decoding : kSettings) {
    py::dict setting = common.attr("copy")();
    setting["temperature"] = decoding.temperature;
    setting["beam_width"] = decoding.beam_width;
    setting["repeat_penalty"] = decoding.repeat_penalty;
    setting["top_k"] = decoding.top_k;
    setting["top_p"] = decoding.top_p;
    settings[decoding.name] = setting;
  }
  return settings;
}

}  // namespace vornic::trainers::textmodel_coach
