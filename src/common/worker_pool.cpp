/*
 * Spreads one loop at a time over the workers and the calling thread. ParallelFor publishes the
 * loop under mutex_ and raises generation_; workers and caller then draw indices from next_ in
 * RunTasks. The loop's state is shared, so parallel calls must not overlap or nest.
 */
#include "common/worker_pool.h"

namespace coldiv {

WorkerPool::WorkerPool(unsigned threads) {
  // hardware_concurrency may return 0 when the count is unknown.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // Starts at 1 because the caller is a thread too: 4 threads make 3 workers.
  for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::RunTasks() {
  std::unique_lock lock(mutex_);
  while (next_ < count_) {
    if (cancelled_) {  // the rest count as finished, never started
      finished_ += count_ - next_;
      next_ = count_;
      break;
    }
    std::size_t index = next_++;
    lock.unlock();
    std::exception_ptr error;
    try {
      (*body_)(index);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    // Tasks end in any order, so a lower index displaces an error already kept.
    if (error && (!error_ || index < error_index_)) {
      error_ = error;
      error_index_ = index;
    }
    ++finished_;
  }
}

void WorkerPool::WorkerLoop() {
  std::size_t seen_generation = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    // The generation tells a new loop from a spurious wake-up.
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen_generation; });
    if (stopping_) return;
    seen_generation = generation_;
    ++busy_workers_;
    lock.unlock();
    RunTasks();
    lock.lock();
    --busy_workers_;
    done_.notify_all();
  }
}

void WorkerPool::ParallelFor(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (cancelled_) throw WorkCancelled();
  if (count == 0) return;
  if (workers_.empty() || count == 1) {
    for (std::size_t i = 0; i < count; ++i) {
      if (cancelled_) throw WorkCancelled();
      body(i);
    }
    return;
  }
  {
    std::lock_guard lock(mutex_);
    body_ = &body;
    count_ = count;
    next_ = 0;
    finished_ = 0;
    error_ = nullptr;
    ++generation_;
  }
  wake_.notify_all();
  RunTasks();
  std::unique_lock lock(mutex_);
  // Waiting for busy_workers_ as well keeps a worker still leaving RunTasks from meeting the next
  // loop's reset counters.
  done_.wait(lock, [&] { return finished_ == count_ && busy_workers_ == 0; });
  body_ = nullptr;
  // Cancellation takes precedence over a task's error.
  if (cancelled_) {
    error_ = nullptr;
    throw WorkCancelled();
  }
  if (error_) {
    std::exception_ptr error = error_;
    error_ = nullptr;
    std::rethrow_exception(error);
  }
}

}  // namespace coldiv
