// The worker pool's promises: every index runs once, and the lowest failing index's
// exception is the one rethrown, after every task has ended.
#include "common/worker_pool.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(_WIN32)
#include <windows.h>
#endif

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace coldiv {
namespace {

TEST(WorkerPoolTest, EveryIndexRunsOnceForEveryThreadCount) {
  for (unsigned threads : {1u, 2u, 5u}) {
    SCOPED_TRACE(threads);
    WorkerPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    for (std::size_t count : {0u, 1u, 7u, 1000u}) {
      std::vector<std::atomic<int>> runs(count);
      pool.ParallelFor(count, [&](std::size_t i) { ++runs[i]; });
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    }
  }
}

// Loops of tiny tasks one after another, long and short in turn, on many threads: a worker
// that wakes late for one loop must not take the next loop's tasks as the last one's (which
// ran tasks past the count, and left the caller waiting for ever). A race, so a stress: on
// fifteen processors the fault showed in one run of five of this size.
TEST(WorkerPoolTest, LoopsOfTinyTasksBackToBackRunEachIndexOnce) {
#if defined(_WIN32)
  // Under Wine every wait and wake goes through its server: the whole stress kept it so busy
  // that a test program started beside it failed to start at all. The pool's code is the
  // same on every system; the stress proper runs in the other builds.
  constexpr std::size_t kLoops = 1000;
#else
  constexpr std::size_t kLoops = 30000;
#endif
  WorkerPool pool(16);
  std::vector<std::atomic<int>> runs(64);
  for (std::size_t loop = 0; loop < kLoops; ++loop) {
    const std::size_t count = loop % 2 == 0 ? runs.size() : 2;
    for (std::atomic<int>& run : runs) run = 0;
    pool.ParallelFor(count, [&](std::size_t i) {
      if (i < runs.size()) ++runs[i];
    });
    for (std::size_t i = 0; i < runs.size(); ++i) {
      ASSERT_EQ(runs[i].load(), i < count ? 1 : 0) << "loop " << loop << ", index " << i;
    }
  }
}

TEST(WorkerPoolTest, TheLowestFailingIndexIsRethrownAfterAllTasksEnd) {
  for (unsigned threads : {2u, 4u}) {
    SCOPED_TRACE(threads);
    WorkerPool pool(threads);
    for (int round = 0; round < 20; ++round) {
      std::atomic<std::size_t> finished{0};
      try {
        // Indices 3, 40 and 41 fail; the later ones may well fail first in time.
        pool.ParallelFor(64, [&](std::size_t i) {
          ++finished;
          if (i == 3 || i == 40 || i == 41) throw std::runtime_error(std::to_string(i));
        });
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "3");
      }
      EXPECT_EQ(finished.load(), 64u);
    }
    // The pool stays usable after a failure.
    std::atomic<int> sum{0};
    pool.ParallelFor(10, [&](std::size_t i) { sum += static_cast<int>(i); });
    EXPECT_EQ(sum.load(), 45);
  }
}

}  // namespace
// Cancelled from any thread (an interrupt), the pool starts no more tasks, raises
// WorkCancelled once those running end, and refuses every later loop.
TEST(WorkerPoolTest, ACancelledPoolStopsAtItsNextTask) {
  for (unsigned threads : {1u, 3u}) {
    WorkerPool pool(threads);
    std::atomic<std::size_t> started = 0;
    EXPECT_THROW(pool.ParallelFor(10000,
                                  [&](std::size_t i) {
                                    ++started;
                                    if (i == 5) pool.Cancel();
                                  }),
                 WorkCancelled);
    EXPECT_LT(started.load(), 100u) << threads << " threads";
    bool ran = false;
    EXPECT_THROW(pool.ParallelFor(3, [&](std::size_t) { ran = true; }), WorkCancelled);
    EXPECT_FALSE(ran);
  }
}

#if defined(__linux__)
// The default pool takes a thread for each processor the process may run on, not for each
// the machine has: a job given two of a machine's processors runs two threads.
TEST(WorkerPoolTest, TheDefaultIsOneThreadForEachProcessorAllowed) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  std::vector<std::size_t> allowed;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) allowed.push_back(cpu);
  }
  for (std::size_t take : {std::size_t{1}, std::size_t{2}}) {
    if (take > allowed.size()) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t k = 0; k < take; ++k) CPU_SET(allowed[k], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    const unsigned threads = WorkerPool(0).threads();
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(threads, take);
  }
}
#endif

#if defined(_WIN32)
// The same on Windows, by the process's affinity mask.
TEST(WorkerPoolTest, TheDefaultIsOneThreadForEachProcessorOfTheProcessMask) {
  DWORD_PTR before = 0;
  DWORD_PTR system = 0;
  ASSERT_NE(GetProcessAffinityMask(GetCurrentProcess(), &before, &system), 0);
  if (GetActiveProcessorGroupCount() != 1) GTEST_SKIP() << "more than one processor group";
  DWORD_PTR first = before & (~before + 1);  // the lowest processor allowed
  ASSERT_NE(SetProcessAffinityMask(GetCurrentProcess(), first), 0);
  const unsigned threads = WorkerPool(0).threads();
  ASSERT_NE(SetProcessAffinityMask(GetCurrentProcess(), before), 0);
  EXPECT_EQ(threads, 1u);
}
#endif

}  // namespace coldiv
