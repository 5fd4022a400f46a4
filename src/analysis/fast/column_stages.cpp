#include "analysis/fast/column_stages.h"

#include <algorithm>
#include <atomic>

#include "analysis/column_shares.h"
#include "analysis/gini.h"
#include "common/lent_rooms.h"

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
  // A running task holds four columns' worth (the shares, the non-zero values and the sort's
  // two buffers of keys), in rooms lent from task to task (see LentRooms): no more run at
  // once than the budget allows for very tall data.
  constexpr std::size_t kTaskMemoryBudget = std::size_t{32} << 20;
  const std::size_t tasks = std::min(columns, std::size_t{pool.threads()} * 8);
  struct TaskRoom {
    std::vector<double> shares;
    GiniRoom gini;
  };
  {
    LentRooms<TaskRoom> rooms(std::min(tasks, std::size_t{pool.threads()}),
                              4 * sizeof(double) * data.rows, kTaskMemoryBudget,
                              [&](TaskRoom& room) {
                                room.shares.reserve(data.rows);
                                room.gini.Reserve(data.rows);
                              });
    pool.ParallelFor(tasks, [&](std::size_t task) {
      LentRooms<TaskRoom>::Lease lease(rooms);
      TaskRoom& room = lease.room();
      room.shares.resize(data.rows);
      for (std::size_t c = c_begin + task; c < c_end; c += tasks) {
        if (c > first_failing.load(std::memory_order_relaxed)) break;
        ColumnStatistics& stats = stages.stats[c - c_begin];
        try {
          ComputeColumnShares(data, c, room.shares, stats, on_undefined);
          ComputeGiniSorted(data, c, stats, on_undefined, room.gini);
        } catch (...) {
          errors[c - c_begin] = std::current_exception();
          std::size_t known = first_failing.load();
          while (c < known && !first_failing.compare_exchange_weak(known, c)) {
          }
          break;
        }
        layout.Place(c, room.shares, stats);
      }
    });
  }  // the rooms' pages go back before the strips take theirs
  stages.first_failing = first_failing.load();
  if (stages.first_failing < c_end) stages.error = errors[stages.first_failing - c_begin];
  return stages;
}

}  // namespace coldiv::fast
