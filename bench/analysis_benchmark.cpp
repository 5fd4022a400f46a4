// Kernels over n: the straightforward reference against the fast engine, the inner-product
// kernel alone on one thread with each instruction set, and field parsing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "analysis/closed_form/unit_rows.h"
#include "analysis/column_analysis.h"
#include "analysis/fast/strip_inner_products.h"
#include "analysis/kernels/kernels.h"
#include "input/leading_number.h"

namespace {

coldiv::DataMatrix RandomMatrix(std::size_t rows, std::size_t columns, double density) {
  std::mt19937_64 rng(1);
  std::lognormal_distribution<double> magnitude(1, 1);
  std::uniform_real_distribution<double> unit(0, 1);
  coldiv::DataMatrix m;
  m.rows = rows;
  m.columns = columns;
  m.values.assign(rows * columns, 0.0);
  for (std::size_t c = 0; c < columns; ++c) {
    for (std::size_t r = 0; r < rows; ++r) {
      if (unit(rng) < density || r < 2) m.values[c * rows + r] = magnitude(rng);
    }
  }
  return m;
}

void CountPairs(benchmark::State& state, std::size_t columns) {
  const auto n = static_cast<double>(state.range(0));
  state.counters["column_pairs/s"] = benchmark::Counter(
      static_cast<double>(columns) * n * (n - 1) / 2 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void BM_AnalyseColumnsReference(benchmark::State& state) {
  const auto m = RandomMatrix(static_cast<std::size_t>(state.range(0)), 50, 1.0);
  for (auto _ : state) {
    coldiv::AnalyseColumnsReference(
        m, [](std::size_t, const coldiv::ColumnStatistics& s) { benchmark::DoNotOptimize(s); });
  }
  CountPairs(state, 50);
}
BENCHMARK(BM_AnalyseColumnsReference)
    ->RangeMultiplier(2)
    ->Range(256, 2048)
    ->Unit(benchmark::kMillisecond);

// Arguments: n, and the share of non-zero entries in percent.
void BM_AnalyseColumns(benchmark::State& state) {
  const auto m = RandomMatrix(static_cast<std::size_t>(state.range(0)), 50,
                              static_cast<double>(state.range(1)) / 100);
  for (auto _ : state) {
    coldiv::AnalyseColumns(
        m, [](std::size_t, const coldiv::ColumnStatistics& s) { benchmark::DoNotOptimize(s); });
  }
  CountPairs(state, 50);
}
BENCHMARK(BM_AnalyseColumns)
    ->ArgsProduct({benchmark::CreateRange(256, 16384, 2), {100, 10}})
    ->Unit(benchmark::kMillisecond);

// The inner-product kernel alone, one thread: the first `rows` rows' strip of an n x
// `columns` dense matrix (n from the benchmark's argument), in tasks of `task_blocks` of the
// kernel's row blocks (0: the whole strip as one task).
// GF/s counts 2 C flops for each cell k > r; compare with build/bench/peak_flops for the same
// kernel on one core.
void RunInnerProducts(benchmark::State& state, const char* kernel, std::size_t columns,
                      std::size_t rows, std::size_t task_blocks) {
  const coldiv::simd::ScopedKernel forced(kernel);
  if (!forced.forced()) {
    state.SkipWithError("the processor lacks this instruction set");
    return;
  }
  const std::size_t task_rows =
      task_blocks > 0 ? coldiv::simd::Kernels().GramRowBlock() * task_blocks : rows;
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto m = RandomMatrix(n, columns, 1.0);
  const std::size_t stride = coldiv::fast::StripStride(n);
  std::vector<double> strip(rows * stride);
  std::vector<std::uint32_t> listed(columns);
  std::iota(listed.begin(), listed.end(), 0u);
  const coldiv::simd::GramTask task{m.values.data(), n, 0, rows, strip.data(), stride};
  for (auto _ : state) {
    for (std::size_t r = 0; r < rows; r += task_rows) {
      coldiv::simd::Kernels().GramRows(task, r, std::min(rows, r + task_rows), listed.data(),
                                       columns);
    }
    benchmark::DoNotOptimize(strip.data());
  }
  double flops = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    flops += 2.0 * static_cast<double>(columns) * static_cast<double>(n - r - 1);
  }
  state.counters["GF/s"] = benchmark::Counter(flops * static_cast<double>(state.iterations()) / 1e9,
                                              benchmark::Counter::kIsRate);
}

// n x 200, the first 96 rows (a multiple of every kernel's row block), in tasks of 8 row
// blocks as the engine cuts them.
void BM_InnerProducts(benchmark::State& state, const char* kernel) {
  RunInnerProducts(state, kernel, 200, 96, 8);
}
BENCHMARK_CAPTURE(BM_InnerProducts, baseline, "baseline")->Arg(8000)->Arg(100000);
BENCHMARK_CAPTURE(BM_InnerProducts, avx2, "avx2")->Arg(8000)->Arg(100000);
BENCHMARK_CAPTURE(BM_InnerProducts, avx512, "avx512")->Arg(8000)->Arg(100000);

// A tall matrix as the engine strips it: n x 100 in the first strip of 18 rows that
// 100,000 x 100 takes, one task. The matrix (80 MB at n = 100,000) is far larger than the
// cache, so every strip reads it from memory again.
void BM_TallStripInnerProducts(benchmark::State& state, const char* kernel) {
  RunInnerProducts(state, kernel, 100, 18, 0);
}
BENCHMARK_CAPTURE(BM_TallStripInnerProducts, baseline, "baseline")->Arg(100000);
BENCHMARK_CAPTURE(BM_TallStripInnerProducts, avx2, "avx2")->Arg(100000);
BENCHMARK_CAPTURE(BM_TallStripInnerProducts, avx512, "avx512")->Arg(100000);

// The closed form's products alone, one thread: the centre sums (CentroidSums, 4 flops for
// each row, column and element: a multiply and an add for each of the two centres) and the
// distances to both centres (CentroidDistances, 8: a subtract, an add, a multiply and an add
// for each), over blocks of 16 unit rows of a dense 8000 x C table against all C columns, as
// the column route runs them; /C/1 the sums alone, /C/2 the distances alone. Compare GF/s
// with build/bench/peak_flops on one core.
void BM_ClosedFormProducts(benchmark::State& state, const char* kernel) {
  const coldiv::simd::ScopedKernel forced(kernel);
  if (!forced.forced()) {
    state.SkipWithError("the processor lacks this instruction set");
    return;
  }
  const auto columns = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kRows = 8000;
  constexpr std::size_t kBlock = 16;
  const std::size_t stride = coldiv::closed_form::UnitStride(columns);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<double> u_hi(kRows * stride, 0.0);
  std::vector<double> u_lo(kRows * stride, 0.0);
  for (std::size_t r = 0; r < kRows; ++r) {
    for (std::size_t j = 0; j < columns; ++j) {
      u_hi[r * stride + j] = unit(rng);
      u_lo[r * stride + j] = unit(rng) * 1e-17;
    }
  }
  std::vector<double> weights(kBlock * columns);
  std::vector<double> indicators(kBlock * columns, 1.0);
  for (double& w : weights) w = unit(rng);
  std::vector<std::uint32_t> listed(columns);
  std::iota(listed.begin(), listed.end(), 0u);
  std::vector<double> weighted_centres(columns * stride, 0.0);
  std::vector<double> plain_centres(columns * stride, 0.0);
  std::vector<double> weighted_distances(kBlock * columns);
  std::vector<double> plain_distances(kBlock * columns);
  const coldiv::simd::KernelTable& kernels = coldiv::simd::Kernels();
  // The block of rows from r, against every column.
  const auto block = [&](std::size_t r) {
    return coldiv::simd::CentroidRows{
        u_hi.data() + r * stride, u_lo.data() + r * stride, kBlock, stride, listed.data(), columns,
        weights.data(),           indicators.data()};
  };
  // Both parts, or (second argument 1 or 2) the sums or the distances alone.
  const auto part = state.range(1);
  for (auto _ : state) {
    for (std::size_t r = 0; part != 2 && r < kRows; r += kBlock) {
      kernels.CentroidSums(block(r), nullptr, nullptr, weighted_centres.data(),
                           plain_centres.data());
    }
    for (std::size_t r = 0; part != 1 && r < kRows; r += kBlock) {
      kernels.CentroidDistances(block(r), {weighted_centres.data(), nullptr},
                                {plain_centres.data(), nullptr}, weighted_distances.data(),
                                plain_distances.data());
    }
    benchmark::DoNotOptimize(weighted_distances.data());
    benchmark::DoNotOptimize(weighted_centres.data());
  }
  const double cells =
      static_cast<double>(kRows) * static_cast<double>(columns) * static_cast<double>(stride);
  const double flops_a_cell = part == 0 ? 12 : part == 1 ? 4 : 8;
  state.counters["GF/s"] =
      benchmark::Counter(flops_a_cell * cells * static_cast<double>(state.iterations()) / 1e9,
                         benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_ClosedFormProducts, baseline, "baseline")
    ->ArgsProduct({{100, 200}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClosedFormProducts, avx2, "avx2")
    ->ArgsProduct({{100, 200}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClosedFormProducts, avx512, "avx512")
    ->ArgsProduct({{100, 200}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

void BM_ParseLeadingNumber(benchmark::State& state) {
  const std::vector<std::string> fields = {"0", "12.345678", "3.5", "1234.5", "0.000123", "77"};
  std::size_t i = 0;
  for (auto _ : state) {
    double value = 0;
    coldiv::ScanLeadingNumber(fields[i++ % fields.size()], value);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseLeadingNumber);

}  // namespace
