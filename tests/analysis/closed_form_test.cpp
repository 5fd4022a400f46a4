// The closed-form engine: the same bits whatever runs it, the pairwise engine's results
// within that engine's rounding, and accuracy where the pairwise order loses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "analysis/closed_form/closed_form_analysis.h"
#include "analysis/closed_form/double_double.h"
#include "analysis/closed_form/unit_rows.h"
#include "analysis/kernels/kernels.h"
#include "analysis/random_matrices.h"
#include "common/worker_pool.h"
#include "test_support.h"

namespace coldiv {
namespace {

using simd::AvailableKernels;
using simd::ScopedKernel;
using testing::Collect;
using testing::ExpectIdentical;
using testing::Kind;
using testing::Outcome;
using testing::RandomMatrix;

// The sparse distances' way of gathering forced for a scope (hardware: the set's gather
// instruction; otherwise a load a lane); the measured choice comes back however it is left.
class ScopedGatherWay {
 public:
  explicit ScopedGatherWay(bool hardware) { simd::Kernels().ForceHardwareGather(hardware ? 1 : 0); }
  ~ScopedGatherWay() { simd::Kernels().ForceHardwareGather(-1); }
  ScopedGatherWay(const ScopedGatherWay&) = delete;
  ScopedGatherWay& operator=(const ScopedGatherWay&) = delete;
};

Outcome ClosedForm(const DataMatrix& m, unsigned threads,
                   OnUndefined on_undefined = OnUndefined::kStop,
                   std::size_t centre_bytes = std::size_t{32} << 20) {
  AnalysisOptions options;
  options.centre_bytes = centre_bytes;
  options.method = AnalysisMethod::kClosedForm;
  options.threads = threads;
  options.on_undefined = on_undefined;
  return Collect([&](const ColumnSink& sink) { AnalyseColumns(m, sink, options); });
}

// Rows that lie close together: a common direction plus a perturbation of relative size
// `spread`, so that the column centres need their second part.
DataMatrix ClusteredMatrix(std::mt19937_64& rng, std::size_t n, std::size_t columns,
                           double spread) {
  std::lognormal_distribution<double> magnitude(0, 1);
  std::normal_distribution<double> noise(0, 1);
  std::vector<double> direction(columns);
  for (double& d : direction) d = magnitude(rng);
  DataMatrix m;
  m.rows = n;
  m.columns = columns;
  m.values.resize(n * columns);
  for (std::size_t r = 0; r < n; ++r) {
    const double scale = magnitude(rng);
    for (std::size_t c = 0; c < columns; ++c) {
      m.values[c * n + r] = scale * direction[c] * (1 + spread * noise(rng));
    }
  }
  return m;
}

TEST(ClosedFormTest, SameBitsForEveryKernelAndThreadCount) {
  std::mt19937_64 rng(20261213);
  struct Shape {
    Kind kind;
    std::size_t n;
    std::size_t columns;
  };
  // Small and odd shapes; 1500 rows make three chunks of rows (1300 sparse ones three chunks
  // whose row blocks and sums are handed from chunk to chunk); more columns than rows go by
  // rows (dense columns along the distance rows, sparse ones gathered); every kind of row
  // the kernels take alone or in blocks.
  const Shape shapes[] = {
      {Kind::kDense, 40, 7},        {Kind::kSparse, 61, 13},
      {Kind::kNegatives, 33, 9},    {Kind::kZeroRows, 50, 5},
      {Kind::kMixed, 1500, 30},     {Kind::kUnderflow, 70, 11},
      {Kind::kNearOverflow, 45, 6}, {Kind::kTinyRowsMixed, 90, 8},
      {Kind::kDense, 25, 1600},     {Kind::kSparseUnderflow, 80, 17},
      {Kind::kMixed, 100, 300},     {Kind::kSparse, 1300, 40},
  };
  const std::vector<const char*> kernels = AvailableKernels();
  std::vector<DataMatrix> matrices;
  for (const Shape& shape : shapes) {
    matrices.push_back(RandomMatrix(rng, shape.kind, shape.n, shape.columns));
  }
  matrices.push_back(ClusteredMatrix(rng, 700, 12, 1e-9));
  for (std::size_t i = 0; i < matrices.size(); ++i) {
    SCOPED_TRACE("matrix " + std::to_string(i));
    Outcome expected;
    {
      const ScopedKernel baseline("baseline");
      ASSERT_TRUE(baseline.forced());
      expected = ClosedForm(matrices[i], 1, OnUndefined::kMark);
    }
    for (const char* kernel : kernels) {
      const ScopedKernel forced(kernel);
      ASSERT_TRUE(forced.forced());
      for (unsigned threads : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(std::string(kernel) + ", threads " + std::to_string(threads));
        ExpectIdentical(expected, ClosedForm(matrices[i], threads, OnUndefined::kMark));
      }
    }
    if (HasFailure()) return;
  }
}

// A message with the column total's digits left out: both engines name a total that is not
// positive, each to its own last digits.
std::string WithoutTotal(std::string text) {
  const std::string before = "the column total ";
  const std::size_t start = text.find(before);
  if (start == std::string::npos) return text;
  const std::size_t end = text.find(" is not positive", start);
  return text.erase(start + before.size(), end - start - before.size());
}

std::optional<std::string> WithoutTotal(const std::optional<std::string>& text) {
  if (!text) return text;
  return WithoutTotal(*text);
}

#if defined(__linux__)
// The columns' own stages copy and sort tall columns a megabyte at a time, in room that no
// worker keeps: what the analysis leaves resident does not grow with the threads.
TEST(ClosedFormTest, MemoryLeftDoesNotGrowWithTheThreads) {
  std::mt19937_64 rng(12);
  const DataMatrix m = testing::EvenMatrix(rng, 100000, 32);
  testing::ExpectResidentNotGrowingWithThreads(
      [&](unsigned threads) { return !ClosedForm(m, threads).error.has_value(); },
      static_cast<long>(4 * m.rows * sizeof(double)));
}

// Short, wide data takes the route by rows, whose unit rows stay within about 1.5 times the
// room given, however long the rows: a block of 16 of these rows alone takes 7.7 MB, a
// third of the matrix, and whole rows took 3.5 times the matrix on four threads.
TEST(ClosedFormTest, UnitRowsOfLongRowsStayWithinTheirRoom) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator holds freed blocks in quarantine by design";
#endif
  std::mt19937_64 rng(5);
  const DataMatrix m = testing::EvenMatrix(rng, 40, 20000);
  constexpr std::size_t kRoom = std::size_t{1} << 20;
  const long growth = testing::PeakResidentGrowthOf([&] {
    AnalysisOptions options;
    options.centre_bytes = kRoom;
    options.method = AnalysisMethod::kClosedForm;
    options.threads = 4;
    std::size_t columns = 0;
    AnalyseColumns(
        m, [&](std::size_t, const ColumnStatistics&) { ++columns; }, options);
    return columns == m.columns;
  });
  ASSERT_GT(growth, 0);
  // The room and a half, the 4096 columns' stages at a time and the allocator's slack.
  EXPECT_LT(growth, static_cast<long>(3 * kRoom + (std::size_t{3} << 20)))
      << "matrix " << m.values.size() * sizeof(double);
}
#endif

// Columns go through the row passes in groups when their partial centres would exceed the
// memory given: the same bits as in one group.
// However the memory is cut, the bits stay: by columns, groups of columns; by rows, panels of
// whole unit rows (700 x 60 in 400 KiB: three panels), rows in slices of their columns
// (the smaller budgets: several panels and slices), and batches of columns (more than 4096).
TEST(ClosedFormTest, GroupsPanelsAndBatchesGiveTheSameBits) {
  std::mt19937_64 rng(31);
  const std::pair<std::size_t, std::size_t> shapes[] = {{700, 60}, {40, 5000}};
  for (const auto& [n, columns] : shapes) {
    for (Kind kind : {Kind::kDense, Kind::kMixed}) {
      SCOPED_TRACE(std::to_string(n) + " x " + std::to_string(columns));
      DataMatrix m = RandomMatrix(rng, kind, n, columns);
      // Some zeros negative: unit rows formed from gathered blocks and those formed one at a
      // time from the columns must give a -0 entry the same bits too.
      for (std::size_t i = 0; i < m.values.size(); i += 7) {
        if (m.values[i] == 0) m.values[i] = -0.0;
      }
      const Outcome whole = ClosedForm(m, 2, OnUndefined::kMark);
      for (std::size_t bytes : {std::size_t{1}, std::size_t{16} << 10, std::size_t{100} << 10,
                                std::size_t{400} << 10}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes");
        ExpectIdentical(whole, ClosedForm(m, 2, OnUndefined::kMark, bytes));
      }
      // Each kernel's running lanes of sliced rows, on threads that take the panels' blocks
      // in another order.
      for (const char* kernel : AvailableKernels()) {
        SCOPED_TRACE(kernel);
        const ScopedKernel forced(kernel);
        ExpectIdentical(whole, ClosedForm(m, 3, OnUndefined::kMark, std::size_t{16} << 10));
      }
    }
  }
}

// Columns of a short, wide table go many to a task: the first failing column still ends the
// run there, after every column before it, whichever task met the other failure first.
TEST(ClosedFormTest, TheFirstFailingColumnAmongManyShortOnesEndsTheRun) {
  std::mt19937_64 rng(8);
  DataMatrix m = testing::EvenMatrix(rng, 3, 9000);
  for (const std::size_t failing : {std::size_t{6100}, std::size_t{2345}}) {
    for (std::size_t r = 0; r < m.rows; ++r) m.values[failing * m.rows + r] = 0;
  }
  AnalysisOptions options;
  const Outcome pairwise =
      Collect([&](const ColumnSink& sink) { AnalyseColumns(m, sink, options); });
  ASSERT_EQ(pairwise.columns.size(), 2345u);
  for (unsigned threads : {1u, 4u, 16u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const Outcome closed = ClosedForm(m, threads);
    ASSERT_EQ(closed.columns.size(), 2345u);
    EXPECT_EQ(WithoutTotal(closed.error), WithoutTotal(pairwise.error));
    for (std::size_t c = 0; c < closed.columns.size(); ++c) {  // each column its own
      EXPECT_DOUBLE_EQ(closed.columns[c].ColumnTotal, pairwise.columns[c].ColumnTotal) << c;
      EXPECT_NEAR(closed.columns[c].RaoQ, pairwise.columns[c].RaoQ, 1e-12) << c;
    }
  }
}

// Within the rounding of the pairwise order, and with the same failures: the sums are the
// same sums, however they are formed.
TEST(ClosedFormTest, AgreesWithThePairwiseEngine) {
  std::mt19937_64 rng(7);
  const Kind kinds[] = {Kind::kDense, Kind::kSparse, Kind::kNegatives, Kind::kZeroRows,
                        Kind::kMixed};
  int compared = 0;
  for (int round = 0; round < 12; ++round) {
    for (Kind kind : kinds) {
      // Columns of more than 256 values sort by radix.
      const std::size_t n = 1 + rng() % (round < 3 ? 4 : round < 9 ? 150 : 700);
      const std::size_t columns = 1 + rng() % 15;
      const DataMatrix m = RandomMatrix(rng, kind, n, columns);
      SCOPED_TRACE("round " + std::to_string(round) + " n " + std::to_string(n));
      for (OnUndefined policy : {OnUndefined::kStop, OnUndefined::kMark}) {
        AnalysisOptions options;
        options.on_undefined = policy;
        const Outcome pairwise =
            Collect([&](const ColumnSink& sink) { AnalyseColumns(m, sink, options); });
        const Outcome closed = ClosedForm(m, 2, policy);
        ASSERT_EQ(pairwise.columns.size(), closed.columns.size());
        EXPECT_EQ(WithoutTotal(pairwise.error), WithoutTotal(closed.error));
        for (std::size_t c = 0; c < closed.columns.size(); ++c) {
          const ColumnStatistics& p = pairwise.columns[c];
          const ColumnStatistics& q = closed.columns[c];
          EXPECT_EQ(p.undefined, q.undefined) << "column " << c;
          EXPECT_EQ(WithoutTotal(p.undefined_reasons), WithoutTotal(q.undefined_reasons))
              << "column " << c;
          EXPECT_EQ(p.PositiveCount, q.PositiveCount);
          for (std::size_t f = 0; f < kStatisticCount; ++f) {
            if (p.undefined & (1u << f)) continue;
            const double expected = StatisticValue(p, f);
            EXPECT_NEAR(StatisticValue(q, f), expected, 1e-9 * std::fabs(expected) + 1e-14)
                << "column " << c << " field " << f + 1;
            ++compared;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 2000);
}

// The statistics do not depend on the matrix's scale, and the closed form scales its rows
// and columns exactly: scaled by a power of two, even where the pairwise engine's products
// of squared lengths would underflow or overflow, the results are the same bits but for
// the total, scaled with the matrix.
TEST(ClosedFormTest, ScalingByAPowerOfTwoChangesOnlyTheTotals) {
  std::mt19937_64 rng(99);
  for (Kind kind : {Kind::kDense, Kind::kMixed, Kind::kNegatives}) {
    const DataMatrix m = RandomMatrix(rng, kind, 60, 7);
    const Outcome plain = ClosedForm(m, 2, OnUndefined::kMark);
    for (int exponent : {-1000, -560, 500, 1000}) {
      SCOPED_TRACE("2^" + std::to_string(exponent));
      DataMatrix scaled = m;
      for (double& v : scaled.values) v = std::ldexp(v, exponent);
      Outcome expected = plain;
      for (ColumnStatistics& stats : expected.columns) {
        stats.ColumnTotal = std::ldexp(stats.ColumnTotal, exponent);
      }
      ExpectIdentical(expected, ClosedForm(scaled, 2, OnUndefined::kMark));
    }
  }
}

// Rows (1, 1) and (1, 1 + e): their distance 1 - cos is e^2 / ((4 + 4e + 2e^2)(1 + cos)),
// which the pairwise order (1 minus a similarity that rounds near 1) keeps to about
// 1e-16 / e^2 only, and unit rows rounded to doubles to about 1e-16 / e. A column (1, 1) then
// has MeanPairDistance d and RaoQ d / 2.
TEST(ClosedFormTest, NearlyParallelRowsKeepTheirDistance) {
  for (int e_exponent : {-10, -20, -30, -40}) {
    SCOPED_TRACE("e = 2^" + std::to_string(e_exponent));
    const double e = std::ldexp(1.0, e_exponent);
    const DataMatrix m = testing::MatrixFromRows({{1, 1}, {1, 1 + e}});
    const long double x = e;
    const long double cosine = (2 + x) / std::sqrt(2 * (2 + 2 * x + x * x));
    const auto distance = static_cast<double>(x * x / ((4 + 4 * x + 2 * x * x) * (1 + cosine)));
    const Outcome outcome = ClosedForm(m, 1, OnUndefined::kMark);
    ASSERT_EQ(outcome.columns.size(), 2u);
    const ColumnStatistics& first = outcome.columns[0];
    EXPECT_NEAR(first.MeanPairDistance, distance, 4e-16 * distance);
    EXPECT_NEAR(first.RaoQ, distance / 2, 4e-16 * distance / 2);
    EXPECT_EQ(first.GiniSimpson, 0.5);
  }
}

// The row route's quadratic forms take eight rows against many columns at once, a chunk of
// the rows at a time: each row's sums against each column must be the bits of that row and
// column alone, whatever the length (blocks of 64, chunks of them, a last partial block) and
// however many columns (one, some, the most a call takes).
TEST(ClosedFormTest, RowsTakenTogetherGiveEachRowsOwnSums) {
  std::mt19937_64 rng(4242);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  constexpr std::size_t kRows = simd::WeightedRowsOfColumns::kRows;
  for (const char* kernel : AvailableKernels()) {
    const ScopedKernel forced(kernel);
    for (std::size_t count :
         {std::size_t{8}, std::size_t{72}, std::size_t{200}, std::size_t{536}, std::size_t{1024}}) {
      for (std::size_t columns :
           {std::size_t{1}, std::size_t{5}, simd::WeightedRowsOfColumns::kMaxColumns}) {
        SCOPED_TRACE(std::string(kernel) + ", " + std::to_string(count) + " values, " +
                     std::to_string(columns) + " columns");
        std::vector<std::vector<double>> weights(columns, std::vector<double>(count, 0.0));
        std::vector<std::vector<double>> indicators(columns, std::vector<double>(count, 0.0));
        simd::WeightedRowsOfColumns rows{};
        for (std::size_t c = 0; c < columns; ++c) {
          for (std::size_t k = 0; k < count; ++k) {
            if (unit(rng) < 0.7) {
              weights[c][k] = unit(rng) * 3;
              indicators[c][k] = 1;
            }
          }
          rows.weights[c] = weights[c].data();
          rows.indicators[c] = indicators[c].data();
        }
        rows.columns = columns;
        rows.count = count;
        std::vector<std::vector<double>> distances(kRows, std::vector<double>(count, 0.0));
        for (std::size_t t = 0; t < kRows; ++t) {
          // Zeros before each row's own distances, as in the row route.
          for (std::size_t k = t + 1; k < count; ++k) distances[t][k] = unit(rng) * 2;
          rows.values[t] = distances[t].data();
        }
        std::vector<double> weighted(columns * kRows);
        std::vector<double> plain(columns * kRows);
        simd::Kernels().WeightedRowSumsOfColumns(rows, weighted.data(), plain.data());
        for (std::size_t c = 0; c < columns; ++c) {
          for (std::size_t t = 0; t < kRows; ++t) {
            double one_weighted = 0;
            double one_plain = 0;
            simd::Kernels().WeightedRowSums(rows.values[t], rows.weights[c], rows.indicators[c],
                                            count, &one_weighted, &one_plain);
            EXPECT_TRUE(testing::SameBits(weighted[c * kRows + t], one_weighted))
                << "column " << c << " row " << t;
            EXPECT_TRUE(testing::SameBits(plain[c * kRows + t], one_plain))
                << "column " << c << " row " << t;
          }
        }
      }
    }
  }
}

// The row route's distances take rows in tiles and their elements in chunks: each distance
// must be the bits of its definition, sum_j (((hi_r - hi_k) + lo_r) - lo_k)^2 with element j
// in lane j mod 8, each lane in blocks of 64 and the lanes met in the fixed tree, whatever the
// length (one partial block, chunks and a partial block after them), the number of rows
// (whole tiles and rows after them) and of other rows (more than a call takes at a time).
TEST(ClosedFormTest, RowDistancesGiveTheBitsOfTheirDefinition) {
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  constexpr std::size_t kLanes = simd::kClosedFormLanes;
  for (const char* kernel : AvailableKernels()) {
    const ScopedKernel forced(kernel);
    for (std::size_t stride : {std::size_t{8}, std::size_t{136}, std::size_t{392}}) {
      const std::size_t rows_count = 19;
      const std::size_t others_count = 21;
      SCOPED_TRACE(std::string(kernel) + ", " + std::to_string(stride) + " elements");
      std::vector<double> hi(rows_count * stride), lo(rows_count * stride);
      std::vector<double> other_hi(others_count * stride), other_lo(others_count * stride);
      for (double& x : hi) x = unit(rng);
      for (double& x : lo) x = unit(rng) * 1e-17;
      for (double& x : other_hi) x = unit(rng);
      for (double& x : other_lo) x = unit(rng) * 1e-17;
      std::vector<std::uint32_t> order(others_count);
      for (std::size_t i = 0; i < others_count; ++i) {
        order[i] = static_cast<std::uint32_t>(others_count - 1 - i);  // listed out of order
      }
      const simd::CentroidRows rows{hi.data(),    lo.data(),    rows_count, stride,
                                    order.data(), others_count, nullptr,    nullptr};
      std::vector<double> distances(rows_count * others_count);
      simd::Kernels().RowDistances(rows, {other_hi.data(), other_lo.data()}, distances.data());
      for (std::size_t r = 0; r < rows_count; ++r) {
        for (std::size_t i = 0; i < others_count; ++i) {
          const std::size_t k = order[i];
          double outer[kLanes] = {};
          for (std::size_t block = 0; block < stride; block += simd::kClosedFormBlock) {
            double inner[kLanes] = {};
            for (std::size_t j = block; j < std::min(stride, block + simd::kClosedFormBlock); ++j) {
              const double t =
                  ((hi[r * stride + j] - other_hi[k * stride + j]) + lo[r * stride + j]) -
                  other_lo[k * stride + j];
              inner[j % kLanes] = inner[j % kLanes] + t * t;
            }
            for (std::size_t l = 0; l < kLanes; ++l) outer[l] = outer[l] + inner[l];
          }
          EXPECT_TRUE(testing::SameBits(distances[r * others_count + i], simd::MeetLanes(outer)))
              << "row " << r << ", other " << i;
        }
      }
    }
  }
}

// A row of few non-zero entries E is taken against a centre c by them alone, from the
// centre's squared length q: d = (q - sum_E c_j^2) + sum_E t_j^2, t_j = (hi_j - c_j) + lo_j,
// entry e in lane e mod 8 and the lanes met in the fixed tree; the bits of that definition
// on every kernel, for counts of entries that fill no group of lanes, within a few roundings
// of the exact distance, and the whole row's bits for a row with more entries than a quarter
// of its length and for a row so near a centre that q exceeds its distance (where the two
// parts of q would cancel).
TEST(ClosedFormTest, RowsOfFewEntriesKeepTheirDistances) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  constexpr std::size_t kLanes = simd::kClosedFormLanes;
  constexpr std::size_t kStride = 72;  // at most 18 entries by them alone
  // Rows of 1, 7, 8, 9, 17 and 18 entries, one of 19 (taken whole), one near centre 1.
  const std::vector<std::size_t> entry_counts = {1, 7, 8, 9, 17, 18, 19, 3};
  const std::size_t rows_count = entry_counts.size();
  constexpr std::size_t kNearRow = 7;
  std::vector<double> hi(rows_count * kStride, 0.0);
  std::vector<double> lo(rows_count * kStride, 0.0);
  std::vector<std::vector<std::size_t>> entries(rows_count);
  for (std::size_t r = 0; r < rows_count; ++r) {
    while (entries[r].size() < entry_counts[r]) {
      const auto j = static_cast<std::size_t>(unit(rng) * kStride);
      if (hi[r * kStride + j] != 0) continue;
      hi[r * kStride + j] = 0.05 + unit(rng);
      lo[r * kStride + j] = (unit(rng) - 0.5) * 1e-17;
      entries[r].push_back(j);
    }
    std::sort(entries[r].begin(), entries[r].end());
  }
  // Two columns' weighted and plain centres, spread over every position; column 1's plain
  // centre lies within 1e-6 of the near row, off its entries too.
  const std::vector<std::uint32_t> columns = {0, 1};
  std::vector<double> centres_a(2 * kStride), centres_b(2 * kStride);
  for (double& c : centres_a) c = unit(rng) * 0.1;
  for (double& c : centres_b) c = unit(rng) * 0.1;
  for (std::size_t j = 0; j < kStride; ++j) {
    centres_b[kStride + j] = hi[kNearRow * kStride + j] + 1e-6 * unit(rng);
  }
  std::vector<double> squares_a(2), squares_b(2);
  for (std::size_t k = 0; k < 2; ++k) {
    long double sum_a = 0, sum_b = 0;
    for (std::size_t j = 0; j < kStride; ++j) {
      sum_a += static_cast<long double>(centres_a[k * kStride + j]) * centres_a[k * kStride + j];
      sum_b += static_cast<long double>(centres_b[k * kStride + j]) * centres_b[k * kStride + j];
    }
    squares_a[k] = static_cast<double>(sum_a);
    squares_b[k] = static_cast<double>(sum_b);
  }
  const std::vector<double> weights(rows_count * 2, 1.0);
  const simd::CentroidRows rows{hi.data(),      lo.data(),      rows_count,     kStride,
                                columns.data(), columns.size(), weights.data(), weights.data()};
  const simd::CentrePair plain_a{centres_a.data(), nullptr};
  const simd::CentrePair plain_b{centres_b.data(), nullptr};
  const simd::CentrePair squared_a{centres_a.data(), nullptr, squares_a.data()};
  const simd::CentrePair squared_b{centres_b.data(), nullptr, squares_b.data()};
  // By the definition above, or nothing where it does not apply.
  const auto by_entries = [&](std::size_t r, const std::vector<double>& centres, double square,
                              std::size_t k) -> std::optional<double> {
    if (entries[r].size() > kStride / 4) return std::nullopt;
    double inside[kLanes] = {};
    double own[kLanes] = {};
    for (std::size_t e = 0; e < entries[r].size(); ++e) {
      const std::size_t j = entries[r][e];
      const double c = centres[k * kStride + j];
      const double t = (hi[r * kStride + j] - c) + lo[r * kStride + j];
      inside[e % kLanes] = inside[e % kLanes] + c * c;
      own[e % kLanes] = own[e % kLanes] + t * t;
    }
    const double d = (square - simd::MeetLanes(inside)) + simd::MeetLanes(own);
    if (!(square <= d)) return std::nullopt;
    return d;
  };
  std::size_t taken_by_entries = 0;
  for (const char* kernel : AvailableKernels()) {
    for (const bool hardware_gather : {false, true}) {
      const ScopedKernel forced(kernel);
      const ScopedGatherWay gather_way(hardware_gather);
      SCOPED_TRACE(std::string(kernel) + (hardware_gather ? ", gathered" : ", loaded"));
      std::vector<double> whole_a(rows_count * 2), whole_b(rows_count * 2);
      std::vector<double> distances_a(rows_count * 2), distances_b(rows_count * 2);
      simd::Kernels().CentroidDistances(rows, plain_a, plain_b, whole_a.data(), whole_b.data());
      simd::Kernels().CentroidDistances(rows, squared_a, squared_b, distances_a.data(),
                                        distances_b.data());
      for (std::size_t r = 0; r < rows_count; ++r) {
        for (std::size_t k = 0; k < 2; ++k) {
          SCOPED_TRACE("row " + std::to_string(r) + ", column " + std::to_string(k));
          const std::size_t cell = r * 2 + k;
          const auto a = by_entries(r, centres_a, squares_a[k], k);
          const auto b = by_entries(r, centres_b, squares_b[k], k);
          if (a && b) {
            ++taken_by_entries;
            EXPECT_TRUE(testing::SameBits(distances_a[cell], *a));
            EXPECT_TRUE(testing::SameBits(distances_b[cell], *b));
          } else {
            EXPECT_TRUE(testing::SameBits(distances_a[cell], whole_a[cell]));
            EXPECT_TRUE(testing::SameBits(distances_b[cell], whole_b[cell]));
          }
          // Within a few roundings of the exact distance, either way.
          const std::vector<double>* centres[] = {&centres_a, &centres_b};
          const double got[] = {distances_a[cell], distances_b[cell]};
          for (std::size_t side = 0; side < 2; ++side) {
            long double exact = 0;
            for (std::size_t j = 0; j < kStride; ++j) {
              const long double t = static_cast<long double>(hi[r * kStride + j]) +
                                    lo[r * kStride + j] - (*centres[side])[k * kStride + j];
              exact += t * t;
            }
            EXPECT_LE(std::fabs(static_cast<long double>(got[side]) - exact) / exact, 1e-15L)
                << "side " << side;
          }
        }
      }
    }
  }
  // Both ways were taken: most cells by their entries, the near row against its centre and
  // the long row whole.
  EXPECT_GE(taken_by_entries, 2 * 10 * AvailableKernels().size());
  EXPECT_FALSE(by_entries(kNearRow, centres_b, squares_b[1], 1));
  EXPECT_TRUE(by_entries(kNearRow, centres_a, squares_a[0], 0));
  EXPECT_FALSE(by_entries(6, centres_a, squares_a[0], 0));
}

// The centre sums take rows as blocks, pairs of columns or, for a sparse row alone, its
// non-zero entries only: every way must give the bits of the sums' definition, row by row
// and entry by entry (an entry of 0 or -0 adds nothing to a sum that started at +0).
TEST(ClosedFormTest, CentreSumsGiveTheBitsOfTheirDefinition) {
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  constexpr std::size_t kStride = 48;  // 6 groups of lanes: vectors of 4 and the rest
  constexpr std::size_t kColumns = 5;
  for (const char* kernel : AvailableKernels()) {
    const ScopedKernel forced(kernel);
    for (const double density : {0.1, 0.25, 0.3, 1.0}) {  // by entries up to a quarter
      for (const std::size_t rows_count : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(std::string(kernel) + " density " + std::to_string(density) + ", " +
                     std::to_string(rows_count) + " rows");
        std::vector<double> u(rows_count * kStride, 0.0);
        for (std::size_t k = 0; k < u.size(); ++k) {
          if (unit(rng) < density) u[k] = unit(rng);
          if (k % 7 == 3 && u[k] == 0) u[k] = -0.0;
        }
        std::vector<std::uint32_t> columns = {4, 0, 2};  // listed out of order
        std::vector<double> weights(rows_count * columns.size());
        std::vector<double> indicators(weights.size(), 1.0);
        for (double& w : weights) w = unit(rng) * 3;
        std::vector<double> weighted(kColumns * kStride);
        std::vector<double> plain(kColumns * kStride);
        for (std::size_t k = 0; k < weighted.size(); ++k) {
          weighted[k] = k % 5 == 0 ? 0.0 : unit(rng);  // sums so far, some still +0
          plain[k] = k % 5 == 0 ? 0.0 : unit(rng);
        }
        std::vector<double> expected_weighted = weighted;
        std::vector<double> expected_plain = plain;
        for (std::size_t i = 0; i < columns.size(); ++i) {
          const std::size_t at = columns[i] * kStride;
          for (std::size_t r = 0; r < rows_count; ++r) {
            for (std::size_t j = 0; j < kStride; ++j) {
              const double x = u[r * kStride + j];
              expected_weighted[at + j] += weights[r * columns.size() + i] * x;
              expected_plain[at + j] += indicators[r * columns.size() + i] * x;
            }
          }
        }
        const simd::CentroidRows rows{u.data(),       nullptr,          rows_count,
                                      kStride,        columns.data(),   columns.size(),
                                      weights.data(), indicators.data()};
        simd::Kernels().CentroidSums(rows, nullptr, nullptr, weighted.data(), plain.data());
        for (std::size_t k = 0; k < weighted.size(); ++k) {
          ASSERT_TRUE(testing::SameBits(weighted[k], expected_weighted[k])) << "entry " << k;
          ASSERT_TRUE(testing::SameBits(plain[k], expected_plain[k])) << "entry " << k;
        }
      }
    }
  }
}

// Rows of sparse data go in batches, each column with the list of its rows among them: each
// column's sums and each distance must be the bits the kernels give one row at a time, for
// sparse and dense rows, with and without first centres (and without, with the centres'
// squares: rows of few entries by their entries), lists empty, of one row, and longer than
// a tile, and whether or not the caller names where each row's entries may be.
TEST(ClosedFormTest, ListedRowsGiveEachRowsOwnBits) {
  std::mt19937_64 rng(91);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  constexpr std::size_t kStride = 48;
  constexpr std::size_t kRows = 13;
  constexpr std::size_t kColumns = 6;
  std::vector<double> hi(kRows * kStride, 0.0);
  std::vector<double> lo(kRows * kStride, 0.0);
  for (std::size_t r = 0; r < kRows; ++r) {
    const double density = r % 3 == 0 ? 0.6 : 0.1;  // dense rows, and rows by their entries
    for (std::size_t j = 0; j < kStride; ++j) {
      if (unit(rng) >= density) continue;
      hi[r * kStride + j] = unit(rng);
      lo[r * kStride + j] = (unit(rng) - 0.5) * 1e-17;
    }
  }
  // Column 5 holds every row, column 1 none; the others some, column 0 just one.
  const std::vector<std::uint32_t> columns = {5, 3, 1, 0, 2};
  std::vector<std::vector<std::uint32_t>> lists(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    for (std::uint32_t r = 0; r < kRows; ++r) {
      const bool listed = columns[i] == 5   ? true
                          : columns[i] == 1 ? false
                          : columns[i] == 0 ? r == 7
                                            : unit(rng) < 0.5;
      if (listed) lists[i].push_back(r);
    }
  }
  std::vector<std::uint32_t> offsets = {0};
  std::vector<std::uint32_t> listed_rows;
  std::vector<double> weights;
  std::vector<double> indicators;
  for (const auto& list : lists) {
    for (const std::uint32_t r : list) {
      listed_rows.push_back(r);
      weights.push_back(unit(rng) * 3);
      indicators.push_back(unit(rng) < 0.8 ? 1.0 : 0.0);
    }
    offsets.push_back(static_cast<std::uint32_t>(listed_rows.size()));
  }
  // Where each row's entries may be: its non-zero ones and every third position besides.
  std::vector<std::vector<std::uint32_t>> candidates(kRows);
  std::vector<const std::uint32_t*> candidate_columns(kRows);
  std::vector<std::size_t> candidate_counts(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    for (std::uint32_t j = 0; j < kStride; ++j) {
      if (hi[r * kStride + j] != 0 || j % 3 == 0) candidates[r].push_back(j);
    }
    candidate_columns[r] = candidates[r].data();
    candidate_counts[r] = candidates[r].size();
  }
  std::vector<double> centres[4];  // weighted and plain, hi and lo
  for (auto& centre : centres) {
    centre.resize(kColumns * kStride);
    for (double& c : centre) c = unit(rng) * 0.2;
  }
  for (std::size_t k = 0; k < kColumns * kStride; ++k) {
    centres[1][k] *= 1e-17;
    centres[3][k] *= 1e-17;
  }
  std::vector<double> squares[2];  // |c|^2 of the weighted and plain centres
  for (std::size_t side = 0; side < 2; ++side) {
    for (std::size_t k = 0; k < kColumns; ++k) {
      double sum = 0;
      for (std::size_t j = 0; j < kStride; ++j) {
        sum += centres[2 * side][k * kStride + j] * centres[2 * side][k * kStride + j];
      }
      squares[side].push_back(sum);
    }
  }
  for (const char* kernel : AvailableKernels()) {
    const ScopedKernel forced(kernel);
    struct Way {
      const char* name;
      bool deviations;
      bool by_entries;  // with the centres' squares
      bool candidates;
      bool hardware_gather;
    };
    for (const Way& way :
         {Way{"deviations", true, false, false, false}, Way{"plain", false, false, false, false},
          Way{"squares", false, true, false, false},
          Way{"squares and candidates", false, true, true, false},
          Way{"squares, gathered", false, true, false, true},
          Way{"squares and candidates, gathered", false, true, true, true}}) {
      const bool deviations = way.deviations;
      const bool by_entries = way.by_entries;
      const ScopedGatherWay gather_way(way.hardware_gather);
      SCOPED_TRACE(std::string(kernel) + ", " + way.name);
      const simd::ListedRows listed{hi.data(),
                                    lo.data(),
                                    kStride,
                                    kRows,
                                    columns.data(),
                                    columns.size(),
                                    offsets.data(),
                                    listed_rows.data(),
                                    weights.data(),
                                    indicators.data(),
                                    way.candidates ? candidate_columns.data() : nullptr,
                                    way.candidates ? candidate_counts.data() : nullptr};
      const double* first_a = deviations ? centres[0].data() : nullptr;
      const double* first_b = deviations ? centres[2].data() : nullptr;
      std::vector<double> sums_a(kColumns * kStride, 0.0);
      std::vector<double> sums_b(kColumns * kStride, 0.0);
      std::vector<double> expected_a = sums_a;
      std::vector<double> expected_b = sums_b;
      std::vector<double> distances_a(listed_rows.size());
      std::vector<double> distances_b(listed_rows.size());
      const simd::CentrePair pair_a{centres[0].data(), deviations ? centres[1].data() : nullptr,
                                    by_entries ? squares[0].data() : nullptr};
      const simd::CentrePair pair_b{centres[2].data(), deviations ? centres[3].data() : nullptr,
                                    by_entries ? squares[1].data() : nullptr};
      simd::Kernels().ListedCentroidSums(listed, first_a, first_b, sums_a.data(), sums_b.data());
      simd::Kernels().ListedCentroidDistances(listed, pair_a, pair_b, distances_a.data(),
                                              distances_b.data());
      for (std::size_t i = 0; i < columns.size(); ++i) {
        for (std::size_t p = offsets[i]; p < offsets[i + 1]; ++p) {
          const std::size_t r = listed_rows[p];
          const simd::CentroidRows one{hi.data() + r * kStride,
                                       lo.data() + r * kStride,
                                       1,
                                       kStride,
                                       &columns[i],
                                       1,
                                       &weights[p],
                                       &indicators[p]};
          simd::Kernels().CentroidSums(one, first_a, first_b, expected_a.data(), expected_b.data());
          double distance_a = 0;
          double distance_b = 0;
          simd::Kernels().CentroidDistances(one, pair_a, pair_b, &distance_a, &distance_b);
          ASSERT_TRUE(testing::SameBits(distances_a[p], distance_a)) << "cell " << p;
          ASSERT_TRUE(testing::SameBits(distances_b[p], distance_b)) << "cell " << p;
        }
      }
      for (std::size_t k = 0; k < sums_a.size(); ++k) {
        ASSERT_TRUE(testing::SameBits(sums_a[k], expected_a[k])) << "entry " << k;
        ASSERT_TRUE(testing::SameBits(sums_b[k], expected_b[k])) << "entry " << k;
      }
    }
  }
}

// Sparse data's rows are gathered and made unit from their non-zero entries, each block and
// slot clearing only what the row before it left: every value and unit entry must equal the
// column-major gathering's (a -0 entry may come back +0), across segments of rows, for rows
// of zeros, and with slots used again by rows of other entries.
TEST(ClosedFormTest, SparseRowsGatherAsTheColumnsDo) {
  using closed_form::kBlockRows;
  using closed_form::RowBlock;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  DataMatrix m;
  m.rows = 600;  // three segments of rows, the last one partial
  m.columns = 37;
  m.values.assign(m.rows * m.columns, 0.0);
  for (std::size_t k = 0; k < m.values.size(); ++k) {
    const double draw = unit(rng);
    if (draw < 0.1) m.values[k] = unit(rng) * 5;
    if (draw > 0.97) m.values[k] = -0.0;
    if (draw > 0.995) m.values[k] = -unit(rng);
  }
  for (std::size_t c = 0; c < m.columns; ++c) m.values[c * m.rows + 300] = 0;  // a zero row
  WorkerPool pool(2);
  const closed_form::RowLengths lengths = closed_form::ComputeRowLengths(m, pool);
  const closed_form::SparseRows sparse(m, pool);
  const std::size_t stride = closed_form::UnitStride(m.columns);
  constexpr std::size_t kSlots = 5;
  for (const bool with_low_part : {false, true}) {
    RowBlock columns(m, lengths, stride, kSlots);
    RowBlock rows(m, lengths, stride, kSlots, &sparse);
    std::size_t next_slot = 0;
    for (std::size_t b = 0; b < m.rows; b += kBlockRows) {
      const std::size_t count = columns.Gather(b, std::min(m.rows, b + kBlockRows));
      ASSERT_EQ(count, rows.Gather(b, std::min(m.rows, b + kBlockRows)));
      for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE("row " + std::to_string(b + i));
        for (std::size_t j = 0; j < stride; ++j) {
          ASSERT_EQ(columns.Values(i)[j], rows.Values(i)[j]) << "column " << j;
        }
        if (columns.IsZero(i)) continue;
        const std::size_t slot = next_slot++ % kSlots;  // slots taken again and again
        columns.Unit(i, slot, with_low_part);
        rows.Unit(i, slot, with_low_part);
        for (std::size_t j = 0; j < stride; ++j) {
          ASSERT_EQ(columns.UnitHi()[slot * stride + j], rows.UnitHi()[slot * stride + j]);
          if (with_low_part) {
            ASSERT_EQ(columns.UnitLo()[slot * stride + j], rows.UnitLo()[slot * stride + j]);
          }
        }
      }
    }
  }
}

// The distances' running double-double sums go several columns to a vector: each column's
// sum must keep the bits of AccurateSum adding its cells one by one, in row order, for a
// count of columns that fills no vector evenly, with weights of 0 (a row absent there) and
// values of every size.
TEST(ClosedFormTest, WeightedValuesAddAsAccurateSumsDo) {
  std::mt19937_64 rng(13);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  constexpr std::size_t kRows = 7;
  constexpr std::size_t kCount = 19;
  std::vector<double> weights(kRows * kCount);
  std::vector<double> values(kRows * kCount);
  for (std::size_t k = 0; k < weights.size(); ++k) {
    weights[k] = unit(rng) < 0.2 ? 0.0 : unit(rng) < 0.5 ? 1.0 : unit(rng);
    values[k] = std::ldexp(unit(rng), static_cast<int>(rng() % 80) - 40);
  }
  std::vector<closed_form::AccurateSum> expected(kCount);
  std::vector<double> hi(kCount);
  std::vector<double> lo(kCount);
  for (std::size_t k = 0; k < kCount; ++k) {  // sums already under way
    const double start = unit(rng);
    expected[k].Add(start);
    hi[k] = start;
  }
  for (std::size_t r = 0; r < kRows; ++r) {
    for (std::size_t k = 0; k < kCount; ++k) {
      expected[k].Add(weights[r * kCount + k] * values[r * kCount + k]);
    }
  }
  for (const char* kernel : AvailableKernels()) {
    const ScopedKernel forced(kernel);
    SCOPED_TRACE(kernel);
    std::vector<double> kernel_hi = hi;
    std::vector<double> kernel_lo = lo;
    simd::Kernels().AddWeightedValues(weights.data(), values.data(), kRows, kCount,
                                      kernel_hi.data(), kernel_lo.data());
    for (std::size_t k = 0; k < kCount; ++k) {
      const closed_form::DoubleDouble total = closed_form::Normalized(kernel_hi[k], kernel_lo[k]);
      ASSERT_TRUE(testing::SameBits(total.hi, expected[k].Total().hi)) << "column " << k;
      ASSERT_TRUE(testing::SameBits(total.lo, expected[k].Total().lo)) << "column " << k;
    }
  }
}

// The rows' squared lengths go several rows to a vector: each must keep the bits of its
// definition, for a count that fills no vector evenly and values and scalings of every size.
TEST(ClosedFormTest, SquaresAddAsTheirDefinitionSays) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  constexpr std::size_t kCount = 21;
  std::vector<double> values(kCount);
  std::vector<double> scaling(kCount);
  std::vector<double> hi(kCount);
  std::vector<double> lo(kCount);
  for (std::size_t r = 0; r < kCount; ++r) {
    values[r] = std::ldexp(unit(rng), static_cast<int>(rng() % 200) - 100);
    scaling[r] = std::ldexp(1.0, static_cast<int>(rng() % 100) - 50);
    hi[r] = std::abs(unit(rng));
    lo[r] = unit(rng) * 1e-17;
  }
  std::vector<double> expected_hi = hi;
  std::vector<double> expected_lo = lo;
  for (std::size_t r = 0; r < kCount; ++r) {
    const double v = values[r] * scaling[r];
    const closed_form::DoubleDouble square = closed_form::TwoProduct(v, v);
    const closed_form::DoubleDouble s = closed_form::TwoSum(expected_hi[r], square.hi);
    expected_hi[r] = s.hi;
    expected_lo[r] = expected_lo[r] + (s.lo + square.lo);
  }
  for (const char* kernel : AvailableKernels()) {
    const ScopedKernel forced(kernel);
    SCOPED_TRACE(kernel);
    std::vector<double> kernel_hi = hi;
    std::vector<double> kernel_lo = lo;
    simd::Kernels().AddSquares(values.data(), scaling.data(), kCount, kernel_hi.data(),
                               kernel_lo.data());
    for (std::size_t r = 0; r < kCount; ++r) {
      ASSERT_TRUE(testing::SameBits(kernel_hi[r], expected_hi[r])) << "row " << r;
      ASSERT_TRUE(testing::SameBits(kernel_lo[r], expected_lo[r])) << "row " << r;
    }
  }
}

// A row's unit entries go several to a vector: each must be the bits UnitEntry gives it, with
// and without the low part, for a count that fills no vector evenly.
TEST(ClosedFormTest, UnitEntriesAreUnitEntrysBits) {
  std::mt19937_64 rng(19);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  constexpr std::size_t kCount = 23;
  std::vector<double> values(kCount);
  for (double& v : values) v = std::ldexp(unit(rng), static_cast<int>(rng() % 60) - 30);
  values[3] = 0.0;
  values[4] = -0.0;
  const double scaling = 0x1p-7;
  const closed_form::DoubleDouble length{1.2345678901234567, 3.1e-17};
  for (const char* kernel : AvailableKernels()) {
    const ScopedKernel forced(kernel);
    for (const bool with_low_part : {false, true}) {
      SCOPED_TRACE(std::string(kernel) + (with_low_part ? ", low parts" : ""));
      std::vector<double> hi(kCount, 7.0);
      std::vector<double> lo(kCount, 7.0);
      simd::Kernels().UnitEntries(values.data(), kCount, scaling, length.hi, length.lo,
                                  with_low_part, hi.data(), lo.data());
      for (std::size_t j = 0; j < kCount; ++j) {
        double expected_hi = 0;
        double expected_lo = 7.0;
        closed_form::UnitEntry(values[j], scaling, length, with_low_part, expected_hi, expected_lo);
        ASSERT_TRUE(testing::SameBits(hi[j], expected_hi)) << "entry " << j;
        ASSERT_TRUE(testing::SameBits(lo[j], expected_lo)) << "entry " << j;
      }
    }
  }
}

}  // namespace
}  // namespace coldiv
