// Filterbank feature matrices (rows = filterbank channels, columns = frames):
// running statistics, per-item normalisation and batch padding, as plain loops
// over the arrays' memory.
//
// Items are small (tens of thousands of values), so these loops run on the
// calling thread: a data loader already spreads items over its workers, and
// handing each item to a thread pool costs more than it saves on a busy machine.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <ATen/ATen.h>

#include "common/errors.h"
#include "common/torch_modules.h"

namespace vornic::data {

namespace py = pybind11;

// Added to every standard deviation before dividing by it.
inline constexpr double kStdEpsilon = 1e-8;

// A feature matrix as C-contiguous float32 memory (rows, frames).
struct FloatMatrix {
  py::object owner;  // the array that holds the memory
  const float* data;
  int64_t rows;
  int64_t frames;
};

// A 2-D array as float32 values; copied only when it is not already
// contiguous float32.
inline FloatMatrix float_matrix(py::handle array) {
  py::object owner = py::module_::import("numpy").attr("ascontiguousarray")(
      array, py::arg("dtype") = "float32");
  const py::buffer_info info = py::buffer(owner).request();
  return {owner, static_cast<const float*>(info.ptr), info.shape[0], info.shape[1]};
}

// Per-row mean and sum of squared deviations over every frame seen, updated
// one utterance at a time (Welford's algorithm in its batched form) in doubles.
class RunningFeatureStats {
 public:
  explicit RunningFeatureStats(int64_t rows)
      : mean_(static_cast<size_t>(rows), 0.0), m2_(static_cast<size_t>(rows), 0.0) {}

  int64_t rows() const { return static_cast<int64_t>(mean_.size()); }

  // `matrix` must have rows() rows.
  void add(const FloatMatrix& matrix) {
    // An utterance without frames adds nothing, and as the first one it would
    // divide by a count of zero.
    if (matrix.frames == 0) {
      return;
    }
    py::gil_scoped_release no_gil;
    count_ += matrix.frames;
    const double count = static_cast<double>(count_);
    for (int64_t r = 0; r < matrix.rows; ++r) {
      const float* row = matrix.data + r * matrix.frames;
      const double mean = mean_[r];
      double delta_sum = 0.0;
      for (int64_t t = 0; t < matrix.frames; ++t) {
        delta_sum += static_cast<double>(row[t]) - mean;
      }
      const double updated = mean + delta_sum / count;
      double m2 = 0.0;
      for (int64_t t = 0; t < matrix.frames; ++t) {
        const double value = static_cast<double>(row[t]);
        m2 += (value - mean) * (value - updated);
      }
      mean_[r] = updated;
      m2_[r] += m2;
    }
  }

  // (mean, std) per row as float32 tensors: the unbiased variance with 1e-8
  // added under the root.
  std::pair<at::Tensor, at::Tensor> finish() const {
    const int64_t rows = this->rows();
    at::Tensor mean = at::tensor(mean_, at::kDouble);
    at::Tensor std = at::empty({rows}, at::kDouble);
    double* std_values = std.data_ptr<double>();
    const double denominator = static_cast<double>(count_ - 1);
    for (int64_t r = 0; r < rows; ++r) {
      std_values[r] = std::sqrt(m2_[r] / denominator + kStdEpsilon);
    }
    return {mean.to(at::kFloat), std.to(at::kFloat)};
  }

 private:
  int64_t count_ = 0;
  std::vector<double> mean_;
  std::vector<double> m2_;
};

namespace feature_detail {

// out = (x - mean[r]) / (std[r] + 1e-8) row by row, in float32 as torch
// computes it for float32 operands.
inline at::Tensor standardise_rows(const FloatMatrix& x, const float* mean, const float* std) {
  at::Tensor out = at::empty({x.rows, x.frames}, at::kFloat);
  float* target = out.data_ptr<float>();
  const float epsilon = static_cast<float>(kStdEpsilon);
  for (int64_t r = 0; r < x.rows; ++r) {
    const float* row = x.data + r * x.frames;
    float* out_row = target + r * x.frames;
    const float m = mean[r];
    const float scale = std[r] + epsilon;
    for (int64_t t = 0; t < x.frames; ++t) {
      out_row[t] = (row[t] - m) / scale;
    }
  }
  return out;
}

}  // namespace feature_detail

// A new float32 tensor (rows, frames) with the matrix's values.
inline at::Tensor copy_features(const FloatMatrix& x) {
  at::Tensor out = at::empty({x.rows, x.frames}, at::kFloat);
  std::memcpy(out.data_ptr<float>(), x.data, sizeof(float) * static_cast<size_t>(x.rows * x.frames));
  return out;
}

// Normalised with per-row statistics of the whole training partition;
// `mean` and `std` are contiguous float32 CPU tensors of x.rows values.
inline at::Tensor normalise_global(const FloatMatrix& x, const at::Tensor& mean,
                                   const at::Tensor& std) {
  return feature_detail::standardise_rows(x, mean.data_ptr<float>(), std.data_ptr<float>());
}

// Normalised with the utterance's own per-row mean and unbiased standard
// deviation over its frames (accumulated in doubles).
inline at::Tensor normalise_cepstral(const FloatMatrix& x) {
  std::vector<float> mean(static_cast<size_t>(x.rows));
  std::vector<float> std(static_cast<size_t>(x.rows));
  const double frames = static_cast<double>(x.frames);
  for (int64_t r = 0; r < x.rows; ++r) {
    const float* row = x.data + r * x.frames;
    double sum = 0.0;
    for (int64_t t = 0; t < x.frames; ++t) {
      sum += row[t];
    }
    const double row_mean = sum / frames;
    double squares = 0.0;
    for (int64_t t = 0; t < x.frames; ++t) {
      const double deviation = row[t] - row_mean;
      squares += deviation * deviation;
    }
    mean[r] = static_cast<float>(row_mean);
    std[r] = static_cast<float>(std::sqrt(squares / (frames - 1.0)));
  }
  return feature_detail::standardise_rows(x, mean.data(), std.data());
}

// (B, T, rows) float32 batch of (rows, frames_b) items, each turned
// frames-first and padded with 0.0 to the longest, T = max frames_b.
inline at::Tensor pad_features(const std::vector<at::Tensor>& items) {
  int64_t rows = 0;
  int64_t longest = 0;
  for (size_t b = 0; b < items.size(); ++b) {
    const at::Tensor& item = items[b];
    if (item.dim() != 2) {
      raise(PyExc_ValueError, "Expected feature matrices (rows, frames), got " +
                                  std::to_string(item.dim()) + " dimensions");
    }
    if (b > 0 && item.size(0) != rows) {
      raise(PyExc_ValueError,
            "All feature matrices of a batch must have the same number of rows, got " +
                std::to_string(rows) + " and " + std::to_string(item.size(0)));
    }
    rows = item.size(0);
    longest = std::max(longest, item.size(1));
  }
  at::Tensor batch = at::zeros({static_cast<int64_t>(items.size()), longest, rows}, at::kFloat);
  for (size_t b = 0; b < items.size(); ++b) {
    // ATen's blocked transpose copy: contiguous reads and writes per tile.
    batch[static_cast<int64_t>(b)].narrow(0, 0, items[b].size(1)).copy_(items[b].t());
  }
  return batch;
}

}  // namespace vornic::data
