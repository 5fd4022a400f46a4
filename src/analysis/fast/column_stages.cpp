#include "analysis/fast/column_stages.h"

#include <algorithm>
#include <atomic>

#include "analysis/column_shares.h"
#include "analysis/gini.h"

namespace coldiv::fast {

ColumnStages RunColumnStages(const DataMatrix& data, ColumnLayout& layout, WorkerPool& pool) {
  const std::size_t columns = data.columns;
  ColumnStages stages;
  stages.stats.assign(columns, {});
  std::vector<std::exception_ptr> errors(columns);
  std::atomic<std::size_t> first_failing{columns};
  // Each running task holds two columns' worth of doubles (the shares, and the sorted copy
  // for the Gini); fewer tasks than threads keep that within the budget for very tall data.
  constexpr std::size_t kTaskMemoryBudget = std::size_t{32} << 20;
  const std::size_t tasks_in_budget = std::max<std::size_t>(
      1, kTaskMemoryBudget / (2 * sizeof(double) * std::max<std::size_t>(data.rows, 1)));
  const std::size_t tasks = std::min({columns, std::size_t{pool.threads()} * 8, tasks_in_budget});
  pool.ParallelFor(tasks, [&](std::size_t task) {
    std::vector<double> shares(data.rows);
    for (std::size_t c = task; c < columns; c += tasks) {
      if (c > first_failing.load(std::memory_order_relaxed)) return;
      try {
        ComputeColumnShares(data, c, shares, stages.stats[c]);
        ComputeGiniStdSort(data, c, stages.stats[c]);
      } catch (...) {
        errors[c] = std::current_exception();
        std::size_t known = first_failing.load();
        while (c < known && !first_failing.compare_exchange_weak(known, c)) {
        }
        return;
      }
      layout.Place(c, shares, stages.stats[c]);
    }
  });
  stages.first_failing = first_failing.load();
  if (stages.first_failing < columns) stages.error = errors[stages.first_failing];
  return stages;
}

}  // namespace coldiv::fast
