// ASRTrainer.train: the speech trainer's part of the epoch loop.
//
// The loop itself is the spine's (spine/epoch_loop.h).  What is the speech
// trainer's own: before the first epoch, the larger of the two data sets'
// text_max_len becomes the default decoding length of `recognize`; the
// validation records are those of the validation epoch's recognition; the
// metric is the validation CER; the heat maps are the decoder's first
// self-attention and last cross-attention of the last training batch.
#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

#include "vornic/trainers/spine/attention_maps.h"
#include "vornic/trainers/spine/epoch_loop.h"

namespace vornic::trainers::recog_coach {

namespace py = pybind11;

namespace loop {

// The larger of the training and validation sets' text_max_len, by max().
inline py::object longest_text(py::handle train_dataloader, py::handle val_dataloader) {
  const py::object train_length = train_dataloader.attr("dataset").attr("text_max_len");
  const py::object val_length = val_dataloader.attr("dataset").attr("text_max_len");
  return val_length > train_length ? val_length : train_length;
}

inline py::object validation_records(py::handle, py::handle, py::handle validation) {
  return py::reinterpret_borrow<py::object>(validation);
}

inline void draw_decoder_maps(py::handle self, py::handle epoch, py::handle training,
                              py::handle) {
  using spine::KeyChoice;
  spine::save_attention_map(self, training, "dec_self", KeyChoice::kFirst, epoch,
                            "decoder_self");
  spine::save_attention_map(self, training, "dec_cross", KeyChoice::kLast, epoch,
                            "decoder_cross");
}

inline constexpr spine::EpochRules kEpochRules{"cer", &validation_records, &draw_decoder_maps};

}  // namespace loop

// ASRTrainer.train(train_dataloader, val_dataloader, epochs).
inline void train(py::object self, py::object train_dataloader, py::object val_dataloader,
                  int64_t epochs) {
  spine::refuse_to_start(self, epochs);
  self.attr("text_max_len") = loop::longest_text(train_dataloader, val_dataloader);
  spine::run_epochs(self, train_dataloader, val_dataloader, epochs, loop::kEpochRules);
}

}  // namespace vornic::trainers::recog_coach
