#include "analysis/gini.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/run_error.h"
#include "test_support.h"

namespace coldiv {
namespace {

using testing::MatrixFromColumn;

ColumnStatistics Gini(const std::vector<double>& column) {
  ColumnStatistics stats;
  ComputeGini(MatrixFromColumn(column), 0, stats);
  return stats;
}

TEST(GiniTest, HandWorkedColumns) {
  ColumnStatistics a = Gini({1, 1, 2});  // S = -2*1 + 0*1 + 2*2 = 2, G = 2 / (4*3)
  EXPECT_DOUBLE_EQ(a.Gini, 1.0 / 6);
  EXPECT_DOUBLE_EQ(a.GiniCorrected, 0.25);
  ColumnStatistics b = Gini({0, 3, 1, 0});  // sorted 0,0,1,3: S = 1*1 + 3*3 = 10, G = 10/16
  EXPECT_EQ(b.Gini, 0.625);
  EXPECT_DOUBLE_EQ(b.GiniCorrected, 0.625 * 4 / 3);
  EXPECT_DOUBLE_EQ(Gini({1, 2, 3}).Gini, 2.0 / 9);  // S = 4, G = 4 / (6*3)
}

TEST(GiniTest, EqualValuesGiveZero) {
  ColumnStatistics s = Gini({5, 5, 5});
  EXPECT_EQ(s.Gini, 0);
  EXPECT_EQ(s.GiniCorrected, 0);
}

TEST(GiniTest, NegativeValuesAreSortedAndWeightedLikeAnyOther) {
  // Column (-2, 3, 1): sorted (-2, 1, 3), S = -2*-2 + 0*1 + 2*3 = 10, T2 = 2,
  // G = 10 / (2*3) = 5/3 (outside [0, 1)), G* = (5/3 * 3) / 2 = 2.5.
  ColumnStatistics s = Gini({-2, 3, 1});
  EXPECT_DOUBLE_EQ(s.Gini, 5.0 / 3);
  EXPECT_DOUBLE_EQ(s.GiniCorrected, 2.5);
}

TEST(GiniTest, RowOrderAndTheSortDoNotMatter) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> value(-1, 10);
  std::uniform_real_distribution<double> unit(0, 1);
  // Many ties; then mostly zeros among negative and positive values (the fast engine sorts
  // only the non-zero ones: 300 of them by its radix sort, about 45 by std::sort).
  for (double zero_share : {0.0, 0.85}) {
    SCOPED_TRACE(zero_share);
    std::vector<double> column(300);
    for (double& v : column) v = unit(rng) < zero_share ? 0.0 : std::round(value(rng) * 4) / 4;
    column[0] = 0.0;
    column[1] = -0.0;  // ties of both zeros, which the two sorts may order differently
    ColumnStatistics first = Gini(column);
    std::shuffle(column.begin(), column.end(), rng);
    ColumnStatistics second = Gini(column);
    EXPECT_EQ(first.Gini, second.Gini);  // bit for bit
    EXPECT_EQ(first.GiniCorrected, second.GiniCorrected);
    // The fast engine's sort gives the exchange sort's bits.
    ColumnStatistics fast_sorted;
    ComputeGiniSorted(MatrixFromColumn(column), 0, fast_sorted);
    EXPECT_EQ(first.Gini, fast_sorted.Gini);
    EXPECT_EQ(first.GiniCorrected, fast_sorted.GiniCorrected);
  }
}

// The radix sort against std::sort, bit for bit: spreads whose passes all count or are mostly
// skipped, or that leave long runs of keys for the sort after the passes, both signs, the extremes
// of the double range, ties, values one bit apart, and counts on either side of 256, below which
// std::sort takes over.
TEST(GiniTest, TheRadixSortOrdersLikeStdSort) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0, 1);
  std::lognormal_distribution<double> lognormal(0, 1);
  const auto non_zero = [](double v) { return v != 0 ? v : 1.0; };
  const std::vector<std::pair<std::string, std::function<double()>>> kinds = {
      {"lognormal, 6 decimals", [&] { return non_zero(std::round(lognormal(rng) * 1e6) / 1e6); }},
      {"both signs", [&] { return non_zero(unit(rng) * 2 - 1); }},
      {"1e-300 to 1e300, both signs",
       [&] { return (unit(rng) < 0.5 ? -1 : 1) * std::pow(10.0, unit(rng) * 600 - 300); }},
      {"subnormal and tiny", [&] { return non_zero(unit(rng) * 1e-300 * 1e-10); }},
      {"equal to within 1e-12", [&] { return 1 + std::floor(unit(rng) * 1000) * 1e-12; }},
      // Keys that differ in far more bits than the passes take, most of them only in bits
      // the passes leave to the sort of runs afterwards.
      {"clustered within 1e-9, a few far off",
       [&] { return unit(rng) < 0.01 ? 1e200 * unit(rng) : 1 + unit(rng) * 1e-9; }},
      {"a few counts", [&] { return 1 + std::floor(unit(rng) * 5); }},
      {"two values", [&] { return unit(rng) < 0.5 ? -3.0 : 7.0; }},
      {"all equal", [] { return 2.5; }},
      {"one apart in the last bit",
       [&] { return unit(rng) < 0.5 ? 1.0 : std::nextafter(1.0, 2.0); }},
  };
  for (std::size_t n :
       {std::size_t{255}, std::size_t{256}, std::size_t{4001}, std::size_t{100001}}) {
    for (const auto& [name, next] : kinds) {
      SCOPED_TRACE(name + ", " + std::to_string(n) + " values");
      std::vector<double> values(n);
      for (double& v : values) v = next();
      std::vector<double> expected = values;
      std::sort(expected.begin(), expected.end());
      SortNonZeroValues(values);
      ASSERT_EQ(0, std::memcmp(values.data(), expected.data(), n * sizeof(double)));
    }
  }
}

TEST(GiniTest, SingleRowDividesByZero) {
  using ::testing::HasSubstr;
  EXPECT_THAT([] { Gini({4}); }, ::testing::ThrowsMessage<RunError>(
                                     HasSubstr("error 11: division by zero: column 1")));
}

}  // namespace
}  // namespace coldiv
