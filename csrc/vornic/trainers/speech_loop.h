// ASRTrainer.train: the speech trainer's epoch loop.
//
// Each epoch trains, validates, steps a plateau scheduler on the validation
// character error rate, reports, draws the decoder's attention, writes the
// validation records and the last-epoch checkpoint, keeps the best-metric
// checkpoint, and advances `current_epoch`.  Every step is a method looked up
// on the trainer, so the progressive trainer and Python subclasses reuse the
// loop with their own parts.
//
// The best value starts afresh at every call, so each call (each progressive
// stage, or the run after a resume) writes a best-metric checkpoint in its
// first epoch; a checkpoint's `epoch` is the index of the epoch it ends, so a
// resumed run trains that index once more.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include <pybind11/pybind11.h>

#include "common/args.h"
#include "common/errors.h"
#include "common/python_api.h"
#include "common/unpack.h"
#include "vornic/trainers/recog_support.h"
#include "vornic/trainers/training_step.h"

namespace vornic::trainers::recog_coach {

namespace py = pybind11;

constexpr const char* kLastCheckpoint = "checkpoint-last-epoch-model.pth";
constexpr const char* kBestCheckpoint = "checkpoint-best-metric-model.pth";

// The larger of the training and validation sets' text_max_len, by max().
inline py::object longest_text(py::handle train_dataloader, py::handle val_dataloader) {
  const py::object train_length = attr(attr(train_dataloader, names::kDataset), names::kTextMaxLen);
  const py::object val_length = attr(attr(val_dataloader, names::kDataset), names::kTextMaxLen);
  return val_length > train_length ? val_length : train_length;
}

// The first utterance's map of the first (or last) key naming `fragment`, as
// a heat map of `kind`; nothing when no key names it.
inline void plot_attention(py::handle self, py::handle attention, int64_t epoch,
                           const char* fragment, bool last_key, const char* kind) {
  py::object chosen;
  const py::str wanted(fragment);
  for (py::handle name : py::list(call_method(attention, names::kKeys))) {
    if (PySequence_Contains(name.ptr(), wanted.ptr()) == 1) {
      chosen = py::reinterpret_borrow<py::object>(name);
      if (!last_key) {
        break;
      }
    }
  }
  if (chosen) {
    const py::object first_utterance = attention[chosen][py::int_(0)];
    call_method(self, names::kSaveAttentionPlot, first_utterance, py::int_(epoch), py::str(kind));
  }
}

// One epoch of the loop, after which `current_epoch` is increased.
inline void run_epoch(py::handle self, py::handle train_dataloader, py::handle val_dataloader,
                      int64_t epoch, py::object& best_val_cer) {
  const auto [train_metrics, train_attn] =
      unpack<2>(call_method(self, names::kTrainEpoch, train_dataloader));
  const auto [val_metrics, val_results] =
      unpack<2>(call_method(self, names::kValidateEpoch, val_dataloader));
  const py::object scheduler = attr(self, names::kScheduler);
  if (is_plateau_scheduler(scheduler)) {
    const py::object val_cer = val_metrics["cer"];
    call_method(scheduler, names::kStep, val_cer);
  }
  py::dict metrics;
  metrics["train"] = train_metrics;
  metrics["val"] = val_metrics;
  call_method(self, names::kLogMetrics, metrics, py::int_(epoch));

  plot_attention(self, train_attn, epoch, "dec_self", false, "decoder_self");
  plot_attention(self, train_attn, epoch, "dec_cross", true, "decoder_cross");
  call_method(self, names::kSaveGeneratedText, val_results,
              py::str("val_epoch_" + std::to_string(epoch)));

  call_method(self, names::kSaveCheckpoint, py::str(kLastCheckpoint));
  const py::object val_cer = val_metrics["cer"];
  if (val_cer < best_val_cer) {
    best_val_cer = val_cer;
    set_attr(self, names::kBestMetric, val_cer);
    call_method(self, names::kSaveCheckpoint, py::str(kBestCheckpoint));
  }
  set_attr(self, names::kCurrentEpoch, attr(self, names::kCurrentEpoch) + py::int_(1));
}

// ASRTrainer.train(train_dataloader, val_dataloader, epochs).
inline void train(py::object self, py::object train_dataloader, py::object val_dataloader,
                  int64_t epochs) {
  if (attr(self, names::kScheduler).is_none()) {
    raise(PyExc_ValueError, "Scheduler is not initialized, initialize it first!");
  }
  if (attr(self, names::kOptimizer).is_none()) {
    raise(PyExc_ValueError, "Optimizer is not initialized, initialize it first!");
  }
  set_attr(self, names::kTextMaxLen, longest_text(train_dataloader, val_dataloader));
  py::object best_val_cer = py::float_(std::numeric_limits<double>::infinity());
  const int64_t start = args::to_index(attr(self, names::kCurrentEpoch), "current_epoch");
  for (int64_t epoch = start; epoch < start + epochs; ++epoch) {
    run_epoch(self, train_dataloader, val_dataloader, epoch, best_val_cer);
  }
}

}  // namespace vornic::trainers::recog_coach
