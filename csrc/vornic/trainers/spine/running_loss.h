// The token-weighted running loss of a pass, and the figures made from a
// cross-entropy: per character, and as a perplexity.
//
// Each batch reports the mean loss over its scored positions; weighting it by
// the batch's token count makes the pass's figure the mean per token over the
// whole pass, however unevenly the batches are filled.  The sums are plain
// host numbers, as the progress bar shows them after every batch.
#pragma once

#include <cstdint>

#include <ATen/ATen.h>
#include <pybind11/pybind11.h>

#include "common/errors.h"

namespace vornic::trainers::spine {

namespace py = pybind11;

class RunningLoss {
 public:
  void add(double batch_mean, int64_t batch_tokens) {
    tokens_ += batch_tokens;
    weighted_sum_ += batch_mean * static_cast<double>(batch_tokens);
  }

  // The mean per token so far.  With no token counted yet it is the
  // interpreter's ZeroDivisionError, as `0.0 / 0` would be: an empty loader
  // has no figures to report.
  double mean() const {
    if (tokens_ == 0) {
      raise(PyExc_ZeroDivisionError, "float division by zero");
    }
    return weighted_sum_ / static_cast<double>(tokens_);
  }

 private:
  double weighted_sum_ = 0.0;
  int64_t tokens_ = 0;
};

// exp(value) taken on a scalar tensor of the default floating type and read
// back: perplexities carry single-precision rounding (exp(2.0) reads
// 7.389056205749512) and overflow to infinity above about 88.72.
inline double perplexity_of(double cross_entropy) {
  const auto options = at::TensorOptions().dtype(c10::get_default_dtype_as_scalartype());
  return at::scalar_tensor(cross_entropy, options).exp().item<double>();
}

// A cross-entropy per token as one per character: divided by the average
// number of characters per token of the loader's dataset, with the
// interpreter's division, so an average of 0 is its ZeroDivisionError.
inline py::object per_character(double cross_entropy, py::handle loader) {
  const py::object chars_per_token = loader.attr("dataset").attr("get_avg_chars_per_token")();
  return py::float_(cross_entropy) / chars_per_token;
}

}  // namespace vornic::trainers::spine
