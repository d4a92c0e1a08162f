// Beam search over batch-major hypotheses: the device-side step and the
// host-side record of finished hypotheses with the final ranking.
//
// Hypothesis k of batch element b is row b * K + k.  A slot whose score is minus
// infinity is dead: it holds no hypothesis and offers no candidate.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <ATen/ATen.h>

#include "vornic/decoding/fused_step.h"
#include "vornic/decoding/logit_filter.h"

namespace vornic::decoding {

// The K best extensions of every element's hypotheses.
struct BeamStep {
  at::Tensor sequences;  // (B, K, L + 1): the parent's prefix followed by the new token
  at::Tensor scores;     // (B, K) cumulative log-probabilities, best first
  at::Tensor tokens;     // (B, K) the new token of each slot
};

// One step from the hypotheses `sequences` (B, K, L) with `scores` (B, K) and the
// (already penalised) next-token logits (B, K, V).
inline BeamStep extend_beams(const at::Tensor& sequences, const at::Tensor& scores,
                             const at::Tensor& logits, double temperature) {
  const int64_t batch = sequences.size(0);
  const int64_t beam_width = sequences.size(1);
  const int64_t length = sequences.size(2);
  const int64_t vocab = logits.size(-1);
  const auto [best_scores, flat_index] =
      best_candidates(scores, scale_by_temperature(logits, temperature));
  const at::Tensor parents = flat_index.div(vocab, "floor");
  const at::Tensor tokens = flat_index.remainder(vocab);
  const at::Tensor prefixes =
      sequences.gather(1, parents.unsqueeze(-1).expand({batch, beam_width, length}));
  return {at::cat({prefixes, tokens.unsqueeze(-1)}, -1), best_scores, tokens};
}

// The finished hypotheses of every element, at most K kept between steps.
//
// Token rows stay on the device in a pool of 2K rows per element, pre-filled with
// the padding id, so a stored row reads as the hypothesis followed by padding; the
// host keeps per element the ranked list of (score, pool row).  2K rows suffice:
// at most K pairs survive a step and at most K arrive in the next one.
class FinishedHypotheses {
 public:
  FinishedHypotheses(int64_t batch, int64_t beam_width, int64_t max_length, int64_t pad_id,
                     const at::TensorOptions& token_options)
      : beam_width_(beam_width),
        pad_id_(pad_id),
        lists_(batch),
        free_rows_(batch),
        pool_(at::full({batch, 2 * beam_width, max_length}, pad_id, token_options)) {
    for (auto& rows : free_rows_) {
      for (int64_t row = 2 * beam_width - 1; row >= 0; --row) {
        rows.push_back(row);
      }
    }
  }

  // Takes every slot of `step` whose new token is `end_id` into its element's
  // list, elements and slots in ascending order, and marks the slot dead in
  // `scores`, the host copy of step.scores.  `tokens` is the host copy of
  // step.tokens.  A list longer than K is cut back to its K best; pairs of equal
  // score keep their order of arrival.
  void record(const BeamStep& step, const double* tokens, double* scores, int64_t end_id) {
    std::vector<int64_t> elements;
    std::vector<int64_t> slots;
    std::vector<int64_t> rows;
    for (int64_t element = 0; element < batch(); ++element) {
      std::vector<Entry>& list = lists_[element];
      for (int64_t slot = 0; slot < beam_width_; ++slot) {
        const int64_t index = element * beam_width_ + slot;
        if (static_cast<int64_t>(tokens[index]) == end_id) {
          list.push_back({scores[index], take_row(element), slot});
          scores[index] = kDead;
        }
      }
      if (static_cast<int64_t>(list.size()) > beam_width_) {
        std::stable_sort(list.begin(), list.end(), ranks_before);
        for (auto dropped = list.begin() + beam_width_; dropped != list.end(); ++dropped) {
          free_rows_[element].push_back(dropped->row);
        }
        list.resize(beam_width_);
      }
      // Only arrivals that survived the cut are copied to the device.
      for (Entry& entry : list) {
        if (entry.pending_slot >= 0) {
          elements.push_back(element);
          slots.push_back(entry.pending_slot);
          rows.push_back(entry.row);
          entry.pending_slot = -1;
        }
      }
    }
    if (elements.empty()) {
      return;
    }
    const at::Tensor element_index = index_tensor(elements);
    const at::Tensor source = step.sequences.index({element_index, index_tensor(slots)});
    pool_.narrow(2, 0, step.sequences.size(2))
        .index_put_({element_index, index_tensor(rows)}, source.to(pool_.scalar_type()));
  }

  // True when no element has a live slot in `scores` (host, (B, K)) and every
  // element holds K finished hypotheses.
  bool complete(const std::vector<double>& scores) const {
    for (int64_t element = 0; element < batch(); ++element) {
      if (static_cast<int64_t>(lists_[element].size()) < beam_width_) {
        return false;
      }
    }
    return std::all_of(scores.begin(), scores.end(), [](double s) { return s == kDead; });
  }

  // The K best of each element's finished pairs and live hypotheses together:
  // tokens (B, K, max_length) of `token_dtype` and scores (B, K) of
  // `score_dtype`.  Among equal scores finished pairs come first, in list order,
  // then live slots in slot order; a slot nothing fills holds token 0 in every
  // position and scores minus infinity.
  std::pair<at::Tensor, at::Tensor> best(const at::Tensor& live_sequences,
                                         const std::vector<double>& live_scores,
                                         at::ScalarType token_dtype,
                                         at::ScalarType score_dtype) const {
    const int64_t live_offset = 2 * beam_width_;
    const int64_t empty_row = live_offset + beam_width_;
    std::vector<int64_t> source(batch() * beam_width_, empty_row);
    std::vector<double> score(batch() * beam_width_, kDead);
    for (int64_t element = 0; element < batch(); ++element) {
      std::vector<Entry> ranked = lists_[element];
      for (int64_t slot = 0; slot < beam_width_; ++slot) {
        const double live_score = live_scores[element * beam_width_ + slot];
        if (live_score != kDead) {
          ranked.push_back({live_score, live_offset + slot, -1});
        }
      }
      std::stable_sort(ranked.begin(), ranked.end(), ranks_before);
      const int64_t kept = std::min<int64_t>(beam_width_, ranked.size());
      for (int64_t i = 0; i < kept; ++i) {
        source[element * beam_width_ + i] = ranked[i].row;
        score[element * beam_width_ + i] = ranked[i].score;
      }
    }
    const int64_t batch_size = batch();
    const int64_t max_length = pool_.size(2);
    at::Tensor live = live_sequences.to(pool_.scalar_type());
    if (live.size(2) < max_length) {
      live = at::cat({live, at::full({batch_size, beam_width_, max_length - live.size(2)}, pad_id_,
                                     pool_.options())},
                     2);
    }
    const at::Tensor rows =
        at::cat({pool_, live, at::zeros({batch_size, 1, max_length}, pool_.options())}, 1);
    const at::Tensor row_index = index_tensor(source)
                                     .view({batch_size, beam_width_, 1})
                                     .expand({batch_size, beam_width_, max_length});
    return {rows.gather(1, row_index).to(token_dtype),
            at::tensor(score, at::kDouble)
                .view({batch_size, beam_width_})
                .to(pool_.device(), score_dtype)};
  }

 private:
  struct Entry {
    double score;
    int64_t row;           // pool row, or live_offset + slot while ranking
    int64_t pending_slot;  // slot of the step whose tokens still go to `row`, else -1
  };

  static bool ranks_before(const Entry& a, const Entry& b) { return a.score > b.score; }

  int64_t batch() const { return static_cast<int64_t>(lists_.size()); }

  int64_t take_row(int64_t element) {
    const int64_t row = free_rows_[element].back();
    free_rows_[element].pop_back();
    return row;
  }

  at::Tensor index_tensor(const std::vector<int64_t>& values) const {
    return at::tensor(values, at::kLong).to(pool_.device());
  }

  int64_t beam_width_;
  int64_t pad_id_;
  std::vector<std::vector<Entry>> lists_;
  std::vector<std::vector<int64_t>> free_rows_;
  at::Tensor pool_;
};

}  // namespace vornic::decoding
