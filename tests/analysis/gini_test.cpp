#include "analysis/gini.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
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

TEST(GiniTest, SingleRowDividesByZero) {
  using ::testing::HasSubstr;
  EXPECT_THAT([] { Gini({4}); }, ::testing::ThrowsMessage<RunError>(
                                     HasSubstr("error 11: division by zero: column 1")));
}

}  // namespace
}  // namespace coldiv
