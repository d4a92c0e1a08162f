// Speech evaluation: the three decoding settings (greedy, beam 10, beam 20),
// a transcription table per setting, and the error rates of validation.
//
// A setting that fails is reported and the next one runs, so one bad setting
// does not cost the others; but when every setting fails, evaluation raises
// instead of returning an empty mapping that would read as success.
//
// The error rates come from torchmetrics' text metrics, new objects per call,
// so nothing accumulates from one validation to the next.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "common/args.h"
#include "common/errors.h"
#include "common/python_api.h"
#include "common/report.h"
#include "common/unpack.h"
#include "vornic/trainers/recog_support.h"

namespace vornic::trainers::recog_coach {

namespace py = pybind11;

inline const Name kWordErrorRate{"WordErrorRate"};
inline const Name kEditDistance{"EditDistance"};
inline const Name kCharErrorRate{"CharErrorRate"};
inline const Name kReduction{"reduction"};
inline const Name kDataFrame{"DataFrame"};
inline const Keywords kReductionKeywords{kReduction};

// ASRTrainer._calculate_asr_metrics(references, hypotheses) -> {word_dist, wer, cer},
// the rates in percent.
inline py::dict calculate_asr_metrics(py::object /*self*/, py::object references,
                                      py::object hypotheses) {
  const py::object tmt = global(names::kTmt);
  const py::object wer_metric = call(attr(tmt, kWordErrorRate));
  const py::object word_edit_metric =
      call(attr(tmt, kEditDistance), kReductionKeywords, py::str("mean"));
  const py::object cer_metric = call(attr(tmt, kCharErrorRate));
  const py::object word_dist = call(word_edit_metric, hypotheses, references);
  const py::object wer = call(wer_metric, hypotheses, references);
  const py::object cer = call(cer_metric, hypotheses, references);
  py::dict metrics;
  metrics["word_dist"] = args::to_double(word_dist);
  metrics["wer"] = args::to_double(wer) * 100;
  metrics["cer"] = args::to_double(cer) * 100;
  return metrics;
}

// ASRTrainer._get_evaluation_recognition_configs(lm_model=None, lm_weight=0.0).
inline py::dict evaluation_recognition_configs(py::object /*self*/, py::object lm_model,
                                               double lm_weight) {
  py::dict common_config;
  common_config["num_batches"] = py::none();
  common_config["temperature"] = 1.0;
  common_config["repeat_penalty"] = 1.0;
  common_config["lm_weight"] = lm_weight;
  common_config["lm_model"] = lm_model;
  py::dict configs;
  const std::pair<const char*, int> settings[] = {{"greedy", 1}, {"beam_10", 10}, {"beam_20", 20}};
  for (const auto& [name, beam_width] : settings) {
    py::dict config = call_method(common_config, names::kCopy);
    config["beam_width"] = beam_width;
    configs[name] = config;
  }
  return configs;
}

// The TranscriptionTable of one setting: `id` 0..n-1 and `transcription`.
inline py::object transcription_table(py::handle results) {
  py::list generated;
  for (py::handle record : results) {
    generated.append(record["generated"]);
  }
  py::dict columns;
  columns["id"] = call(kBuiltins[names::kRange], py::int_(py::len(generated)));
  columns["transcription"] = generated;
  return call(attr(global(names::kPd), kDataFrame), columns);
}

// ASRTrainer.evaluate(dataloader, max_length=None) -> {setting: table}.
inline py::dict evaluate(py::object self, py::object dataloader, py::object max_length) {
  const py::object configs = call_method(self, names::kEvaluationConfigs);
  py::dict eval_results;
  std::vector<std::string> failures;
  size_t settings = 0;
  for (py::handle item : call_method(configs, names::kItems)) {
    const auto [config_name, config] = unpack<2>(item);
    ++settings;
    try {
      report::print_line("Evaluating with " + report::text(config_name) + " config");
      const py::object results =
          call_method(self, names::kRecognize, dataloader, config, config_name, max_length);
      eval_results[config_name] = transcription_table(results);
      call_method(self, names::kSaveGeneratedText, results,
                  py::str("test_" + report::text(config_name) + "_results"));
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) {
        throw;
      }
      const std::string message = report::text(error.value());
      report::print_line("Error evaluating with " + report::text(config_name) +
                         " config: " + message);
      failures.push_back(report::text(config_name) + ": " + message);
    }
  }
  if (settings > 0 && failures.size() == settings) {
    std::string listed;
    for (const std::string& failure : failures) {
      listed += (listed.empty() ? "" : "; ") + failure;
    }
    raise(PyExc_RuntimeError, "Evaluation failed with every decoding setting: " + listed);
  }
  return eval_results;
}

}  // namespace vornic::trainers::recog_coach
