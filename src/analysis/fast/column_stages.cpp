/*
 * Spreads the columns over parallel tasks, each taking a column through shares, Gini and placement
 * in the layout before its next. Tasks share an atomic holding the lowest failing column, which
 * lets them stop early and selects the error returned.
 */
#include "analysis/fast/column_stages.h"

#include <algorithm>
#include <atomic>

#include "analysis/column_shares.h"
#include "analysis/gini.h"

namespace coldiv::fast {

ColumnStages RunColumnStages(const DataMatrix& data, ColumnLayout& layout, WorkerPool& pool,
                             OnUndefined on_undefined) {
  const std::size_t c_begin = layout.c_begin();
  const std::size_t c_end = layout.c_end();
  const std::size_t columns = c_end - c_begin;
  ColumnStages stages;
  stages.stats.assign(columns, {});
  std::vector<std::exception_ptr> errors(columns);
  std::atomic<std::size_t> first_failing{c_end};
  // Each running task holds two columns' worth of doubles (the shares, and the sorted copy
  // for the Gini); fewer tasks than threads keep that within the budget for very tall data.
  constexpr std::size_t kTaskMemoryBudget = std::size_t{32} << 20;
  // With 1,000,000 rows a task needs 16,000,000 bytes, so 32 MiB allows two; the outer max keeps
  // at least one.
  const std::size_t tasks_in_budget = std::max<std::size_t>(
      1, kTaskMemoryBudget / (2 * sizeof(double) * std::max<std::size_t>(data.rows, 1)));
  const std::size_t tasks = std::min({columns, std::size_t{pool.threads()} * 8, tasks_in_budget});
  pool.ParallelFor(tasks, [&](std::size_t task) {
    std::vector<double> shares(data.rows);
    for (std::size_t c = c_begin + task; c < c_end; c += tasks) {
      // Strictly greater: a column before the known failure must still run, as it may fail itself
      // and become the first.
      if (c > first_failing.load(std::memory_order_relaxed)) return;
      ColumnStatistics& stats = stages.stats[c - c_begin];
      try {
        ComputeColumnShares(data, c, shares, stats, on_undefined);
        ComputeGiniSorted(data, c, stats, on_undefined);
      } catch (...) {
        errors[c - c_begin] = std::current_exception();
        std::size_t known = first_failing.load();
        // Lowers the minimum only; a failed exchange reloads known, so a smaller column stored by
        // another task ends the loop.
        while (c < known && !first_failing.compare_exchange_weak(known, c)) {
        }
        return;
      }
      layout.Place(c, shares, stats);
    }
  });
  stages.first_failing = first_failing.load();
  if (stages.first_failing < c_end) stages.error = errors[stages.first_failing - c_begin];
  return stages;
}

}  // namespace coldiv::fast
