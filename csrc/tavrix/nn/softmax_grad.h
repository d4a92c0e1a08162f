// The softmax gradient a * (grad - sum(grad * a)) over C-contiguous arrays,
// summed in the order NumPy's own reduction would use, so that the result is
// bit for bit the one of the whole-array NumPy calls it replaces.
//
// The array is walked as (outer, classes, inner) blocks, the softmax axis in
// the middle.  NumPy adds a contiguous run pairwise (eight running sums over a
// block of at most 128 terms, joined as a tree; longer runs split in two) and a
// strided run one term after the other; which of the two the old calls met is
// the caller's choice (SumOrder).  Either order is applied here to `kLanes`
// neighbouring inner positions at once, each lane a column of the block, so
// that every loop runs over contiguous memory and vectorises.  With the softmax
// axis last (inner of 1) the lanes collapse to one contiguous row, fixed at
// compile time for the same reason.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tavrix::nn {

enum class SumOrder { kPairwise, kSequential };

// Inner positions handled together: their running sums stay in the L1 cache.
constexpr int64_t kLanes = 128;
// NumPy's pairwise summation: runs up to this long use eight running sums.
constexpr int64_t kPairwiseBlock = 128;

// Up to kLanes columns of a block: row i, lane j is element i * stride + j of
// `a`, `grad` and `out`.  kOneRow fixes a single lane of stride 1.
template <typename T, bool kOneRow>
struct Columns {
  const T* a;
  const T* grad;
  T* out;
  int64_t runtime_stride;
  int64_t runtime_lanes;

  static constexpr int64_t kMaxLanes = kOneRow ? 1 : kLanes;
  int64_t stride() const { return kOneRow ? 1 : runtime_stride; }
  int64_t lanes() const { return kOneRow ? 1 : runtime_lanes; }
  T product(int64_t row, int64_t lane) const {
    const int64_t at = row * stride() + lane;
    return grad[at] * a[at];
  }
  Columns from_row(int64_t row) const {
    const int64_t at = row * stride();
    return {a + at, grad + at, out + at, runtime_stride, runtime_lanes};
  }
};

// sum[j] = the products of lane j over `rows` rows, added as NumPy's pairwise
// summation adds a contiguous run.
template <typename T, bool kOneRow>
void pairwise_sum(const Columns<T, kOneRow>& x, int64_t rows, T* sum) {
  constexpr int64_t kMaxLanes = Columns<T, kOneRow>::kMaxLanes;
  const int64_t lanes = x.lanes();
  if (rows < 8) {
    std::fill(sum, sum + lanes, T(0));
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t j = 0; j < lanes; ++j) sum[j] += x.product(i, j);
    }
  } else if (rows <= kPairwiseBlock) {
    T r[8][kMaxLanes];
    for (int64_t k = 0; k < 8; ++k) {
      for (int64_t j = 0; j < lanes; ++j) r[k][j] = x.product(k, j);
    }
    int64_t i = 8;
    for (; i < rows - rows % 8; i += 8) {
      for (int64_t k = 0; k < 8; ++k) {
        for (int64_t j = 0; j < lanes; ++j) r[k][j] += x.product(i + k, j);
      }
    }
    for (int64_t j = 0; j < lanes; ++j) {
      sum[j] = ((r[0][j] + r[1][j]) + (r[2][j] + r[3][j])) +
               ((r[4][j] + r[5][j]) + (r[6][j] + r[7][j]));
    }
    for (; i < rows; ++i) {
      for (int64_t j = 0; j < lanes; ++j) sum[j] += x.product(i, j);
    }
  } else {
    // Halves split at a multiple of 8, as NumPy splits them.
    const int64_t half = rows / 2 - (rows / 2) % 8;
    pairwise_sum(x, half, sum);
    T rest[kMaxLanes];
    pairwise_sum(x.from_row(half), rows - half, rest);
    for (int64_t j = 0; j < lanes; ++j) sum[j] += rest[j];
  }
}

// sum[j] = the products of lane j, added row after row from 0, as NumPy
// reduces along a strided axis.
template <typename T, bool kOneRow>
void sequential_sum(const Columns<T, kOneRow>& x, int64_t rows, T* sum) {
  const int64_t lanes = x.lanes();
  std::fill(sum, sum + lanes, T(0));
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < lanes; ++j) sum[j] += x.product(i, j);
  }
}

template <typename T, bool kOneRow>
void column_gradient(const Columns<T, kOneRow>& x, int64_t rows, SumOrder order) {
  constexpr int64_t kMaxLanes = Columns<T, kOneRow>::kMaxLanes;
  const int64_t lanes = x.lanes();
  T sum[kMaxLanes];
  if (order == SumOrder::kPairwise) {
    pairwise_sum(x, rows, sum);
    // NumPy adds the run's sum to the reduction's starting value 0, which
    // turns a sum of -0 into +0.
    for (int64_t j = 0; j < lanes; ++j) sum[j] = T(0) + sum[j];
  } else {
    sequential_sum(x, rows, sum);
  }
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t row = i * x.stride();
    for (int64_t j = 0; j < lanes; ++j) {
      x.out[row + j] = x.a[row + j] * (x.grad[row + j] - sum[j]);
    }
  }
}

// out = a * (grad - sum over the classes axis of grad * a), for C-contiguous
// arrays of shape (outer, classes, inner).
template <typename T>
void softmax_gradient(const T* a, const T* grad, T* out, int64_t outer, int64_t classes,
                      int64_t inner, SumOrder order) {
  const int64_t block = classes * inner;
  for (int64_t o = 0; o < outer; ++o) {
    const int64_t start = o * block;
    if (inner == 1) {
      column_gradient(Columns<T, true>{a + start, grad + start, out + start, 1, 1}, classes,
                      order);
      continue;
    }
    for (int64_t lane = 0; lane < inner; lane += kLanes) {
      const int64_t at = start + lane;
      const Columns<T, false> x{a + at, grad + at, out + at, inner,
                                std::min(kLanes, inner - lane)};
      column_gradient(x, classes, order);
    }
  }
}

}  // namespace tavrix::nn
