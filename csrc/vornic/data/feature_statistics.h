// Per-row mean and standard deviation of every frame of a training partition,
// accumulated while the partition loads.
//
// Welford's online algorithm in its batched form, one utterance at a time, in
// doubles: one pass over the files and no copy of the corpus.  Plain C++ over
// memory the caller owns; feature_loader.h runs it on a thread of its own.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>

#include "vornic/data/feature_matrix.h"

namespace vornic::data {

class RunningFeatureStats {
 public:
  explicit RunningFeatureStats(int64_t rows)
      : mean_(static_cast<size_t>(rows), 0.0), m2_(static_cast<size_t>(rows), 0.0) {}

  int64_t rows() const { return static_cast<int64_t>(mean_.size()); }

  // Folds in `features`, a contiguous (rows(), frames) float32 or float64 CPU
  // matrix; float64 values count as the float32 they round to.
  void add(const at::Tensor& features) {
    TORCH_CHECK_VALUE(features.dim() == 2 && features.size(0) == rows() &&
                          features.is_contiguous(),
                      "Expected a contiguous feature matrix of ", rows(), " rows");
    if (features.scalar_type() == at::kDouble) {
      add_rows(features.const_data_ptr<double>(), features.size(1));
    } else {
      TORCH_CHECK_VALUE(features.scalar_type() == at::kFloat,
                        "Expected float32 or float64 features, got ", features.scalar_type());
      add_rows(features.const_data_ptr<float>(), features.size(1));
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
  // delta = x - mean, mean += sum(delta) / count, M2 += sum(delta * (x - new mean)).
  template <typename Scalar>
  void add_rows(const Scalar* data, int64_t frames) {
    // An utterance without frames adds nothing, and as the first one it would
    // divide by a count of zero.
    if (frames == 0) {
      return;
    }
    count_ += frames;
    const double count = static_cast<double>(count_);
    for (int64_t r = 0; r < rows(); ++r) {
      const Scalar* row = data + r * frames;
      const double mean = mean_[r];
      const double updated = mean + deviation_sum(row, frames, mean) / count;
      m2_[r] += product_sum(row, frames, mean, updated);
      mean_[r] = updated;
    }
  }

  int64_t count_ = 0;
  std::vector<double> mean_;
  std::vector<double> m2_;
};

}  // namespace vornic::data
