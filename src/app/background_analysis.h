// The analysis of a matrix in memory for front ends that wait on another language's thread
// (Python, R): it runs on a thread of its own, so that the caller can look for an interrupt
// or report progress while it waits, and cancel it; its results come as columns of numbers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analysis/analysis_options.h"
#include "analysis/data_matrix.h"
#include "analysis/statistics_table.h"
#include "common/run_error.h"
#include "common/worker_pool.h"

namespace coldiv {

/// Every column's statistics as one vector per statistic, in column order.
struct StatisticsColumns {
  /// Statistic f of each column (the count as a double), NaN where it is undefined: the
  /// decimal type's limit applies as in the results file.
  std::array<std::vector<double>, kStatisticCount> values;
  /// PositiveCount of each column as a whole number.
  std::vector<std::int64_t> positive_counts;
  /// The columns with undefined statistics, with the reasons, in column order.
  std::vector<std::pair<std::size_t, std::string>> undefined;
};

/// Analyses `matrix` (which must outlive it) on a thread of its own with a pool of `threads`
/// threads (0: one per hardware thread); `options.pool` and `options.progress` are its own.
class BackgroundAnalysis {
 public:
  BackgroundAnalysis(const DataMatrix& matrix, AnalysisOptions options, unsigned threads);
  /// Cancels the analysis if it still runs, and waits for it.
  ~BackgroundAnalysis();
  BackgroundAnalysis(const BackgroundAnalysis&) = delete;
  BackgroundAnalysis& operator=(const BackgroundAnalysis&) = delete;

  /// Waits at most `interval`; true once the analysis has ended.
  bool WaitFor(std::chrono::milliseconds interval);
  /// Stops the work at its next task (from the waiting thread, say on an interrupt).
  void Cancel() { pool_.Cancel(); }
  /// The share of the work done so far, from 0 to 1.
  double fraction() const { return fraction_.load(); }
  /// Waits for the end and gives the results; raises the analysis's RunError, WorkCancelled
  /// after Cancel, or whatever else it raised.
  StatisticsColumns Finish();

 private:
  void Run(const DataMatrix& matrix);

  AnalysisOptions options_;
  WorkerPool pool_;
  std::atomic<double> fraction_ = 0.0;
  StatisticsColumns results_;
  std::exception_ptr failure_;
  std::mutex mutex_;
  std::condition_variable finished_signal_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace coldiv
