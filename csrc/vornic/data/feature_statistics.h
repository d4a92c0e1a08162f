// Per-row mean and standard deviation of every frame of a training partition,
// accumulated while the partition loads.
//
// The statistics are Welford's online algorithm in its batched form, one
// utterance at a time, in doubles: one pass over the files and no copy of the
// corpus.  Folding an utterance in is pure arithmetic over memory that the
// loading thread has already read, so it runs on a thread of its own
// (StatisticsThread) while the loading thread reads the next files; the
// utterances are folded in the order they were read, so the result does not
// depend on the timing.  Free of Python: the loading thread keeps the memory
// of every queued matrix alive until `finish` returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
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

// RunningFeatureStats fed from a queue by a thread of its own.
class StatisticsThread {
 public:
  explicit StatisticsThread(int64_t rows) : stats_(rows), thread_([this] { run(); }) {}

  StatisticsThread(const StatisticsThread&) = delete;
  StatisticsThread& operator=(const StatisticsThread&) = delete;

  // Abandons whatever is still queued (loading failed) and joins the thread,
  // so no queued memory is read after its owner lets it go.
  ~StatisticsThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.clear();
      closing_ = true;
    }
    wakeup_.notify_all();
    thread_.join();
  }

  int64_t rows() const { return stats_.rows(); }

  // Queues `features` (see RunningFeatureStats::add); its memory must stay
  // valid until `finish` returns or this object is destroyed.
  void add(at::Tensor features) {
    TORCH_CHECK_VALUE(features.dim() == 2 && features.size(0) == rows(),
                      "Expected a feature matrix of ", rows(), " rows");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (error_) {
        return;  // `finish` reports it
      }
      queue_.push_back(std::move(features));
    }
    wakeup_.notify_all();
  }

  // Waits until every queued matrix is folded in; then (mean, std) as
  // RunningFeatureStats::finish gives them.
  std::pair<at::Tensor, at::Tensor> finish() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      closing_ = true;
      wakeup_.notify_all();
      drained_.wait(lock, [this] { return (queue_.empty() && !busy_) || error_; });
      if (error_) {
        std::rethrow_exception(error_);
      }
    }
    return stats_.finish();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      wakeup_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) {
        return;  // closing, and nothing left
      }
      at::Tensor features = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      try {
        stats_.add(features);
      } catch (...) {
        lock.lock();
        error_ = std::current_exception();
        queue_.clear();
        busy_ = false;
        drained_.notify_all();
        return;
      }
      features.reset();
      lock.lock();
      busy_ = false;
      if (queue_.empty()) {
        drained_.notify_all();
      }
    }
  }

  RunningFeatureStats stats_;
  std::mutex mutex_;
  std::condition_variable wakeup_;   // work queued, or closing
  std::condition_variable drained_;  // queue empty and nothing in hand
  std::deque<at::Tensor> queue_;
  bool closing_ = false;
  bool busy_ = false;
  std::exception_ptr error_;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace vornic::data
