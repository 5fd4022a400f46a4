// The machine's peak double-precision add and multiply throughput, per instruction set, on
// one core and on all: the yardstick for the kernels' share of the peak (bench/README.md).
//
// Each measurement runs independent vector chains, half adding and half multiplying, so that
// both kinds of port are busy as in the pair loop and the inner products. How many chains
// cover the latency depends on the core (latency x pipes: 12 on the Intel cores measured here,
// 16 on a Zen 5, whose multiplier takes 3 cycles on two pipes), so every count from 8 to 24 is
// measured and the best kept, with the count that gave it. No fused multiply-add: the build
// has -ffp-contract=off, as the kernels do.
//
// Then the rate at which a core streams a buffer the size of one batch's shares at
// n = 100,000 (6.4 MB: beyond the second-level cache, within the third), on one core and on
// all, and from it the floor it sets the fixed order's pair loops on 100,000 x 100: each pair
// of rows and each of the 13 batches reads the batch's shares of the second row (64 bytes)
// and a distance (8). `peak_flops --stream` measures only that.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/worker_pool.h"
#include "processor_model.h"

namespace {

// Operations per measurement, whatever the chain count: about a quarter of a second.
constexpr long kOperations = 600'000'000;
constexpr int kChainCounts[] = {8, 12, 16, 20, 24};

template <typename V, int kChains>
__attribute__((always_inline)) inline double RunChains(long iterations) {
  V acc[static_cast<std::size_t>(kChains)];
  V step;
  for (std::size_t i = 0; i < sizeof(V) / sizeof(double); ++i) step[i] = 1e-9;
  V scale = step + 1.0;
  for (int c = 0; c < kChains; ++c) acc[c] = step * (c + 1);
  for (long i = 0; i < iterations; ++i) {
    for (int c = 0; c < kChains; c += 2) {
      acc[c] = acc[c] + step;           // an add chain (rounding: never folded)
      acc[c + 1] = acc[c + 1] * scale;  // a multiply chain
    }
  }
  double sum = 0;
  for (int c = 0; c < kChains; ++c) sum += acc[c][0];
  return sum;
}

using v2d = double __attribute__((vector_size(16)));
using v4d = double __attribute__((vector_size(32)));
using v8d = double __attribute__((vector_size(64)));

// The chains of one instruction set, for a chain count chosen at run time.
template <int kChains>
double Sse2(long n) {
  return RunChains<v2d, kChains>(n);
}
template <int kChains>
__attribute__((target("avx2"))) double Avx2(long n) {
  return RunChains<v4d, kChains>(n);
}
template <int kChains>
__attribute__((target("avx512f"))) double Avx512(long n) {
  return RunChains<v8d, kChains>(n);
}

using Run = double (*)(long);
struct Target {
  const char* name;
  int lanes;
  Run runs[std::size(kChainCounts)];  // one per chain count
  bool present;
};

// Flops per second of `threads` threads each running `chains` chains.
double Measure(const Target& target, std::size_t count, unsigned threads) {
  const int chains = kChainCounts[count];
  const long iterations = kOperations / chains;
  std::vector<std::thread> workers;
  std::vector<double> sink(threads);
  const auto start = std::chrono::steady_clock::now();
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] { sink[t] = target.runs[count](iterations); });
  }
  for (std::thread& worker : workers) worker.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double flops =
      static_cast<double>(threads) * static_cast<double>(iterations) * chains * target.lanes;
  return flops / seconds;
}

// The best over the chain counts, and the count that gave it.
std::pair<double, int> Best(const Target& target, unsigned threads) {
  std::pair<double, int> best{0.0, 0};
  for (std::size_t count = 0; count < std::size(kChainCounts); ++count) {
    const double flops = Measure(target, count, threads);
    if (flops > best.first) best = {flops, kChainCounts[count]};
  }
  return best;
}

// Bytes a second that `threads` threads read, each streaming a buffer of its own over and
// over (integer sums in 256-bit vectors, four chains, so that the loads set the pace).
constexpr std::size_t kStreamBytes = 100000 * 64;

__attribute__((target("avx2"))) long long StreamSum(const char* buffer, std::size_t bytes,
                                                    int passes) {
  using v4l = long long __attribute__((vector_size(32)));
  v4l sums[4] = {};
  for (int pass = 0; pass < passes; ++pass) {
    for (std::size_t at = 0; at + 128 <= bytes; at += 128) {
      for (int k = 0; k < 4; ++k) {
        v4l v;
        std::memcpy(&v, buffer + at + 32 * k, sizeof v);
        sums[k] += v;
      }
    }
  }
  const v4l total = (sums[0] + sums[1]) + (sums[2] + sums[3]);
  return total[0] + total[1] + total[2] + total[3];
}

double StreamRate(unsigned threads) {
  constexpr int kPasses = 200;
  std::vector<std::vector<char>> buffers(threads, std::vector<char>(kStreamBytes, 1));
  std::vector<long long> sink(threads);
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> workers;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back(
          [&, t] { sink[t] = StreamSum(buffers[t].data(), kStreamBytes, kPasses); });
    }
    for (std::thread& worker : workers) worker.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, static_cast<double>(threads) * kStreamBytes * kPasses / seconds);
  }
  return best;
}

void PrintStreamFloor(unsigned cores) {
  const double one = StreamRate(1);
  const double all = StreamRate(cores);
  const double n = 100000;
  const double pair_bytes = n * (n - 1) / 2 * 13 * 72;
  std::printf("stream of %.1f MB a thread: 1 core %.1f GB/s, all %.1f GB/s\n", kStreamBytes / 1e6,
              one / 1e9, all / 1e9);
  std::printf("floor of the fixed order's pair loops on 100,000 x 100: %.1f s\n", pair_bytes / all);
}

}  // namespace

int main(int argc, char** argv) {
  __builtin_cpu_init();
  const bool stream_only = argc > 1 && std::strcmp(argv[1], "--stream") == 0;
  const Target targets[] = {
      {"baseline (SSE2)", 2, {&Sse2<8>, &Sse2<12>, &Sse2<16>, &Sse2<20>, &Sse2<24>}, true},
      {"avx2",
       4,
       {&Avx2<8>, &Avx2<12>, &Avx2<16>, &Avx2<20>, &Avx2<24>},
       __builtin_cpu_supports("avx2") != 0},
      {"avx512",
       8,
       {&Avx512<8>, &Avx512<12>, &Avx512<16>, &Avx512<20>, &Avx512<24>},
       __builtin_cpu_supports("avx512f") != 0},
  };
  // The processors it may run on: `taskset -c 0,1` measures two cores of a larger machine.
  const unsigned cores = coldiv::WorkerPool::ProcessorsToRunOn();
  std::printf("processor: %s, %u processors to run on\n", coldiv::bench::ProcessorModel().c_str(),
              cores);
  if (stream_only) {
    if (__builtin_cpu_supports("avx2") != 0) PrintStreamFloor(cores);
    return 0;
  }
  std::printf("%-16s %22s %22s\n", "kernel", "1 core GF/s (chains)", "all GF/s (chains)");
  for (const Target& target : targets) {
    if (!target.present) {
      std::printf("%-16s %22s %22s\n", target.name, "absent", "absent");
      continue;
    }
    const auto [one, one_chains] = Best(target, 1);
    const auto [all, all_chains] = Best(target, cores);
    std::printf("%-16s %16.1f (%2d) %16.1f (%2d)\n", target.name, one / 1e9, one_chains, all / 1e9,
                all_chains);
  }
  if (__builtin_cpu_supports("avx2") != 0) PrintStreamFloor(cores);
}
