// Working room for the tasks of a parallel loop, taken on the calling thread and lent to one
// running task at a time.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "common/large_array_allocator.h"

namespace coldiv {

/// Rooms for tasks that each need a column's worth or more of working memory. Room a worker
/// thread takes and frees stays with that thread's share of the allocator (glibc keeps a
/// thread's freed blocks of a megabyte or two for it), so on a machine of many processors the
/// workers' copies would stay resident through every later phase. These rooms are reserved
/// on the calling thread, lent to one task at a time (a task waits while all are lent), and
/// their pages handed back to the system when the rooms go; fewer rooms than threads keep
/// the memory in use within a budget.
template <typename Room>
class LentRooms {
 public:
  /// As many rooms of `room_bytes` as `budget_bytes` holds, at least one and at most `most`
  /// (the tasks that can run at once). `reserve(room)` takes each room's memory without
  /// touching it, so that each task faults its room's pages in itself, in parallel.
  template <typename Reserve>
  LentRooms(std::size_t most, std::size_t room_bytes, std::size_t budget_bytes,
            const Reserve& reserve)
      : rooms_(std::clamp<std::size_t>(budget_bytes / std::max<std::size_t>(room_bytes, 1), 1,
                                       std::max<std::size_t>(most, 1))) {
    free_.reserve(rooms_.size());
    for (std::size_t k = rooms_.size(); k-- > 0;) {
      reserve(rooms_[k]);
      free_.push_back(k);
    }
  }
  ~LentRooms() {
    rooms_.clear();
    rooms_.shrink_to_fit();
    ReleaseFreedMemory();
  }
  LentRooms(const LentRooms&) = delete;
  LentRooms& operator=(const LentRooms&) = delete;

  /// One room, lent until the lease ends, however the task ends.
  class Lease {
   public:
    explicit Lease(LentRooms& rooms) : rooms_(rooms), k_(rooms.Take()) {}
    ~Lease() { rooms_.Give(k_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Room& room() { return rooms_.rooms_[k_]; }

   private:
    LentRooms& rooms_;
    std::size_t k_;
  };

 private:
  std::size_t Take() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return !free_.empty(); });
    const std::size_t k = free_.back();
    free_.pop_back();
    return k;
  }
  void Give(std::size_t k) {
    {
      const std::lock_guard lock(mutex_);
      free_.push_back(k);  // within the room reserved: never throws
    }
    freed_.notify_one();
  }

  std::vector<Room> rooms_;
  std::vector<std::size_t> free_;
  std::mutex mutex_;
  std::condition_variable freed_;
};

}  // namespace coldiv
