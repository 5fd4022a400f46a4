#include "common/worker_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>

#if !defined(_WIN32)
#include <pthread.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif
#if defined(_WIN32)
#include <windows.h>

#include <bitset>
#endif

namespace coldiv {

#if defined(_WIN32)
// Windows reserves a thread's stack as the program was linked (1-2 MB): as little as below.
class WorkerPool::Worker {
 public:
  explicit Worker(WorkerPool* pool) : thread_([pool] { pool->WorkerLoop(); }) {}
  void Join() { thread_.join(); }

 private:
  std::thread thread_;
};
#else
// A worker's stack: the tasks keep their data on the heap, and the system's default for a
// thread (the main thread's limit, often 8 MB) would have a machine of many processors
// reserve a hundred megabytes for stacks, more than a limit on address space may allow.
constexpr std::size_t kWorkerStackBytes = std::size_t{2} << 20;

class WorkerPool::Worker {
 public:
  // Throws std::system_error where the system refuses the thread.
  explicit Worker(WorkerPool* pool) {
    pthread_attr_t attributes;
    int status = pthread_attr_init(&attributes);
    if (status == 0) {
      pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
      status = pthread_create(&thread_, &attributes, &Worker::Start, pool);
      pthread_attr_destroy(&attributes);
    }
    if (status != 0) throw std::system_error(status, std::generic_category(), "a worker thread");
  }
  void Join() { pthread_join(thread_, nullptr); }

 private:
  static void* Start(void* pool) {
    static_cast<WorkerPool*>(pool)->WorkerLoop();
    return nullptr;
  }

  pthread_t thread_{};
};
#endif

// A job given some of a machine's processors (a batch system's share, `taskset`, a
// container's set) gets a thread for each of those, not for every processor the machine has.
unsigned WorkerPool::ProcessorsToRunOn() {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
#elif defined(_WIN32)
  // A process's mask covers one group of at most 64 processors: taken where the machine has
  // one group, so that a larger machine's other groups are not left out.
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetActiveProcessorGroupCount() == 1 &&
      GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) != 0) {
    const std::size_t count =
        std::bitset<64>(static_cast<unsigned long long>(process_mask)).count();
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

WorkerPool::WorkerPool(unsigned threads) {
  if (threads == 0) threads = ProcessorsToRunOn();
  try {
    // Room for all first, so that a started worker is never dropped unjoined.
    workers_.reserve(threads - 1);
  } catch (const std::bad_alloc&) {
    return;
  }
  for (unsigned i = 1; i < threads; ++i) {
    if (!StartWorker()) break;
  }
}

bool WorkerPool::StartWorker() {
  // The results are the same bits on any number of threads: where the system refuses one
  // more, the work goes on, on those there are.
  std::unique_ptr<Worker> worker;
  try {
    worker = std::make_unique<Worker>(this);
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  workers_.push_back(std::move(worker));  // within the room reserved: never throws
  return true;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (const std::unique_ptr<Worker>& worker : workers_) worker->Join();
}

void WorkerPool::RunTasks() {
  for (;;) {
    const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
    if (index >= count_) return;
    if (cancelled_) {  // the rest count as finished, never started
      finished_.fetch_add(1, std::memory_order_release);
      continue;
    }
    try {
      (*body_)(index);
    } catch (...) {
      const std::lock_guard lock(mutex_);
      if (!error_ || index < error_index_) {
        error_ = std::current_exception();
        error_index_ = index;
      }
    }
    // Releases the task's outputs to the caller, which reads the count before it returns.
    finished_.fetch_add(1, std::memory_order_release);
  }
}

void WorkerPool::WorkerLoop() {
  std::size_t seen_generation = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen_generation; });
    if (stopping_) return;
    seen_generation = generation_;
    // A worker that wakes only after the caller has seen the loop end stays out of it: the
    // caller may already be setting up the next loop, whose counters this one would take
    // for the last one's.
    if (!open_) continue;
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
    open_ = true;
  }
  wake_.notify_all();
  RunTasks();
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] {
    return finished_.load(std::memory_order_acquire) == count_ && busy_workers_ == 0;
  });
  open_ = false;
  body_ = nullptr;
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
