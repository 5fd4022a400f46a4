// The machine's peak double-precision add and multiply throughput, per instruction set, on
// one core and on all: the yardstick for the kernels' share of the peak (bench/README.md).
//
// Each measurement runs independent vector chains, half adding and half multiplying, so that
// both kinds of port are busy as in the pair loop and the inner products. How many chains
// cover the latency depends on the core (latency x pipes: 12 on the Intel cores measured here,
// 16 on a Zen 5, whose multiplier takes 3 cycles on two pipes), so every count from 8 to 24 is
// measured and the best kept, with the count that gave it. No fused multiply-add: the build
// has -ffp-contract=off, as the kernels do.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

std::string ProcessorModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

}  // namespace

int main() {
  __builtin_cpu_init();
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
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("processor: %s, %u hardware threads\n", ProcessorModel().c_str(), cores);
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
}
