// Row kernels of the fused search step: a row's log-softmax statistics bit for
// bit as at::log_softmax computes them, the sweep of a beam row for its best
// candidates, and the first most likely token of a greedy row.
//
// ATen compiles each CPU kernel once per instruction set and runs the one it
// picks at start-up.  Its last-dimension log-softmax takes per row the maximum
// (a vectorised reduction), then log(sum(exp(x - max))) (a vectorised
// map-reduce with Sleef's exp and log), then (x - max) - log_sum.  The order of
// that sum follows the vector width, so equal bits need equal vectors: the
// kernels below are ATen's own vector primitives compiled for AVX-512, inside a
// GCC target region so that the rest of the module stays plain x86-64.  Callers
// run them only after fused_step.h has seen ATen run its AVX-512 kernels and
// give the same bits.  Another compiler or architecture leaves
// VORNIC_ROW_KERNELS undefined, and the search keeps its ATen path.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace vornic::decoding {

template <typename T>
struct RowStatistics {
  T max;      // the largest logit of the row
  T log_sum;  // log(sum(exp(logit - max)))
};

// The `capacity` largest candidates offered, largest first.  Equal values may
// sit in either order: an element whose best values tie is redone exactly.
template <typename T>
class BestCandidates {
 public:
  struct Entry {
    T value;
    int64_t index;
  };

  explicit BestCandidates(int64_t capacity) : capacity_(capacity) { entries_.reserve(capacity); }

  // What a candidate must exceed to enter.
  T threshold() const {
    return full() ? entries_.back().value : -std::numeric_limits<T>::infinity();
  }

  void offer(T value, int64_t index) {
    if (!(value > threshold())) {
      return;
    }
    if (full()) {
      entries_.pop_back();
    }
    const auto place = std::upper_bound(entries_.begin(), entries_.end(), value,
                                        [](T v, const Entry& entry) { return v > entry.value; });
    entries_.insert(place, {value, index});
  }

  // True when every place holds a finite value, each below the one before.
  bool full_and_strictly_falling() const {
    if (!full() || !std::isfinite(entries_.front().value)) {
      return false;
    }
    for (size_t i = 1; i < entries_.size(); ++i) {
      if (!(entries_[i].value < entries_[i - 1].value)) {
        return false;
      }
    }
    return true;
  }

  const Entry& operator[](int64_t i) const { return entries_[i]; }

 private:
  bool full() const { return static_cast<int64_t>(entries_.size()) == capacity_; }

  int64_t capacity_;
  std::vector<Entry> entries_;
};

}  // namespace vornic::decoding

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define VORNIC_ROW_KERNELS 1

// Parsed before the target region, so that their inline functions are not
// compiled for AVX-512 and stay safe for the rest of the module to call.
#include <cfloat>

#include <ATen/AccumulateType.h>
#include <ATen/NumericUtils.h>
#include <ATen/native/Math.h>
#include <ATen/native/quantized/AffineQuantizerBase.h>
#include <c10/util/BFloat16-math.h>
#include <c10/util/copysign.h>

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,fma")
// Warnings PyTorch switches off for its own kernels: one about the calling
// convention of vector arguments (nothing here crosses a module boundary), one
// from inside the compiler's AVX-512 intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The target pragma does not announce AVX-512 to the preprocessor, and Sleef
// declares its AVX-512 functions (those of ATen's vectors) only when it is.
#ifndef __AVX512F__
#define __AVX512F__ 1
#define VORNIC_ANNOUNCED_AVX512F
#endif
#include <sleef.h>
#ifdef VORNIC_ANNOUNCED_AVX512F
#undef __AVX512F__
#undef VORNIC_ANNOUNCED_AVX512F
#endif
// The macros ATen's own AVX-512 kernels are built with: they select the 512-bit
// vector classes and name the namespace that holds them.
#define CPU_CAPABILITY AVX512
#define CPU_CAPABILITY_AVX512
#include <ATen/cpu/vec/functional.h>
#include <ATen/cpu/vec/vec.h>

namespace vornic::decoding {

// Bit i set when lane i of `values` exceeds (lanes_above) or equals
// (lanes_equal) `bound`, for the first `count` lanes.
inline int lanes_above(const at::vec::Vectorized<float>& values, float bound, int64_t count) {
  return _mm512_cmp_ps_mask(values, _mm512_set1_ps(bound), _CMP_GT_OQ) & ((1 << count) - 1);
}
inline int lanes_above(const at::vec::Vectorized<double>& values, double bound, int64_t count) {
  return _mm512_cmp_pd_mask(values, _mm512_set1_pd(bound), _CMP_GT_OQ) & ((1 << count) - 1);
}
inline int lanes_equal(const at::vec::Vectorized<float>& values, float bound, int64_t count) {
  return _mm512_cmp_ps_mask(values, _mm512_set1_ps(bound), _CMP_EQ_OQ) & ((1 << count) - 1);
}
inline int lanes_equal(const at::vec::Vectorized<double>& values, double bound, int64_t count) {
  return _mm512_cmp_pd_mask(values, _mm512_set1_pd(bound), _CMP_EQ_OQ) & ((1 << count) - 1);
}

// The statistics of `size` >= 1 logits in at::log_softmax's operations and
// order, in two steps, so that a caller may stop after the first: the maximum,
// which is NaN or infinite for a row holding NaN or an infinity...
template <typename T>
T row_max(const T* row, int64_t size) {
  using Vec = at::vec::Vectorized<T>;
  return at::vec::reduce_all<T>([](Vec& a, Vec& b) { return at::vec::maximum(a, b); }, row,
                                size);
}

// ...and, for a finite maximum, log(sum(exp(x - max))).
template <typename T>
T row_log_sum(const T* row, int64_t size, T max) {
  using Vec = at::vec::Vectorized<T>;
  const T sum = at::vec::map_reduce_all<T>([max](Vec x) { return (x - Vec(max)).exp(); },
                                           [](Vec a, Vec b) { return a + b; }, row, size);
  T log_sum;
  Vec(sum).log().store(&log_sum, 1);
  return log_sum;
}

// Offers to `best` every candidate of one live hypothesis: its score plus the
// log-probability (x - max) - log_sum of each token, exactly as log_softmax and
// the score add round them; `first_index` is the flat index of the row's token 0.
// Candidates at or below the threshold cannot enter, so almost every vector is
// dismissed by one comparison.
template <typename T>
void offer_row(const T* row, int64_t size, RowStatistics<T> stats, T score, int64_t first_index,
               BestCandidates<T>& best) {
  using Vec = at::vec::Vectorized<T>;
  const Vec max(stats.max);
  const Vec log_sum(stats.log_sum);
  const Vec base(score);
  T threshold = best.threshold();
  for (int64_t start = 0; start < size; start += Vec::size()) {
    const int64_t count = std::min<int64_t>(Vec::size(), size - start);
    const Vec candidates = base + (Vec::loadu(row + start, count) - max - log_sum);
    int above = lanes_above(candidates, threshold, count);
    if (above == 0) {
      continue;
    }
    __at_align__ T values[Vec::size()];
    candidates.store(values);
    for (; above != 0; above &= above - 1) {
      const int lane = __builtin_ctz(above);
      best.offer(values[lane], first_index + start + lane);
    }
    threshold = best.threshold();
  }
}

// The first token whose log-probability is the row's largest, as at::max
// finds it: log-probabilities never exceed that of the maximum, 0 - log_sum,
// and a token before the maximum may round to it.  For a finite row the
// maximum itself is found at the latest; -1 would say that none was.
template <typename T>
int64_t first_most_likely(const T* row, int64_t size, RowStatistics<T> stats) {
  using Vec = at::vec::Vectorized<T>;
  const Vec max(stats.max);
  const Vec log_sum(stats.log_sum);
  const T largest = T(0) - stats.log_sum;
  for (int64_t start = 0; start < size; start += Vec::size()) {
    const int64_t count = std::min<int64_t>(Vec::size(), size - start);
    const int hits = lanes_equal(Vec::loadu(row + start, count) - max - log_sum, largest, count);
    if (hits != 0) {
      return start + __builtin_ctz(hits);
    }
  }
  return -1;
}

}  // namespace vornic::decoding

#undef CPU_CAPABILITY_AVX512
#undef CPU_CAPABILITY
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif
