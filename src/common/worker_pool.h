// A fixed set of worker threads that run the indices of a loop; the calling thread helps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace coldiv {

/// Raised by WorkerPool::ParallelFor once the pool is cancelled: the work was stopped, not
/// failed.
class WorkCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "the work was cancelled"; }
};

/// Runs independent tasks on `threads` threads (the caller counts as one). Which thread runs
/// which index is unspecified, so a task must write only its own outputs: results then do
/// not depend on the thread count.
class WorkerPool {
 public:
  /// `threads` = 0 means one per hardware thread. Where the system refuses a thread (its
  /// limit on threads or on address space), the pool works with those it has started:
  /// threads() says how many.
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

  /// The processors this process may run on (its affinity where the system tells it, else
  /// every hardware thread): the default pool's thread count.
  static unsigned ProcessorsToRunOn();

  /// Calls body(i) for i = 0 .. count-1 and returns when all have returned. If tasks throw,
  /// the exception of the lowest index is rethrown after all tasks have ended. Once the pool
  /// is cancelled, starts no more tasks and raises WorkCancelled when those running end.
  void ParallelFor(std::size_t count, const std::function<void(std::size_t)>& body);

  /// Stops the work at its next task, from any thread (an interrupt, say); every later
  /// ParallelFor raises WorkCancelled at once.
  void Cancel() { cancelled_ = true; }
  bool cancelled() const { return cancelled_; }

 private:
  class Worker;

  void WorkerLoop();
  void RunTasks();
  // Starts one more worker; false where the system refuses it.
  bool StartWorker();

  std::vector<std::unique_ptr<Worker>> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(std::size_t)>* body_ = nullptr;
  std::size_t count_ = 0;
  // Taken and counted without the lock: with many threads on tasks of a microsecond (the
  // columns of a table two rows tall), taking the lock twice a task left the threads
  // queueing in the system for it (50 s of system time on fifteen threads).
  // Each on a cache line of its own, away from what every task reads.
  alignas(64) std::atomic<std::size_t> next_ = 0;
  alignas(64) std::atomic<std::size_t> finished_ = 0;
  alignas(64) std::size_t generation_ = 0;
  std::size_t busy_workers_ = 0;
  bool open_ = false;  // the loop of this generation still takes workers
  bool stopping_ = false;
  std::size_t error_index_ = 0;
  std::exception_ptr error_;
  std::atomic<bool> cancelled_ = false;
};

}  // namespace coldiv
