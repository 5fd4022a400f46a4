// The fast engine against the straightforward reference: bit for bit, on random matrices.
#include "analysis/column_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "analysis/fast/column_layout.h"
#include "analysis/fast/column_stages.h"
#include "analysis/fast/strip_inner_products.h"
#include "analysis/kernels/kernels.h"
#include "analysis/random_matrices.h"
#include "common/run_error.h"
#include "common/worker_pool.h"
#include "test_support.h"

namespace coldiv {
namespace {

using testing::Collect;
using testing::ExpectIdentical;
using testing::Kind;
using testing::Outcome;
using testing::RandomMatrix;
using testing::SameBits;

TEST(ColumnAnalysisTest, FastEngineMatchesTheReferenceBitForBit) {
  std::mt19937_64 rng(20261212);
  const Kind kinds[] = {Kind::kDense,          Kind::kSparse,       Kind::kSparseUnderflow,
                        Kind::kNegatives,      Kind::kZeroRows,     Kind::kUnderflow,
                        Kind::kNearOverflow,   Kind::kMixed,        Kind::kTinyRowsDense,
                        Kind::kTinyRowsSparse, Kind::kTinyRowsMixed};
  const std::vector<const char*> kernels = simd::AvailableKernels();
  int errors_seen = 0;
  int tiny_row_failures = 0;
  int tiny_row_successes = 0;
  for (int round = 0; round < 60; ++round) {
    for (Kind kind : kinds) {
      const std::size_t n = 1 + rng() % (round < 10 ? 6 : 160);
      const std::size_t columns = 1 + rng() % 19;
      DataMatrix m = RandomMatrix(rng, kind, n, columns);
      Outcome expected = Collect([&](const ColumnSink& sink) { AnalyseColumnsReference(m, sink); });
      errors_seen += expected.error.has_value();
      if (kind >= Kind::kTinyRowsDense) {
        const bool failed =
            expected.error.has_value() &&
            expected.error->find("division by zero: row similarity") != std::string::npos;
        tiny_row_failures += failed;
        tiny_row_successes += !expected.error.has_value();
      }
      for (const char* kernel : kernels) {
        const simd::ScopedKernel forced(kernel);
        ASSERT_TRUE(forced.forced());
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
          SCOPED_TRACE("round " + std::to_string(round) + " kind " +
                       std::to_string(static_cast<int>(kind)) + " n " + std::to_string(n) + " C " +
                       std::to_string(columns) + " kernel " + kernel + " threads " +
                       std::to_string(threads));
          AnalysisOptions options;
          options.threads = threads;
          // Small strips so that most matrices are cut into several.
          options.strip_bytes = (rng() % 8 + 1) * 4096;
          Outcome actual =
              Collect([&](const ColumnSink& sink) { AnalyseColumns(m, sink, options); });
          ExpectIdentical(expected, actual);
          if (HasFailure()) return;
        }
      }
    }
  }
  EXPECT_GT(errors_seen, 20);  // the random cases do reach the error paths
  // Tiny rows both fail the similarity and pass through it unharmed.
  EXPECT_GT(tiny_row_failures, 10);
  EXPECT_GT(tiny_row_successes, 10);
}

// Going on past undefined statistics: both engines agree on every column, what is defined
// and why not; and up to the column where the fixed run stops, nothing differs from it.
TEST(ColumnAnalysisTest, MarkingUndefinedStatisticsAgreesWithStoppingAtThem) {
  std::mt19937_64 rng(121226);
  const Kind kinds[] = {Kind::kSparse, Kind::kNegatives, Kind::kMixed, Kind::kNearOverflow,
                        Kind::kTinyRowsMixed};
  int marked_columns = 0;
  int columns_after_a_failure = 0;
  for (int round = 0; round < 40; ++round) {
    for (Kind kind : kinds) {
      const std::size_t n = 1 + rng() % (round < 10 ? 4 : 90);
      const std::size_t columns = 1 + rng() % 19;
      DataMatrix m = RandomMatrix(rng, kind, n, columns);
      SCOPED_TRACE("round " + std::to_string(round) + " kind " +
                   std::to_string(static_cast<int>(kind)) + " n " + std::to_string(n) + " C " +
                   std::to_string(columns));
      Outcome stopped = Collect([&](const ColumnSink& sink) { AnalyseColumnsReference(m, sink); });
      Outcome marked = Collect(
          [&](const ColumnSink& sink) { AnalyseColumnsReference(m, sink, OnUndefined::kMark); });
      for (unsigned threads : {1u, 3u}) {
        AnalysisOptions options;
        options.threads = threads;
        options.strip_bytes = (rng() % 8 + 1) * 4096;
        options.on_undefined = OnUndefined::kMark;
        ExpectIdentical(marked,
                        Collect([&](const ColumnSink& sink) { AnalyseColumns(m, sink, options); }));
      }
      if (marked.error) {  // only the row similarity can still end the run
        EXPECT_NE(marked.error->find("row similarity"), std::string::npos) << *marked.error;
        EXPECT_EQ(stopped.error, marked.error);
        continue;
      }
      ASSERT_EQ(marked.columns.size(), columns);
      const std::size_t stop = stopped.columns.size();
      Outcome prefix{
          {marked.columns.begin(), marked.columns.begin() + static_cast<std::ptrdiff_t>(stop)},
          stopped.error};
      ExpectIdentical(stopped, prefix);
      for (std::size_t c = 0; c < columns; ++c) marked_columns += marked.columns[c].undefined != 0;
      if (stop < columns) {
        // The column that stopped the fixed run is marked, first with the fixed run's reason.
        const ColumnStatistics& failing = marked.columns[stop];
        EXPECT_NE(failing.undefined, 0);
        EXPECT_NE(stopped.error->find(
                      failing.undefined_reasons.substr(0, failing.undefined_reasons.find(';'))),
                  std::string::npos)
            << *stopped.error << " vs " << failing.undefined_reasons;
        columns_after_a_failure += static_cast<int>(columns - stop - 1);
      }
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(marked_columns, 50);
  EXPECT_GT(columns_after_a_failure, 50);
}

// What each failure leaves undefined.
TEST(ColumnAnalysisTest, EachUndefinedStatisticTakesOnlyWhatDependsOnIt) {
  using namespace statistic;
  struct Case {
    const char* name;
    std::vector<std::vector<double>> rows;
    std::uint16_t undefined;  // of column 0
    const char* reason;
  };
  const Case cases[] = {
      {"zero total", {{0, 1}, {0, 1}}, kFromShares | kFromGini, "is not positive"},
      {"negative total", {{2, 1}, {-5, 1}}, kFromShares | kFromGini, "is not positive"},
      {"one positive row",
       {{0, 1}, {3, 1}, {0, 1}, {0, 1}},
       kCompositeDiversity | kMeanPairDistance | kCompositeDiversityScaled,
       "fewer than two rows"},
      {"single row",
       {{2, 3}},
       kGiniCorrected | kCompositeDiversity | kMeanPairDistance | kCompositeDiversityScaled,
       "single row"},
      // The total 1e-250 leaves a share of 1e320, and the Gini 4e70 / 3e-250 overflows too.
      {"overflowing share",
       {{1e70, 1}, {-1e70, 1}, {1e-250, 1}},
       kFromShares | kFromGini,
       "a share of the column total lies beyond"},
      {"defined", {{1, 4}, {2, 1}, {3, 2}}, 0, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const DataMatrix m = testing::MatrixFromRows(test.rows);
    Outcome marked = Collect(
        [&](const ColumnSink& sink) { AnalyseColumnsReference(m, sink, OnUndefined::kMark); });
    ASSERT_FALSE(marked.error.has_value()) << *marked.error;
    ASSERT_EQ(marked.columns.size(), 2u);
    EXPECT_EQ(marked.columns[0].undefined, test.undefined);
    EXPECT_NE(marked.columns[0].undefined_reasons.find(test.reason), std::string::npos)
        << marked.columns[0].undefined_reasons;
    // Always there: the count and prevalence.
    EXPECT_EQ(marked.columns[0].undefined & (kPositiveCount | kPrevalence), 0);
  }
  // RaoQ exactly 1: column 0 (4, 2, -2) has shares 1 and 0.5 in rows 0 and 1, which are
  // orthogonal (4 * 2 + 4 * -2 = 0): Q = 2 * (1 * 0.5) * 1. Only its equivalent number is
  // undefined.
  const DataMatrix rao_one = testing::MatrixFromRows({{4, 4}, {2, -2}, {-2, 1}});
  Outcome marked = Collect(
      [&](const ColumnSink& sink) { AnalyseColumnsReference(rao_one, sink, OnUndefined::kMark); });
  ASSERT_EQ(marked.columns.size(), 2u);
  EXPECT_EQ(marked.columns[0].RaoQ, 1.0);
  EXPECT_EQ(marked.columns[0].undefined, kRaoEquivalentNumber);
  EXPECT_NE(marked.columns[0].undefined_reasons.find("exactly 1"), std::string::npos);
}

// Dense and negative n x columns matrices through the fast engine, every kernel, each strip
// budget and thread count given, bit for bit against the reference.
void ExpectStripsMatchTheReference(std::uint64_t seed, std::size_t n, std::size_t columns,
                                   std::initializer_list<std::size_t> strip_budgets,
                                   std::initializer_list<unsigned> thread_counts) {
  std::mt19937_64 rng(seed);
  for (Kind kind : {Kind::kDense, Kind::kNegatives}) {
    DataMatrix m = RandomMatrix(rng, kind, n, columns);
    Outcome expected = Collect([&](const ColumnSink& sink) { AnalyseColumnsReference(m, sink); });
    for (const char* kernel : simd::AvailableKernels()) {
      const simd::ScopedKernel forced(kernel);
      for (std::size_t strip_bytes : strip_budgets) {
        for (unsigned threads : thread_counts) {
          SCOPED_TRACE(std::string(kernel) + " strip bytes " + std::to_string(strip_bytes) +
                       " threads " + std::to_string(threads));
          AnalysisOptions options;
          options.threads = threads;
          options.strip_bytes = strip_bytes;
          ExpectIdentical(
              expected, Collect([&](const ColumnSink& sink) { AnalyseColumns(m, sink, options); }));
        }
      }
    }
  }
}

#if defined(__linux__)
// The column stages' working copies of tall columns (a megabyte or two each) are taken and
// freed where no thread keeps them afterwards: the memory resident after the stages does not
// grow with the threads (each of sixteen workers once kept about two columns' worth, through
// the whole analysis).
TEST(ColumnAnalysisTest, ColumnStagesLeaveNoMemoryWithTheirThreads) {
  std::mt19937_64 rng(11);
  const DataMatrix m = testing::EvenMatrix(rng, 100000, 32);
  testing::ExpectResidentNotGrowingWithThreads(
      [&](unsigned threads) {
        WorkerPool pool(threads);
        fast::ColumnLayout layout(m, 0, m.columns, pool);
        return fast::RunColumnStages(m, layout, pool).first_failing == m.columns;
      },
      static_cast<long>(4 * m.rows * sizeof(double)));
}
#endif

TEST(ColumnAnalysisTest, LargerMatricesCrossTheInnerProductTilesAndChunks) {
  // n = 700 rows span several tiles of cells and 40 columns several chunks of columns, with
  // strips of many row blocks: the cache blocking of the inner products at full size.
  ExpectStripsMatchTheReference(314, 700, 40, {std::size_t{6} << 20, std::size_t{100000}}, {2});
}

TEST(ColumnAnalysisTest, TallMatricesGoThroughTwoStripsAtATime) {
  // A matrix at least four tall strips large (here 100 columns of 300 rows against strips
  // of 24 rows) with a strip budget below such a strip takes the tall plan: two strips in
  // memory, one built while the pair loops go through the other.
  ExpectStripsMatchTheReference(1213, 300, 100, {4096}, {1, 2, 3});
}

TEST(ColumnAnalysisTest, RowWhoseSquaredLengthUnderflowsToZeroIsUnlikeEveryRow) {
  // Values near 1e-170 square to 0, so the row's length is 0 and its similarity to every row
  // is 0 (distance 1), although its inner products with other rows are not 0 and its shares
  // are positive, so its pairs qualify and read those distances. The vector kernels divide
  // every lane, this one by zero, and must then take the row-of-zeros value.
  std::mt19937_64 rng(1701);
  for (Kind kind : {Kind::kDense, Kind::kSparse}) {
    for (std::size_t n : {std::size_t{37}, std::size_t{300}}) {
      DataMatrix m = RandomMatrix(rng, kind, n, 11);
      for (std::size_t c = 0; c < m.columns; ++c) {
        for (std::size_t r : {std::size_t{5}, n - 2})
          m.values[c * n + r] = 1e-170 * static_cast<double>(c + 1);
      }
      Outcome expected = Collect([&](const ColumnSink& sink) { AnalyseColumnsReference(m, sink); });
      ASSERT_FALSE(expected.error.has_value()) << *expected.error;
      for (const char* kernel : simd::AvailableKernels()) {
        const simd::ScopedKernel forced(kernel);
        SCOPED_TRACE(std::string(kernel) + " n " + std::to_string(n));
        AnalysisOptions options;
        options.threads = 2;
        ExpectIdentical(expected,
                        Collect([&](const ColumnSink& sink) { AnalyseColumns(m, sink, options); }));
      }
    }
  }
}

TEST(ColumnAnalysisTest, ManyBatchesGoThroughTheirPairLoopsTwoAtATime) {
  // Batches are taken two by two where the kernel pairs them (AVX-512) and every thread
  // still has a pair (9 and 17 batches on 1 and 2 threads, 17 on 8), one by one otherwise
  // (9 on 8 threads): dense batches side by side, mixed with batches that list only some
  // rows, odd counts, and columns that are not every pair's; each column's sums must stay
  // exactly its own.
  std::mt19937_64 rng(2718);
  for (Kind kind : {Kind::kDense, Kind::kMixed, Kind::kZeroRows}) {
    for (std::size_t columns : {std::size_t{72}, std::size_t{131}}) {
      DataMatrix m = RandomMatrix(rng, kind, 90, columns);
      Outcome expected = Collect([&](const ColumnSink& sink) { AnalyseColumnsReference(m, sink); });
      for (const char* kernel : simd::AvailableKernels()) {
        const simd::ScopedKernel forced(kernel);
        for (unsigned threads : {1u, 2u, 8u}) {
          SCOPED_TRACE(std::string(kernel) + " kind " + std::to_string(static_cast<int>(kind)) +
                       " C " + std::to_string(columns) + " threads " + std::to_string(threads));
          AnalysisOptions options;
          options.threads = threads;
          options.strip_bytes = 16384;
          ExpectIdentical(
              expected, Collect([&](const ColumnSink& sink) { AnalyseColumns(m, sink, options); }));
        }
      }
    }
  }
}

TEST(ColumnAnalysisTest, InnerProductKernelWritesEveryCellEvenWithoutColumns) {
  // A task whose rows are all zero lists no columns; its cells must still be written (as
  // +0), since the strip holds whatever the previous strip or allocation left (here NaN).
  const std::size_t n = 700;
  std::vector<double> values(n * 3, 1.0);
  const std::size_t stride = fast::StripStride(n);
  for (const char* kernel : simd::AvailableKernels()) {
    const simd::ScopedKernel forced(kernel);
    SCOPED_TRACE(kernel);
    const std::size_t rows =
        simd::Kernels().GramRowBlock() * 8 + 1;  // whole blocks and one more row
    std::vector<double> strip(rows * stride, std::nan(""));
    const simd::GramTask task{values.data(), n, 0, rows, strip.data(), stride};
    simd::Kernels().GramRows(task, 0, rows, nullptr, 0);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t k = r + 1; k < n; ++k) {
        ASSERT_TRUE(SameBits(strip[r * stride + k], 0.0)) << "row " << r << " cell " << k;
      }
    }
  }
}

TEST(ColumnAnalysisTest, DistanceRowsHaveTheBitsOfTheirDefinitionAtEveryVectorWidth) {
  // Which width a processor divides in is measured at run time, so each width is checked
  // here on every kernel: against rows of zeros (g = 0), a tiny length, lanes with negative
  // sums, and lengths that leave a partial vector at the end.
  const std::size_t n = 45;
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> squared(n), sums(n);
  for (std::size_t k = 0; k < n; ++k) {
    squared[k] = k % 7 == 3 ? 0.0 : (k == 11 ? 1e-300 : 1.0 + 4 * std::abs(uniform(random)));
    sums[k] = uniform(random);
  }
  for (const char* kernel : simd::AvailableKernels()) {
    const simd::ScopedKernel forced(kernel);
    for (const std::size_t width : {std::size_t{2}, std::size_t{4}, std::size_t{8}}) {
      for (const std::size_t r :
           {std::size_t{0}, std::size_t{3}, std::size_t{5}, std::size_t{11}, std::size_t{40}}) {
        SCOPED_TRACE(std::string(kernel) + " width " + std::to_string(width) + " row " +
                     std::to_string(r));
        std::vector<double> row = sums;
        simd::Kernels().DistanceRowOfWidth(width, row.data(), squared.data(), r, n);
        for (std::size_t k = 0; k < n; ++k) {
          const double g_rr = squared[r];
          const double g_kk = squared[k];
          const double s = g_rr > 0 && g_kk > 0 ? sums[k] / std::sqrt(g_rr * g_kk) : 0.0;
          // Cells up to r are not the row's: left as they were.
          ASSERT_TRUE(SameBits(row[k], k > r ? 1 - s : sums[k])) << "cell " << k;
        }
      }
    }
  }
}

TEST(ColumnAnalysisTest, StripsWithoutPairLoopsStillEnd) {
  // Column 1's total is negative, so no column reaches its pair loop; one row of tiny values
  // makes the similarity possibly failing, so the strips are still built to look for a
  // failure, and there is none: the run ends with column 1's error.
  std::mt19937_64 rng(7);
  DataMatrix m = RandomMatrix(rng, Kind::kDense, 100, 3);
  for (std::size_t r = 0; r < 100; ++r) m.values[r] = -m.values[r];
  for (std::size_t c = 0; c < 3; ++c) m.values[c * 100 + 40] *= 1e-100;
  Outcome expected = Collect([&](const ColumnSink& sink) { AnalyseColumnsReference(m, sink); });
  ASSERT_TRUE(expected.error.has_value());
  EXPECT_NE(expected.error->find("error 5: invalid argument: column 1"), std::string::npos);
  for (unsigned threads : {1u, 2u, 3u}) {
    AnalysisOptions options;
    options.threads = threads;
    options.strip_bytes = 4096;
    ExpectIdentical(expected,
                    Collect([&](const ColumnSink& sink) { AnalyseColumns(m, sink, options); }));
  }
}

TEST(ColumnAnalysisTest, WideShortDataGoesThroughInColumnGroups) {
  // 9000 columns of 6 rows: the distances fit one strip, so the columns go through in groups
  // of a few thousand; column 7001 (in the second group) has a negative total.
  std::mt19937_64 rng(99);
  DataMatrix m = RandomMatrix(rng, Kind::kDense, 6, 9000);
  for (std::size_t r = 0; r < 6; ++r) m.values[7000 * 6 + r] = -1;
  Outcome expected = Collect([&](const ColumnSink& sink) { AnalyseColumnsReference(m, sink); });
  ASSERT_TRUE(expected.error.has_value());
  EXPECT_NE(expected.error->find("column 7001"), std::string::npos) << *expected.error;
  for (unsigned threads : {1u, 3u}) {
    AnalysisOptions options;
    options.threads = threads;
    ExpectIdentical(expected,
                    Collect([&](const ColumnSink& sink) { AnalyseColumns(m, sink, options); }));
  }
}

TEST(ColumnAnalysisTest, OverflowInTheSimilarityComesBeforeColumnErrors) {
  // Column 1's total is negative, and rows 2 and 3 have lengths whose product overflows:
  // the similarity is complete before any column is analysed, so its overflow wins.
  DataMatrix m = testing::MatrixFromRows({{-5, 1}, {1, 1e100}, {1, 1e120}});
  Outcome expected = Collect([&](const ColumnSink& sink) { AnalyseColumnsReference(m, sink); });
  ASSERT_TRUE(expected.error.has_value());
  EXPECT_NE(expected.error->find("error 6: overflow: row similarity, rows 2 and 3"),
            std::string::npos)
      << *expected.error;
  Outcome actual = Collect([&](const ColumnSink& sink) { AnalyseColumns(m, sink); });
  EXPECT_EQ(expected.error, actual.error);
}

}  // namespace
}  // namespace coldiv
