// ProgressiveTrainer's driver: the stage loop, the stage's data subset and
// the full phase.
//
// Each stage trains with ASRTrainer's own epoch loop (never an override of
// `train`), on a fresh random subset of the training utterances, validated on
// the whole validation loader; `current_epoch` runs on from stage to stage
// and into the full phase, and the optimizer and scheduler the caller
// assigned serve them all.
#pragma once

#include <cstdint>
#include <string>

#include <ATen/ATen.h>
#include <torch/csrc/utils/pybind.h>

#include "common/args.h"
#include "common/config.h"
#include "common/errors.h"
#include "common/python_api.h"
#include "common/report.h"
#include "vornic/trainers/recog_coach/recog_support.h"

namespace vornic::trainers::recog_coach {

namespace py = pybind11;

// A fraction of the training data, as a stage's `data_subset` or the
// `subset_fraction` of a subset loader gives it: a number above 0.  Above 1
// keeps every utterance.  0 or less would keep nothing, or, through Python's
// negative slicing, silently keep the rest of the data.
inline void check_subset_fraction(py::handle fraction, const std::string& name) {
  if (!PyNumber_Check(fraction.ptr())) {
    args::raise_type_error(name.c_str(), "float", fraction);
  }
  if (!(args::to_double(fraction) > 0.0)) {
    raise(PyExc_ValueError, name + " must be a fraction of the training data above 0, got " +
                                report::repr(fraction));
  }
}

// ProgressiveTrainer.get_subset_dataloader(dataloader, subset_fraction): a
// shuffling loader over a random int(n * fraction) of the dataset's items.
// The subset answers text_max_len, feat_max_len and get_avg_chars_per_token
// for the whole partition, as the epochs read them from their loader.
inline py::object get_subset_dataloader(py::object self, py::object dataloader,
                                        py::object subset_fraction) {
  check_subset_fraction(subset_fraction, "subset_fraction");
  const py::object dataset = dataloader.attr("dataset");
  const py::int_ items(py::len(dataset));
  const int64_t kept =
      args::int64_of(steal(PyNumber_Long((items * subset_fraction).ptr())), "subset size");
  const at::Tensor indices = at::randperm(items.cast<int64_t>(), at::kLong).slice(0, 0, kept);
  const py::object subset = global("Subset")(dataset, py::cast(indices));
  for (const char* member : {"text_max_len", "feat_max_len", "get_avg_chars_per_token"}) {
    subset.attr(member) = dataset.attr(member);
  }
  const py::object data = self.attr("config")["data"];
  return py::module_::import("torch.utils.data")
      .attr("DataLoader")(subset, py::arg("batch_size") = data["batch_size"],
                          py::arg("shuffle") = true, py::arg("num_workers") = data["NUM_WORKERS"],
                          py::arg("collate_fn") = dataset.attr("collate_fn"),
                          py::arg("pin_memory") = true);
}

// ASRTrainer.train(self, train, val, epochs=epochs): the speech epoch loop,
// whatever `train` a subclass defines.
inline void run_speech_loop(py::handle self, py::handle train_dataloader, py::handle val_dataloader,
                            py::handle epochs) {
  global("ASRTrainer").attr("train")(self, train_dataloader, val_dataloader,
                                     py::arg("epochs") = epochs);
}

// ProgressiveTrainer.progressive_train(train_dataloader, val_dataloader, stages).
// Every stage's data fraction is checked before the first stage trains, so a
// mistake in a later stage does not cost the earlier ones' training; a stage
// without the key fails when it is reached, as before.
inline void progressive_train(py::object self, py::object train_dataloader,
                              py::object val_dataloader, py::list stages) {
  for (size_t i = 0; i < stages.size(); ++i) {
    const py::object stage = stages[i];
    if (PyMapping_Check(stage.ptr())) {
      if (const py::object fraction = config::find(stage, "data_subset")) {
        check_subset_fraction(fraction, "stages[" + std::to_string(i) + "]['data_subset']");
      }
    }
  }
  int64_t index = 0;
  for (py::handle stage_config : stages) {
    self.attr("current_stage") = index;
    self.attr("configure_stage")(stage_config);
    const py::object stage_loader =
        self.attr("get_subset_dataloader")(train_dataloader, stage_config["data_subset"]);
    run_speech_loop(self, stage_loader, val_dataloader, stage_config["epochs"]);
    ++index;
  }
}

// ProgressiveTrainer.train(train_dataloader, val_dataloader, epochs): the
// transition, then the full phase.
inline void progressive_full_train(py::object self, py::object train_dataloader,
                                   py::object val_dataloader, py::object epochs) {
  self.attr("transition_to_full_training")();
  run_speech_loop(self, train_dataloader, val_dataloader, epochs);
}

// ProgressiveTrainer.__init__: ASRTrainer's construction, then the kept
// lists of every layer.
inline void init_progressive(py::object self, py::object model, py::object tokenizer,
                             py::object config, py::object run_name, py::object config_file,
                             py::object device) {
  global("ASRTrainer").attr("__init__")(self, model, tokenizer, config, run_name, config_file,
                                        device);
  self.attr("current_stage") = 0;
  const py::object trained = self.attr("model");
  self.attr("all_context_blocks") = py::list(trained.attr("enc_layers"));
  self.attr("all_causal_blocks") = py::list(trained.attr("dec_layers"));
}

}  // namespace vornic::trainers::recog_coach
