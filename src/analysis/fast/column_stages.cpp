#include "analysis/fast/column_stages.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "analysis/column_shares.h"
#include "analysis/gini.h"
#include "common/large_array_allocator.h"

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
  // two buffers of keys): no more run at once than that budget allows for very tall data.
  constexpr std::size_t kTaskMemoryBudget = std::size_t{32} << 20;
  const std::size_t rows = std::max<std::size_t>(data.rows, 1);
  const std::size_t tasks_in_budget =
      std::max<std::size_t>(1, kTaskMemoryBudget / (4 * sizeof(double) * rows));
  const std::size_t tasks = std::min(columns, std::size_t{pool.threads()} * 8);
  // The tasks' room is taken here, on the calling thread, and handed from task to task.
  // Room a worker took and freed would stay with that thread's share of the allocator (a few
  // megabytes a thread, which a machine of many processors kept through the whole analysis),
  // and fewer rooms than threads keep the tasks running at once within the budget.
  struct TaskRoom {
    std::vector<double> shares;
    SortRoom sort;
  };
  const std::size_t room_count = std::min({tasks, std::size_t{pool.threads()}, tasks_in_budget});
  std::vector<TaskRoom> rooms(room_count);
  std::vector<std::size_t> free_rooms;
  free_rooms.reserve(room_count);
  for (std::size_t k = 0; k < room_count; ++k) {
    // Reserved, not filled: each task touches its room's pages itself, in parallel.
    rooms[k].shares.reserve(data.rows);
    rooms[k].sort.values.reserve(data.rows);
    rooms[k].sort.keys.reserve(data.rows);
    rooms[k].sort.spare_keys.reserve(data.rows);
    free_rooms.push_back(room_count - 1 - k);
  }
  std::mutex rooms_mutex;
  std::condition_variable room_freed;
  pool.ParallelFor(tasks, [&](std::size_t task) {
    std::size_t k = 0;
    {
      std::unique_lock lock(rooms_mutex);
      room_freed.wait(lock, [&] { return !free_rooms.empty(); });
      k = free_rooms.back();
      free_rooms.pop_back();
    }
    TaskRoom& room = rooms[k];
    // Handed back however the task ends, so that no task waits for a room that never returns.
    struct Release {
      std::mutex& mutex;
      std::condition_variable& freed;
      std::vector<std::size_t>& free_rooms;
      std::size_t k;
      ~Release() {
        {
          const std::lock_guard lock(mutex);
          free_rooms.push_back(k);  // within the room reserved: never throws
        }
        freed.notify_one();
      }
    } release{rooms_mutex, room_freed, free_rooms, k};
    room.shares.resize(data.rows);
    for (std::size_t c = c_begin + task; c < c_end; c += tasks) {
      if (c > first_failing.load(std::memory_order_relaxed)) break;
      ColumnStatistics& stats = stages.stats[c - c_begin];
      try {
        ComputeColumnShares(data, c, room.shares, stats, on_undefined);
        ComputeGiniSorted(data, c, stats, on_undefined, room.sort);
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
  rooms.clear();
  rooms.shrink_to_fit();
  ReleaseFreedMemory();  // the rooms' pages, before the strips take theirs
  stages.first_failing = first_failing.load();
  if (stages.first_failing < c_end) stages.error = errors[stages.first_failing - c_begin];
  return stages;
}

}  // namespace coldiv::fast
