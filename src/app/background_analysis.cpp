/*
 * The worker thread fills the results and stores a failure without locking, because the caller
 * reads both only after Finish has joined it. The mutex guards just the finished flag that WaitFor
 * polls. Finish can be called once, since it joins the thread and moves the results out.
 */
#include "app/background_analysis.h"

#include <cmath>

#include "analysis/column_analysis.h"
#include "output/statistics_record.h"

namespace coldiv {

BackgroundAnalysis::BackgroundAnalysis(const DataMatrix& matrix, AnalysisOptions options,
                                       unsigned threads)
    : options_(std::move(options)), pool_(threads) {
  options_.pool = &pool_;
  options_.progress = [this](std::size_t, std::size_t, double done) { fraction_ = done; };
  for (std::vector<double>& values : results_.values) values.reserve(matrix.columns);
  results_.positive_counts.reserve(matrix.columns);
  // Started last: Run uses the options and the reserved vectors at once.
  thread_ = std::thread([this, &matrix] { Run(matrix); });
}

BackgroundAnalysis::~BackgroundAnalysis() {
  // After Finish the thread is no longer joinable, so nothing is cancelled.
  if (thread_.joinable()) {
    pool_.Cancel();
    thread_.join();
  }
}

void BackgroundAnalysis::Run(const DataMatrix& matrix) {
  try {
    WithRunErrors([&] {
      AnalyseColumns(
          matrix,
          [&](std::size_t c, const ColumnStatistics& stats) {
            const StatisticsTexts texts = FormatStatisticsFields(stats, c, options_.on_undefined);
            // With undefined == 8, bit 3 is set and only values[3] (RaoQ) gets NaN.
            for (std::size_t f = 0; f < kStatisticCount; ++f) {
              results_.values[f].push_back(
                  (texts.undefined & (1u << f)) ? std::nan("") : StatisticValue(stats, f));
            }
            results_.positive_counts.push_back(stats.PositiveCount);
            if (texts.undefined != 0) results_.undefined.emplace_back(c, texts.undefined_reasons);
          },
          options_);
    });
  } catch (...) {
    // An exception leaving the thread would terminate the process.
    failure_ = std::current_exception();
  }
  std::lock_guard lock(mutex_);
  finished_ = true;
  finished_signal_.notify_all();
}

bool BackgroundAnalysis::WaitFor(std::chrono::milliseconds interval) {
  std::unique_lock lock(mutex_);
  return finished_signal_.wait_for(lock, interval, [&] { return finished_; });
}

StatisticsColumns BackgroundAnalysis::Finish() {
  thread_.join();
  if (failure_) std::rethrow_exception(failure_);
  return std::move(results_);
}

}  // namespace coldiv
