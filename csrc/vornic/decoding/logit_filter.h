// Logit filtering for sampling: temperature, then top-k, then nucleus (top-p).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include <ATen/ATen.h>

namespace vornic::decoding {

// logits / temperature, for callers that only read the result: dividing floating
// values by 1 returns them unchanged, so that pass over (rows, V) is skipped and
// the input itself comes back.
inline at::Tensor scale_by_temperature(const at::Tensor& logits, double temperature) {
  return temperature == 1.0 && logits.is_floating_point() ? logits : logits / temperature;
}

// Returns new logits (..., V) with the removed tokens at minus infinity; the
// caller's tensor is left as it is, so the division always makes a new tensor.
// top_k <= 0 and top_p >= 1 switch a filter off.
inline at::Tensor filter_logits(const at::Tensor& raw_logits, double temperature, int64_t top_k,
                                double top_p) {
  using at::indexing::Ellipsis;
  using at::indexing::None;
  using at::indexing::Slice;
  constexpr double kRemoved = -std::numeric_limits<double>::infinity();

  at::Tensor logits = raw_logits / temperature;
  if (top_k > 0) {
    const int64_t k = std::min(top_k, logits.size(-1));
    const at::Tensor kth_largest =
        std::get<0>(at::topk(logits, k)).index({Ellipsis, Slice(-1, None)});
    // Ties with the k-th value survive, so more than k tokens may remain.
    logits.masked_fill_(logits < kth_largest, kRemoved);
  }
  if (top_p < 1.0) {
    const auto [sorted_log_probs, sorted_indices] =
        at::sort(at::log_softmax(logits, -1), -1, /*descending=*/true);
    at::Tensor remove = at::cumsum(sorted_log_probs.exp(), -1) > top_p;
    // Keep the token at which the mass first exceeds top_p: shift the flags right.
    remove.index_put_({Ellipsis, Slice(1, None)},
                      remove.index({Ellipsis, Slice(None, -1)}).clone());
    remove.index_put_({Ellipsis, 0}, false);
    logits.masked_fill_(remove.scatter(-1, sorted_indices, remove), kRemoved);
  }
  return logits;
}

}  // namespace vornic::decoding
