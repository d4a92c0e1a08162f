// What the trainer base checks of its model before anything is written: that
// the model's output classes are the tokenizer's vocabulary, and that a speech
// model takes the features per frame that the `data` section describes.
//
// A model of another vocabulary size trains until generation or the loss
// meets an id outside one of the two ("Token id 101 is out of range", "index
// out of range in self"), often after a whole epoch and before any
// checkpoint; a feature size other than the model's fails inside the model
// summary with torchinfo's "Failed to run torchinfo".  Both are refused here
// with the two sizes named.
#pragma once

#include <pybind11/pybind11.h>

#include "common/config.h"
#include "common/errors.h"
#include "common/pynum.h"
#include "common/python_api.h"
#include "common/report.h"
#include "vornic/trainers/coach_core/core_support.h"

namespace vornic::trainers::coach_core {

namespace py = pybind11;

// model.num_classes == tokenizer.num_classes, when both say.
inline void refuse_other_vocabulary(py::handle model, py::handle tokenizer) {
  const py::object classes = find_attribute(model, "num_classes");
  const py::object vocabulary = find_attribute(tokenizer, "num_classes");
  if (classes && vocabulary && classes.not_equal(vocabulary)) {
    raise(PyExc_ValueError, "The model's output size (num_classes=" + report::text(classes) +
                                ") differs from the tokenizer's vocabulary of " +
                                report::text(vocabulary) +
                                " tokens: build the model with num_classes=tokenizer.num_classes");
  }
}

// The features per frame a speech model's front-end takes: the LSTM stack's
// input size, or, with a convolutional stage first, the width its projection
// was built for (each of its channels keeps input_dim - 2 (kernel_size - 1)
// frequency bins).  Null for a front-end of another shape.
inline py::object speech_input_size(py::handle model) {
  const py::object front_end = find_attribute(model, "source_embedding");
  const py::object cnn = front_end ? find_attribute(front_end, "cnn") : py::object();
  if (cnn && !cnn.is_none()) {
    const py::object bins_by_channels = cnn.attr("linear_out").attr("in_features");
    const py::object channels = cnn.attr("linear_out").attr("out_features");
    const py::object kernel = cnn.attr("kernel_size");
    return pynum::floor_divide(bins_by_channels, channels) + py::int_(2) * (kernel - py::int_(1));
  }
  const py::object blstm = front_end ? find_attribute(front_end, "blstm") : py::object();
  if (blstm && !blstm.is_none()) {
    return blstm.attr("blstm1").attr("input_size");
  }
  return py::object();
}

// data.num_feats == the speech model's input size; a missing key is left to
// the summary, which indexes it.
inline void refuse_other_feature_size(py::handle model, py::handle config) {
  if (!py::isinstance(model, global("EncoderDecoderTransformer"))) {
    return;
  }
  const py::object data = config::find(config, "data");
  const py::object num_feats = data ? config::find(data, "num_feats") : py::object();
  const py::object input_size = speech_input_size(model);
  if (num_feats && input_size && num_feats.not_equal(input_size)) {
    raise(PyExc_ValueError, "data.num_feats is " + report::text(num_feats) +
                                " but the speech model takes " + report::text(input_size) +
                                " features per frame (its input_dim)");
  }
}

}  // namespace vornic::trainers::coach_core
