// Filterbank feature matrices (rows = filterbank channels, columns = frames):
// the per-row sums behind the statistics, per-item normalisation and batch
// padding.
//
// Plain C++ over at::Tensor, free of Python as ATen's kernels are: failures
// are c10 errors (TORCH_CHECK_VALUE reaches Python as ValueError with its
// text), so callers may run all of this with the interpreter lock released.
//
// Items are small (tens of thousands of values), so these loops run on the
// calling thread: a data loader already spreads items over its workers, and
// handing each item to a thread pool costs more than it saves on a busy
// machine.  The loops work in fixed blocks of kLanes values, unrolled, with
// one accumulator per lane in the sums: a shape the compiler turns into packed
// instructions at the build's baseline instruction set (and the order in
// which the lanes add up does not depend on it).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>

namespace vornic::data {

// Added to every standard deviation before dividing by it.
inline constexpr double kStdEpsilon = 1e-8;

// Values per block of the loops; in the sums, values t, t + kLanes, t + 2 kLanes
// ... of a row share one partial sum.
inline constexpr int64_t kLanes = 8;

namespace feature_detail {

// A stored value as the float32 the statistics are defined on, widened to
// double for accumulation.
template <typename Scalar>
inline double widened(Scalar value) {
  return static_cast<double>(static_cast<float>(value));
}

// The lanes' partial sums added pairwise, then the tail.
inline double combine(const double (&lanes)[kLanes], double tail) {
  static_assert(kLanes == 8, "the pairwise combination below is written for 8 lanes");
  return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
         ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7])) + tail;
}

}  // namespace feature_detail

// Sum over the row of (x - centre), in doubles.
template <typename Scalar>
double deviation_sum(const Scalar* row, int64_t size, double centre) {
  double lanes[kLanes] = {};
  int64_t t = 0;
  for (; t + kLanes <= size; t += kLanes) {
#pragma GCC unroll 8
    for (int64_t k = 0; k < kLanes; ++k) {
      lanes[k] += feature_detail::widened(row[t + k]) - centre;
    }
  }
  double tail = 0.0;
  for (; t < size; ++t) {
    tail += feature_detail::widened(row[t]) - centre;
  }
  return feature_detail::combine(lanes, tail);
}

// Sum over the row of (x - a) * (x - b), in doubles.
template <typename Scalar>
double product_sum(const Scalar* row, int64_t size, double a, double b) {
  double lanes[kLanes] = {};
  int64_t t = 0;
  for (; t + kLanes <= size; t += kLanes) {
#pragma GCC unroll 8
    for (int64_t k = 0; k < kLanes; ++k) {
      const double value = feature_detail::widened(row[t + k]);
      lanes[k] += (value - a) * (value - b);
    }
  }
  double tail = 0.0;
  for (; t < size; ++t) {
    const double value = feature_detail::widened(row[t]);
    tail += (value - a) * (value - b);
  }
  return feature_detail::combine(lanes, tail);
}

namespace feature_detail {

// out[r] = (x[r] - mean[r]) / (std[r] + 1e-8) for a (rows, frames) float32
// matrix, in float32 as torch computes it for float32 operands (each value
// rounded once per operation, so the block width does not change a bit).
inline at::Tensor standardise_rows(const at::Tensor& x, const float* mean, const float* std) {
  const int64_t rows = x.size(0);
  const int64_t frames = x.size(1);
  at::Tensor out = at::empty({rows, frames}, at::kFloat);
  const float* source = x.const_data_ptr<float>();
  float* target = out.data_ptr<float>();
  const float epsilon = static_cast<float>(kStdEpsilon);
  for (int64_t r = 0; r < rows; ++r) {
    const float* row = source + r * frames;
    float* out_row = target + r * frames;
    const float m = mean[r];
    const float scale = std[r] + epsilon;
    int64_t t = 0;
    for (; t + kLanes <= frames; t += kLanes) {
      // Computed into a block of its own, which cannot overlap `row`, so the
      // compiler packs it.
      float block[kLanes];
#pragma GCC unroll 8
      for (int64_t k = 0; k < kLanes; ++k) {
        block[k] = (row[t + k] - m) / scale;
      }
      std::memcpy(out_row + t, block, sizeof(block));
    }
    for (; t < frames; ++t) {
      out_row[t] = (row[t] - m) / scale;
    }
  }
  return out;
}

inline void check_matrix(const at::Tensor& x) {
  TORCH_CHECK_VALUE(x.dim() == 2 && x.scalar_type() == at::kFloat && x.is_contiguous(),
                    "Expected a contiguous float32 feature matrix (rows, frames)");
}

}  // namespace feature_detail

// A new float32 tensor (rows, frames) with the values of `x`, a contiguous
// float32 matrix that may borrow memory it does not own.
inline at::Tensor copy_features(const at::Tensor& x) {
  feature_detail::check_matrix(x);
  at::Tensor out = at::empty(x.sizes(), at::kFloat);
  std::memcpy(out.data_ptr<float>(), x.const_data_ptr<float>(),
              sizeof(float) * static_cast<size_t>(x.numel()));
  return out;
}

// Normalised with per-row statistics of the whole training partition; `mean`
// and `std` are contiguous float32 CPU tensors of one value per row of `x`.
inline at::Tensor normalise_global(const at::Tensor& x, const at::Tensor& mean,
                                   const at::Tensor& std) {
  feature_detail::check_matrix(x);
  return feature_detail::standardise_rows(x, mean.const_data_ptr<float>(),
                                          std.const_data_ptr<float>());
}

// Normalised with the utterance's own per-row mean and unbiased standard
// deviation over its frames (accumulated in doubles).
inline at::Tensor normalise_cepstral(const at::Tensor& x) {
  feature_detail::check_matrix(x);
  const int64_t rows = x.size(0);
  const int64_t frames = x.size(1);
  std::vector<float> mean(static_cast<size_t>(rows));
  std::vector<float> std(static_cast<size_t>(rows));
  const float* source = x.const_data_ptr<float>();
  for (int64_t r = 0; r < rows; ++r) {
    const float* row = source + r * frames;
    const double row_mean = deviation_sum(row, frames, 0.0) / static_cast<double>(frames);
    const double squares = product_sum(row, frames, row_mean, row_mean);
    mean[r] = static_cast<float>(row_mean);
    std[r] = static_cast<float>(std::sqrt(squares / (static_cast<double>(frames) - 1.0)));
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
    TORCH_CHECK_VALUE(item.dim() == 2, "Expected feature matrices (rows, frames), got ",
                      item.dim(), " dimensions");
    TORCH_CHECK_VALUE(b == 0 || item.size(0) == rows,
                      "All feature matrices of a batch must have the same number of rows, got ",
                      rows, " and ", item.size(0));
    rows = item.size(0);
    longest = std::max(longest, item.size(1));
  }
  at::Tensor batch = at::empty({static_cast<int64_t>(items.size()), longest, rows}, at::kFloat);
  for (size_t b = 0; b < items.size(); ++b) {
    const at::Tensor slot = batch[static_cast<int64_t>(b)];  // (T, rows)
    const int64_t frames = items[b].size(1);
    // ATen's blocked transpose copy: contiguous reads and writes per tile.
    slot.narrow(0, 0, frames).copy_(items[b].t());
    // Only the padding is zeroed: filling the whole batch first would write
    // every value twice.
    slot.narrow(0, frames, longest - frames).zero_();
  }
  return batch;
}

}  // namespace vornic::data
