// Reading feature matrices and folding them into the running statistics on
// threads of their own, while the loading thread goes on with the next files
// and the transcripts.
//
// The loading thread queues one job per utterance: optionally a byte range of
// a file to read into memory it has allocated, and, under global
// normalisation, the matrix in that memory for the statistics.  Reader threads
// take the reads in queue order and may finish them in any order; one
// statistics thread folds the matrices in strictly in queue order, each once
// its read is done, so the statistics do not depend on the timing.  Free of
// Python: the loading thread keeps every target alive until `finish` returns
// or this object is destroyed.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ATen/ATen.h>

#include "vornic/data/binary_files.h"
#include "vornic/data/feature_statistics.h"

namespace vornic::data {

class FeatureLoader {
 public:
  // `size` bytes at `offset` of the file at `path` (file system encoding) go to `target`.
  struct Read {
    std::string path;
    uint64_t offset = 0;
    std::size_t size = 0;
    void* target = nullptr;
  };

  // A read that failed: the job's position and read_file_range's code.
  struct Failure {
    std::size_t job;
    int code;
  };

  // `readers` reading threads; with `statistics_rows`, a statistics thread
  // over matrices of that many rows.
  FeatureLoader(int readers, std::optional<int64_t> statistics_rows) {
    if (statistics_rows) {
      stats_.emplace(*statistics_rows);
      threads_.emplace_back([this] { guarded([this] { fold_statistics(); }); });
    }
    for (int i = 0; i < std::max(readers, 1); ++i) {
      threads_.emplace_back([this] { guarded([this] { read_files(); }); });
    }
  }

  FeatureLoader(const FeatureLoader&) = delete;
  FeatureLoader& operator=(const FeatureLoader&) = delete;

  // Abandons the work not yet started (loading failed) and joins the threads,
  // so nothing is read or written after the loading thread lets go of it.
  ~FeatureLoader() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      abandoned_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) {
      thread.join();
    }
  }

  bool has_statistics() const { return stats_.has_value(); }
  int64_t statistics_rows() const { return stats_ ? stats_->rows() : 0; }

  // Queues one utterance.  `matrix` (see RunningFeatureStats::add) is used only
  // with statistics; it may lie in `read`'s target, and is folded in after the
  // read.  Both must stay valid until `finish` returns.
  void add(std::optional<Read> read, at::Tensor matrix) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Job job;
      job.read = std::move(read);
      job.read_done = !job.read;
      job.matrix = std::move(matrix);
      reads_done_ += job.read_done ? 1 : 0;
      jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
  }

  // Waits for every queued job.  The first failed read in queue order, if any;
  // then the statistics are not finished.
  std::optional<Failure> wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    closing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] {
      return error_ || (reads_done_ == jobs_.size() && (!stats_ || folded_ == jobs_.size() || failed_));
    });
    if (error_) {
      std::rethrow_exception(error_);
    }
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      if (jobs_[i].code != 0) {
        return Failure{i, jobs_[i].code};
      }
    }
    return std::nullopt;
  }

  // (mean, std) of everything folded in; after a `wait` without failure.
  std::pair<at::Tensor, at::Tensor> statistics() const { return stats_->finish(); }

 private:
  struct Job {
    std::optional<Read> read;
    bool read_done = false;
    int code = 0;
    at::Tensor matrix;
  };

  // A thread's work; an exception ends it and is handed to `wait`.
  template <typename Work>
  void guarded(Work work) {
    try {
      work();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = std::current_exception();
      failed_ = true;
      changed_.notify_all();
    }
  }

  void read_files() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] {
        return abandoned_ || next_read_ < jobs_.size() || (closing_ && next_read_ == jobs_.size());
      });
      if (abandoned_ || next_read_ == jobs_.size()) {
        return;
      }
      Job& job = jobs_[next_read_++];
      if (!job.read) {
        continue;
      }
      const Read read = *job.read;
      lock.unlock();
      const int code = read_file_range(read.path, read.offset, read.size, read.target);
      lock.lock();
      job.code = code;
      job.read_done = true;
      ++reads_done_;
      failed_ = failed_ || code != 0;
      changed_.notify_all();
    }
  }

  void fold_statistics() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] {
        return abandoned_ || failed_ || (folded_ < jobs_.size() && jobs_[folded_].read_done) ||
               (closing_ && folded_ == jobs_.size());
      });
      if (abandoned_ || failed_ || folded_ == jobs_.size()) {
        return;
      }
      const at::Tensor matrix = jobs_[folded_].matrix;
      lock.unlock();
      stats_->add(matrix);
      lock.lock();
      ++folded_;
      changed_.notify_all();
    }
  }

  std::optional<RunningFeatureStats> stats_;
  std::mutex mutex_;
  std::condition_variable changed_;  // any of the state below changed
  std::deque<Job> jobs_;             // a deque: references stay valid as it grows
  std::size_t next_read_ = 0;        // first job no reader has taken
  std::size_t reads_done_ = 0;       // jobs whose read is done, counting those without one
  std::size_t folded_ = 0;           // jobs folded into the statistics
  bool closing_ = false;             // no more jobs will come
  bool abandoned_ = false;           // stop as soon as possible
  bool failed_ = false;              // a read failed, or a thread stopped on an exception
  std::exception_ptr error_;         // that exception
  std::vector<std::thread> threads_;  // last: started once everything above exists
};

}  // namespace vornic::data
