// The bookkeeping after each step of greedy search and sampling: the running
// scores, the finished flags and the new column of tokens.
//
// In ATen operations this takes seven small kernels over B values, which cost
// more in dispatch than in arithmetic.  For the common layout on the CPU one
// loop over the rows makes the same tensors; anything else keeps the kernels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <ATen/ATen.h>

namespace vornic::decoding {

struct Rows {
  at::Tensor tokens;    // (B, L): the prompts followed by the tokens chosen so far
  at::Tensor scores;    // (B,): the running sums of the chosen log-probabilities
  at::Tensor finished;  // (B,): the row has produced the end token
};

// True when every flag of `finished` is set.
inline bool all_finished(const at::Tensor& finished) {
  if (finished.device().is_cpu() && finished.is_contiguous() &&
      finished.scalar_type() == at::kBool) {
    const bool* flags = finished.const_data_ptr<bool>();
    return std::all_of(flags, flags + finished.numel(), [](bool flag) { return flag; });
  }
  return finished.all().item<bool>();
}

template <typename T>
void advance_rows_on_host(Rows& rows, const at::Tensor& token_scores, const at::Tensor& tokens,
                          int64_t end_id, int64_t pad_id) {
  const int64_t batch = rows.tokens.size(0);
  const int64_t length = rows.tokens.size(1);
  at::Tensor next_tokens = at::empty({batch, length + 1}, rows.tokens.options());
  at::Tensor next_scores = at::empty_like(rows.scores);
  at::Tensor next_finished = at::empty_like(rows.finished);
  const int64_t* before = rows.tokens.const_data_ptr<int64_t>();
  const T* score = rows.scores.const_data_ptr<T>();
  const bool* finished = rows.finished.const_data_ptr<bool>();
  const T* token_score = token_scores.const_data_ptr<T>();
  const int64_t* token = tokens.const_data_ptr<int64_t>();
  int64_t* after = next_tokens.mutable_data_ptr<int64_t>();
  T* next_score = next_scores.mutable_data_ptr<T>();
  bool* now_finished = next_finished.mutable_data_ptr<bool>();
  for (int64_t row = 0; row < batch; ++row) {
    next_score[row] = finished[row] ? score[row] : score[row] + token_score[row];
    now_finished[row] = finished[row] || token[row] == end_id;
    std::memcpy(after + row * (length + 1), before + row * length, length * sizeof(int64_t));
    after[row * (length + 1) + length] = now_finished[row] ? pad_id : token[row];
  }
  rows = {next_tokens, next_scores, next_finished};
}

// Rows finished before this step keep their score (the step that produces the
// end token still adds its log-probability); a row is finished once its token
// is `end_id`, and from that step on it receives `pad_id`.
inline void advance_rows(Rows& rows, const at::Tensor& token_scores, const at::Tensor& tokens,
                         int64_t end_id, int64_t pad_id) {
  const int64_t batch = rows.tokens.size(0);
  const auto is_row_vector = [batch](const at::Tensor& t, at::ScalarType dtype) {
    return t.device().is_cpu() && t.scalar_type() == dtype && t.dim() == 1 &&
           t.size(0) == batch && t.is_contiguous() && !t.requires_grad();
  };
  const at::ScalarType score_dtype = rows.scores.scalar_type();
  if (rows.tokens.device().is_cpu() && rows.tokens.scalar_type() == at::kLong &&
      rows.tokens.is_contiguous() && is_row_vector(tokens, at::kLong) &&
      is_row_vector(rows.finished, at::kBool) && is_row_vector(rows.scores, score_dtype) &&
      is_row_vector(token_scores, score_dtype) &&
      (score_dtype == at::kFloat || score_dtype == at::kDouble)) {
    if (score_dtype == at::kFloat) {
      advance_rows_on_host<float>(rows, token_scores, tokens, end_id, pad_id);
    } else {
      advance_rows_on_host<double>(rows, token_scores, tokens, end_id, pad_id);
    }
    return;
  }
  const at::Tensor pad = at::scalar_tensor(pad_id, rows.tokens.options().dtype(at::kLong));
  rows.scores = at::where(rows.finished, rows.scores, rows.scores + token_scores);
  rows.finished = rows.finished | (tokens == end_id);
  rows.tokens = at::cat({rows.tokens, at::where(rows.finished, pad, tokens).unsqueeze(1)}, 1);
}

}  // namespace vornic::decoding
