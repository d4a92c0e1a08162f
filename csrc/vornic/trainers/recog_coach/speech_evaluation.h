// Speech evaluation: the three decoding settings (greedy, beam 10, beam 20),
// a transcription table per setting, and the error rates of validation.
//
// The loop over the settings is the spine's (spine/setting_loop.h): a
// setting that fails is reported and the next one runs.  When every setting
// fails, evaluation raises instead of returning an empty mapping that would
// read as success.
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
#include "vornic/trainers/recog_coach/recog_support.h"
#include "vornic/trainers/spine/setting_loop.h"

namespace vornic::trainers::recog_coach {

namespace py = pybind11;

// ASRTrainer._calculate_asr_metrics(references, hypotheses) -> {word_dist, wer, cer},
// the rates in percent.
inline py::dict calculate_asr_metrics(py::object /*self*/, py::object references,
                                      py::object hypotheses) {
  const py::object tmt = global("tmt");
  const py::object word_dist =
      tmt.attr("EditDistance")(py::arg("reduction") = "mean")(hypotheses, references);
  const py::object wer = tmt.attr("WordErrorRate")()(hypotheses, references);
  const py::object cer = tmt.attr("CharErrorRate")()(hypotheses, references);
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
    py::dict config = common_config.attr("copy")();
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
  columns["id"] = py::module_::import("builtins").attr("range")(py::len(generated));
  columns["transcription"] = generated;
  return global("pd").attr("DataFrame")(columns);
}

constexpr spine::FailureWording kFailureWording{"Error evaluating with ", " config: "};

// ASRTrainer.evaluate(dataloader, max_length=None) -> {setting: table}.
inline py::dict evaluate(py::object self, py::object dataloader, py::object max_length) {
  const py::object configs = self.attr("_get_evaluation_recognition_configs")();
  py::dict eval_results;
  size_t settings = 0;
  const std::vector<spine::SettingFailure> failures = spine::for_each_setting(
      configs, kFailureWording, [&](py::handle config_name, py::handle config) {
        ++settings;
        report::print_line("Evaluating with " + report::text(config_name) + " config");
        const py::object results =
            self.attr("recognize")(dataloader, config, config_name, max_length);
        eval_results[config_name] = transcription_table(results);
        self.attr("_save_generated_text")(results,
                                          "test_" + report::text(config_name) + "_results");
      });
  if (settings > 0 && failures.size() == settings) {
    std::string listed;
    for (const spine::SettingFailure& failure : failures) {
      listed += (listed.empty() ? "" : "; ") + failure.name + ": " + failure.message;
    }
    raise(PyExc_RuntimeError, "Evaluation failed with every decoding setting: " + listed);
  }
  return eval_results;
}

}  // namespace vornic::trainers::recog_coach
