#include "analysis/column_shares.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "analysis/natural_log.h"
#include "common/run_error.h"
#include "test_support.h"

namespace coldiv {
namespace {

using ::testing::HasSubstr;
using testing::MatrixFromColumn;
using ::testing::ThrowsMessage;

struct Result {
  ColumnStatistics stats;
  std::vector<double> shares;
};

Result Shares(const std::vector<double>& column) {
  DataMatrix m = MatrixFromColumn(column);
  ShareMatrix shares(1, m.rows);
  Result result;
  ComputeColumnShares(m, 0, shares, result.stats);
  result.shares.assign(shares.shares.begin(), shares.shares.end());
  return result;
}

TEST(ColumnSharesTest, TotalCountPrevalenceSharesEntropy) {
  Result a = Shares({1, 1, 2});
  EXPECT_EQ(a.stats.ColumnTotal, 4);
  EXPECT_EQ(a.stats.PositiveCount, 3);
  EXPECT_EQ(a.stats.Prevalence, 1);
  EXPECT_EQ(a.shares, (std::vector<double>{0.25, 0.25, 0.5}));
  EXPECT_EQ(a.stats.ShannonEntropyBits, 1.5);  // 2 * 0.25 * 2 + 0.5 * 1

  Result b = Shares({0, 3, 1, 0});
  // Zero rows stay in the denominator of the prevalence: 2 positive rows out of 4 give 0.5.
  EXPECT_EQ(b.stats.PositiveCount, 2);
  EXPECT_EQ(b.stats.Prevalence, 0.5);
  EXPECT_EQ(b.shares, (std::vector<double>{0, 0.75, 0.25, 0}));
  EXPECT_NEAR(b.stats.ShannonEntropyBits, 0.811278124459133, 1e-15);  // H(0.75, 0.25)
}

TEST(ColumnSharesTest, NegativeValuesGetZeroShareButCountInTheTotal) {
  // The total is -2 + 3 + 1 = 2, so the positive rows get 3 / 2 and 1 / 2. Shares can therefore
  // exceed 1 and need not add up to 1.
  Result r = Shares({-2, 3, 1});
  EXPECT_EQ(r.stats.ColumnTotal, 2);
  EXPECT_EQ(r.stats.PositiveCount, 2);
  EXPECT_EQ(r.stats.Prevalence, 2.0 / 3);
  EXPECT_EQ(r.shares, (std::vector<double>{0, 1.5, 0.5}));
  // -1.5 log2 1.5 - 0.5 log2 0.5: a negative entropy.
  EXPECT_NEAR(r.stats.ShannonEntropyBits, -1.5 * std::log2(1.5) + 0.5, 1e-15);
  EXPECT_LT(r.stats.ShannonEntropyBits, 0);
}

TEST(ColumnSharesTest, EntropyFollowsTheStatedGrouping) {
  // H = H - (p * ln p) / ln 2 in row order; compare bit for bit on awkward shares.
  std::vector<double> column = {0.1, 0.7, 3.3, 1e-9, 42, 0.3};
  double total = 0;
  for (double v : column) total = total + v;
  double h = 0;
  for (double v : column) {
    double p = v / total;
    h = h - (p * NaturalLog(p)) / NaturalLog(2.0);
  }
  EXPECT_EQ(Shares(column).stats.ShannonEntropyBits, h);
}

// The logarithms are correctly rounded, so the entropy is the same bits on every machine:
// glibc 2.36 rounds ln(5.200393 / 6.033677) up by an ulp (and the Windows runtime another
// share's), which made this column's entropy 0.715970939307412 there, a wrong last digit.
TEST(ColumnSharesTest, EntropyIsTheSameOnEveryMachine) {
  EXPECT_EQ(Shares({5.200393, 0.465804, 0.36748}).stats.ShannonEntropyBits, 0x1.6e93be326c684p-1);
}

TEST(ColumnSharesTest, NonPositiveTotalIsAnInvalidArgument) {
  // The totals are 0 and -3. The helper passes column index 0, while the message counts columns
  // from 1.
  for (const std::vector<double>& column :
       {std::vector<double>{0, 0}, std::vector<double>{2, -5}}) {
    EXPECT_THAT([&] { Shares(column); },
                ThrowsMessage<RunError>(HasSubstr("error 5: invalid argument: column 1")));
  }
}

TEST(ColumnSharesTest, OverflowingTotalIsAnOverflow) {
  EXPECT_THAT(
      [] {
        // Both values are finite; their sum, 3.4e308, is beyond the double range.
        Shares({1.7e308, 1.7e308});
      },
      ThrowsMessage<RunError>(HasSubstr("error 6: overflow: column 1")));
}

}  // namespace
}  // namespace coldiv
