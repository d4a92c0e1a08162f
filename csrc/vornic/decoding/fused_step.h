// The core of a beam or greedy step on the penalised, temperature-scaled
// logits, in two forms that give the same tensors bit for bit: ATen operations,
// and one fused sweep over the values.
//
// The ATen beam step makes four passes over all B·K·V values (log_softmax, the
// score add, the dead-slot mask, topk), greedy search two (log_softmax, max).
// The fused form takes each live row while it sits in cache: its maximum and
// its sum of exponentials as log_softmax computes them (row_kernels.h), then
// its candidates against a running threshold, unless even its best candidate
// cannot pass.  Beam search keeps the K + 1 best candidates of an element: when
// they fall strictly, its K best are the very values and indices topk returns,
// in topk's order.  An element where they tie, or where a NaN or an infinity
// takes part (a score or logit that is not finite, fewer than K + 1 finite
// candidates), is redone in ATen operations; so is a greedy row that is not
// finite.  Those operations work row by row, so a redone element comes out as
// it would within the batch.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/Version.h>

#include "vornic/decoding/row_kernels.h"

namespace vornic::decoding {

inline constexpr double kDead = -std::numeric_limits<double>::infinity();

// The K best candidates of every element: (scores (B, K), flat indices (B, K)),
// best first; candidate c of element b appends token c mod V to hypothesis
// c div V.  `scores` (B, K) marks dead slots with minus infinity, which offer no
// candidate; `logits` is (B, K, V).
inline std::tuple<at::Tensor, at::Tensor> best_candidates_in_aten(const at::Tensor& scores,
                                                                  const at::Tensor& logits) {
  const int64_t batch = logits.size(0);
  const int64_t beam_width = logits.size(1);
  const at::Tensor dead = (scores == kDead).unsqueeze(-1);
  const at::Tensor candidates = (scores.unsqueeze(-1) + at::log_softmax(logits, -1))
                                    .masked_fill_(dead, kDead)
                                    .view({batch, beam_width * logits.size(2)});
  return at::topk(candidates, beam_width, -1);
}

// The most likely token of every row of `logits` (B, V) with its
// log-probability: (log-probabilities (B,), tokens (B,)); a tie goes to the
// lowest id.
inline std::tuple<at::Tensor, at::Tensor> most_likely_in_aten(const at::Tensor& logits) {
  return at::max(at::log_softmax(logits, -1), -1);
}

#if VORNIC_ROW_KERNELS

// True when the row kernels give at::log_softmax's bits for dtype `T`, tried on
// rows of many lengths (every vector tail) and magnitudes.
template <typename T>
bool row_statistics_match_aten() {
  constexpr int64_t kRows = 4;
  const at::Tensor scales = at::tensor({1e-3, 1.0, 30.0, 1e4}, at::kDouble).unsqueeze(1);
  for (int64_t size = 1; size <= 1040; size += size < 40 ? 1 : 111) {
    // Fixed values rather than random ones: the global generator stays untouched.
    const at::Tensor rows =
        (at::arange(kRows * size, at::kDouble).view({kRows, size}).mul(0.7).sin() * scales)
            .to(c10::CppTypeToScalarType<T>::value);
    at::Tensor max = at::empty({kRows, 1}, rows.options());
    at::Tensor log_sum = at::empty({kRows, 1}, rows.options());
    for (int64_t row = 0; row < kRows; ++row) {
      const T* values = rows.const_data_ptr<T>() + row * size;
      max.mutable_data_ptr<T>()[row] = row_max(values, size);
      log_sum.mutable_data_ptr<T>()[row] = row_log_sum(values, size, row_max(values, size));
    }
    if (!at::equal((rows - max) - log_sum, at::log_softmax(rows, -1))) {
      return false;
    }
  }
  return true;
}

// True when the fused form may run in this process: ATen dispatches its
// AVX-512 kernels, and the row kernels give their bits (a guard against an ATen
// whose log_softmax is computed otherwise).  Decided once.
inline bool row_kernels_usable() {
  static const bool usable = at::get_cpu_capability() == "AVX512" &&
                             row_statistics_match_aten<float>() &&
                             row_statistics_match_aten<double>();
  return usable;
}

// Dense, contiguous float or double rows on the CPU that need no gradient: what
// the row kernels read.
inline bool plain_cpu_rows(const at::Tensor& tensor) {
  const at::ScalarType dtype = tensor.scalar_type();
  return tensor.device().is_cpu() && tensor.layout() == at::kStrided && tensor.is_contiguous() &&
         !tensor.is_neg() && !tensor.requires_grad() &&
         (dtype == at::kFloat || dtype == at::kDouble);
}

// The positions of the set flags, as an index tensor.
inline at::Tensor flagged(const std::vector<char>& flags) {
  std::vector<int64_t> positions;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (flags[i] != 0) {
      positions.push_back(static_cast<int64_t>(i));
    }
  }
  return at::tensor(positions, at::kLong);
}

// Items of a parallel loop whose `values` each come to ATen's grain size.
inline int64_t grain_for(int64_t values) {
  return std::max<int64_t>(1, at::internal::GRAIN_SIZE / values);
}

// One element of the fused beam step: the K best candidates of `width`
// hypotheses with scores `scores` and logits (width, vocab) into `best_scores`
// and `best_index`.  False, with the outputs unspecified, when the element has
// to be redone in ATen operations.
template <typename T, typename S>
bool best_of_element(const T* logits, const S* scores, int64_t width, int64_t vocab,
                     T* best_scores, int64_t* best_index) {
  BestCandidates<T> best(width + 1);
  for (int64_t slot = 0; slot < width; ++slot) {
    const S score = scores[slot];
    if (score == kDead) {
      continue;
    }
    const T* row = logits + slot * vocab;
    const T max = row_max(row, vocab);
    if (!std::isfinite(score) || !std::isfinite(max)) {
      return false;
    }
    // No candidate of a row exceeds its score plus the log-probability of its
    // largest logit, 0 - log_sum <= 0, and rounding keeps that order: a row
    // whose bound cannot pass the threshold is passed over, before its
    // exponentials when its score alone cannot.
    const T base = static_cast<T>(score);
    if (!(base > best.threshold())) {
      continue;
    }
    const T log_sum = row_log_sum(row, vocab, max);
    if (base + (T(0) - log_sum) > best.threshold()) {
      offer_row(row, vocab, {max, log_sum}, base, slot * vocab, best);
    }
  }
  if (!best.full_and_strictly_falling()) {
    return false;
  }
  for (int64_t i = 0; i < width; ++i) {
    best_scores[i] = best[i].value;
    best_index[i] = best[i].index;
  }
  return true;
}

template <typename T, typename S>
std::tuple<at::Tensor, at::Tensor> best_candidates_fused(const at::Tensor& scores,
                                                         const at::Tensor& logits) {
  const int64_t batch = logits.size(0);
  const int64_t width = logits.size(1);
  const int64_t vocab = logits.size(2);
  at::Tensor best_scores = at::empty({batch, width}, logits.options());
  at::Tensor best_index = at::empty({batch, width}, logits.options().dtype(at::kLong));
  const T* logit_data = logits.const_data_ptr<T>();
  const S* score_data = scores.const_data_ptr<S>();
  T* best_score_data = best_scores.mutable_data_ptr<T>();
  int64_t* best_index_data = best_index.mutable_data_ptr<int64_t>();
  std::vector<char> redo(batch, 0);
  at::parallel_for(0, batch, grain_for(width * vocab), [&](int64_t begin, int64_t end) {
    for (int64_t b = begin; b < end; ++b) {
      redo[b] = !best_of_element(logit_data + b * width * vocab, score_data + b * width, width,
                                 vocab, best_score_data + b * width, best_index_data + b * width);
    }
  });
  if (std::find(redo.begin(), redo.end(), 1) != redo.end()) {
    const at::Tensor elements = flagged(redo);
    const auto [values, indices] =
        best_candidates_in_aten(scores.index_select(0, elements), logits.index_select(0, elements));
    best_scores.index_copy_(0, elements, values);
    best_index.index_copy_(0, elements, indices);
  }
  return {best_scores, best_index};
}

template <typename T>
std::tuple<at::Tensor, at::Tensor> most_likely_fused(const at::Tensor& logits) {
  const int64_t rows = logits.size(0);
  const int64_t vocab = logits.size(1);
  at::Tensor log_probs = at::empty({rows}, logits.options());
  at::Tensor tokens = at::empty({rows}, logits.options().dtype(at::kLong));
  const T* logit_data = logits.const_data_ptr<T>();
  T* log_prob_data = log_probs.mutable_data_ptr<T>();
  int64_t* token_data = tokens.mutable_data_ptr<int64_t>();
  std::vector<char> redo(rows, 0);
  at::parallel_for(0, rows, grain_for(vocab), [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const T* row = logit_data + r * vocab;
      const T max = row_max(row, vocab);
      if (!std::isfinite(max)) {
        redo[r] = 1;
        continue;
      }
      const RowStatistics<T> stats{max, row_log_sum(row, vocab, max)};
      const int64_t token = first_most_likely(row, vocab, stats);
      if (token < 0) {
        redo[r] = 1;
        continue;
      }
      token_data[r] = token;
      log_prob_data[r] = (row[token] - stats.max) - stats.log_sum;
    }
  });
  if (std::find(redo.begin(), redo.end(), 1) != redo.end()) {
    const at::Tensor redone = flagged(redo);
    const auto [values, indices] = most_likely_in_aten(logits.index_select(0, redone));
    log_probs.index_copy_(0, redone, values);
    tokens.index_copy_(0, redone, indices);
  }
  return {log_probs, tokens};
}

#endif  // VORNIC_ROW_KERNELS

// best_candidates_in_aten, fused where the inputs allow it.
inline std::tuple<at::Tensor, at::Tensor> best_candidates(const at::Tensor& scores,
                                                          const at::Tensor& logits) {
#if VORNIC_ROW_KERNELS
  // The candidates take the promoted dtype of scores and logits: the logits' one here.
  if (logits.dim() == 3 && logits.numel() > 0 && plain_cpu_rows(logits) &&
      plain_cpu_rows(scores) && scores.sizes() == logits.sizes().slice(0, 2) &&
      at::promote_types(scores.scalar_type(), logits.scalar_type()) == logits.scalar_type() &&
      row_kernels_usable()) {
    if (logits.scalar_type() == at::kFloat) {
      return best_candidates_fused<float, float>(scores, logits);
    }
    return scores.scalar_type() == at::kFloat ? best_candidates_fused<double, float>(scores, logits)
                                              : best_candidates_fused<double, double>(scores, logits);
  }
#endif
  return best_candidates_in_aten(scores, logits);
}

// most_likely_in_aten, fused where the logits allow it.
inline std::tuple<at::Tensor, at::Tensor> most_likely(const at::Tensor& logits) {
#if VORNIC_ROW_KERNELS
  if (logits.dim() == 2 && logits.numel() > 0 && plain_cpu_rows(logits) && row_kernels_usable()) {
    return logits.scalar_type() == at::kFloat ? most_likely_fused<float>(logits)
                                              : most_likely_fused<double>(logits);
  }
#endif
  return most_likely_in_aten(logits);
}

}  // namespace vornic::decoding
