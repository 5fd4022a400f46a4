// The machine's peak double-precision add and multiply throughput, per instruction set, on
// one core and on all: the yardstick for the kernels' share of the peak (bench/README.md).
//
// Each measurement runs 12 independent vector chains (enough to cover the latency of the
// adds and multiplies on every current core), half adding and half multiplying, so that
// both kinds of port are busy as in the pair loop and the inner products. No fused
// multiply-add: the build has -ffp-contract=off, as the kernels do.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kChains = 12;
constexpr long kIterations = 50'000'000;

template <typename V>
__attribute__((always_inline)) inline double RunChains(long iterations) {
  V acc[kChains];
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

double Sse2(long n) { return RunChains<v2d>(n); }
__attribute__((target("avx2"))) double Avx2(long n) { return RunChains<v4d>(n); }
__attribute__((target("avx512f"))) double Avx512(long n) { return RunChains<v8d>(n); }

struct Target {
  const char* name;
  int lanes;
  double (*run)(long);
  bool present;
};

// Flops per second of `threads` threads each running the chains.
double Measure(const Target& target, unsigned threads) {
  std::vector<std::thread> workers;
  std::vector<double> sink(threads);
  const auto start = std::chrono::steady_clock::now();
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] { sink[t] = target.run(kIterations); });
  }
  for (std::thread& worker : workers) worker.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double flops = static_cast<double>(threads) * kIterations * kChains * target.lanes;
  return flops / seconds;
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
      {"baseline (SSE2)", 2, &Sse2, true},
      {"avx2", 4, &Avx2, __builtin_cpu_supports("avx2") != 0},
      {"avx512", 8, &Avx512, __builtin_cpu_supports("avx512f") != 0},
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("processor: %s, %u hardware threads\n", ProcessorModel().c_str(), cores);
  std::printf("%-16s %14s %14s\n", "kernel", "1 core GF/s", "all GF/s");
  for (const Target& target : targets) {
    if (!target.present) {
      std::printf("%-16s %14s %14s\n", target.name, "absent", "absent");
      continue;
    }
    std::printf("%-16s %14.1f %14.1f\n", target.name, Measure(target, 1) / 1e9,
                Measure(target, cores) / 1e9);
  }
}
