// Repeat penalty: lowers the next-token logits of every id a sequence already holds.
//
// The defining rule works row by row: for each row, the distinct ids of its
// sequence select logits that are divided by the penalty when positive and by
// the reciprocal of the penalty otherwise, both rounded to the logits' dtype.
// `penalise_row_by_row` is that rule, kept for inputs outside the common shape;
// `penalise_seen_tokens` gives the same values in three batched kernels.
#pragma once

#include <cstdint>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/MemoryOverlap.h>

namespace vornic::decoding {

// Per-logit divisor: `penalty` where the logit is positive, 1 / penalty elsewhere.
inline at::Tensor penalty_divisor(const at::Tensor& logits, double penalty) {
  const auto options = logits.options();
  return at::where(logits > 0, at::scalar_tensor(penalty, options),
                   at::scalar_tensor(1.0 / penalty, options));
}

// True when the batched form reproduces the row loop exactly: floating logits
// (rows..., V) whose elements do not share memory (the loop's writes to one row
// would show in another), one integer sequence per row, every id indexing the
// vocabulary (negative ids counting from its end, as indexing does), and a
// non-zero penalty.  Reads the id range on the host once.
inline bool batched_penalty_applies(const at::Tensor& logits, const at::Tensor& sequences,
                                    double penalty) {
  const int64_t row_dims = logits.dim() - 1;
  if (penalty == 0.0 || !logits.is_floating_point() || (row_dims != 1 && row_dims != 2) ||
      !at::isIntegralType(sequences.scalar_type(), /*includeBool=*/false) ||
      sequences.dim() != row_dims + 1 || at::has_internal_overlap(logits) != at::MemOverlap::No) {
    return false;
  }
  for (int64_t d = 0; d < row_dims; ++d) {
    if (sequences.size(d) != logits.size(d)) {
      return false;
    }
  }
  if (sequences.numel() == 0) {
    return true;
  }
  const int64_t vocab = logits.size(-1);
  const auto [lowest, highest] = at::aminmax(sequences);
  const at::Tensor range = at::stack({lowest, highest}).to(at::kCPU, at::kLong);
  const int64_t* bounds = range.data_ptr<int64_t>();
  return bounds[0] >= -vocab && bounds[1] < vocab;
}

// Penalises, in place, the logits of the ids present in each row's sequence.
// Works on the L seen positions of a row rather than its V logits; an id seen
// twice is written twice with the same value, so it is penalised once.
inline void penalise_seen_tokens(const at::Tensor& logits, const at::Tensor& sequences,
                                 double penalty) {
  if (sequences.numel() == 0) {
    return;
  }
  const at::Tensor ids = sequences.to(logits.device(), at::kLong).remainder(logits.size(-1));
  const at::Tensor seen = logits.gather(-1, ids);
  logits.scatter_(-1, ids, seen / penalty_divisor(seen, penalty));
}

// One row of the defining loop; `position` selects the row of `logits`.  False,
// with the row unchanged, when the penalty is zero: its reciprocal is undefined.
inline bool penalise_row(at::Tensor logits, std::vector<at::indexing::TensorIndex> position,
                         const at::Tensor& row_ids, double penalty) {
  position.emplace_back(std::get<0>(at::_unique2(row_ids)));
  const at::Tensor selected = logits.index(position);
  if (penalty == 0.0) {
    return false;
  }
  logits.index_put_(position, selected / penalty_divisor(selected, penalty));
  return true;
}

// The defining loop: rows of `sequences` in order, (batch, beam) pairs for logits
// of any dimension other than 2.  Errors surface at the row that causes them,
// with the rows before it already changed.  Returns false at the first row
// reached with a zero penalty, which changes nothing: the caller raises the
// division error (the penalty's reciprocal), a type c10 has no exception for.
inline bool penalise_row_by_row(const at::Tensor& logits, const at::Tensor& sequences,
                                double penalty) {
  if (logits.dim() == 2) {
    for (int64_t row = 0; row < sequences.size(0); ++row) {
      if (!penalise_row(logits, {row}, sequences[row], penalty)) {
        return false;
      }
    }
    return true;
  }
  for (int64_t batch = 0; batch < sequences.size(0); ++batch) {
    for (int64_t beam = 0; beam < sequences.size(1); ++beam) {
      if (!penalise_row(logits, {batch, beam}, sequences[batch][beam], penalty)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace vornic::decoding
