#include "analysis/pairwise_diversity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "analysis/column_shares.h"
#include "analysis/gini.h"
#include "analysis/row_similarity.h"
#include "common/run_error.h"
#include "test_support.h"

namespace coldiv {
namespace {

using ::testing::HasSubstr;
using testing::MatrixFromRows;
using ::testing::ThrowsMessage;

// Column 0 of `rows` through shares, Gini and the pair loop, as a run does it.
ColumnStatistics Column0(const std::vector<std::vector<double>>& rows) {
  DataMatrix m = MatrixFromRows(rows);
  ShareMatrix shares(m.columns, m.rows);
  RowSimilarityResult similarity = ComputeRowSimilarity(m);
  ColumnStatistics stats;
  ComputeColumnShares(m, 0, shares, stats);
  ComputeGini(m, 0, stats);
  ComputePairwiseDiversity(shares, similarity.similarity, 0, m.rows, stats);
  return stats;
}

// The pair loop alone, on hand-made shares and similarities.
ColumnStatistics PairLoop(const std::vector<double>& p, const RowSimilarity& s, double gini,
                          double prevalence) {
  ShareMatrix shares(1, p.size());
  std::copy(p.begin(), p.end(), shares.shares.begin());
  ColumnStatistics stats;
  stats.Gini = gini;
  stats.Prevalence = prevalence;
  ComputePairwiseDiversity(shares, s, 0, p.size(), stats);
  return stats;
}

TEST(PairwiseDiversityTest, HandWorkedColumn) {
  // Column (1, 1, 2) of rows (1, 1), (1, 1), (2, -2): shares 0.25, 0.25, 0.5; G = 1/6;
  // s[0][1] = 1, s[0][2] = s[1][2] = 0.
  ColumnStatistics s = Column0({{1, 1}, {1, 1}, {2, -2}});
  EXPECT_EQ(s.GiniSimpson, 0.625);      // 2 * (0.0625 + 0.125 + 0.125)
  EXPECT_EQ(s.RaoQ, 0.5);               // 2 * (0 + 0.125 + 0.125)
  EXPECT_EQ(s.RaoEquivalentNumber, 2);  // 1 / (1 - 0.5)
  EXPECT_DOUBLE_EQ(s.MeanPairDistance, 2.0 / 3);
  EXPECT_DOUBLE_EQ(s.CompositeDiversity, 5.0 / 9);  // (0 + 5/6 + 5/6) / 3
  EXPECT_DOUBLE_EQ(s.CompositeDiversityScaled, 5.0 / 3);
}

TEST(PairwiseDiversityTest, TwoPositiveRowsMakeOnePair) {
  // Column (0, 3, 0, 1): only rows 1 and 3 qualify; P = 1. Rows (3, 1) and (1, 5):
  // s = 8 / sqrt(10 * 26) = 4 / sqrt(65), d = 1 - s = 0.50386106164316...
  // Sorted (0, 0, 1, 3): S = 1*1 + 3*3 = 10, G = 10 / (4*4) = 0.625; prevalence 2/4.
  ColumnStatistics s = Column0({{0, 1}, {3, 1}, {0, 2}, {1, 5}});
  EXPECT_EQ(s.Gini, 0.625);
  EXPECT_EQ(s.Prevalence, 0.5);
  EXPECT_DOUBLE_EQ(s.MeanPairDistance, 0.5038610616431661);
  EXPECT_DOUBLE_EQ(s.CompositeDiversity, 0.09447394905809364);        // (0.375 * d) * 0.5
  EXPECT_DOUBLE_EQ(s.CompositeDiversityScaled, 0.37789579623237457);  // W * 4
}

TEST(PairwiseDiversityTest, UnderflowingShareProductsDoNotQualify) {
  // p0 * p1 = 1e-400 underflows to 0: that pair does not qualify, the two others do.
  RowSimilarity s(3);
  ColumnStatistics stats = PairLoop({1e-200, 1e-200, 1}, s, 0, 1);
  EXPECT_EQ(stats.MeanPairDistance, 1);  // (1 + 1) / 2, every s = 0
  EXPECT_EQ(stats.CompositeDiversity, 1);
  EXPECT_EQ(stats.GiniSimpson, 2 * (1e-200 + 1e-200));
}

TEST(PairwiseDiversityTest, UndefinedResultsDivideByZero) {
  // A single positive share: no qualifying pair.
  EXPECT_THAT(
      [] {
        Column0({{0, 1}, {3, 1}, {0, 2}});
      },
      ThrowsMessage<RunError>(HasSubstr("error 11: division by zero: column 1")));
  // Q = 2 * (0.5 * 0.5) * (1 - (-1)) = 1 exactly: the equivalent number divides by zero.
  RowSimilarity s(2);
  s.at(0, 1) = s.at(1, 0) = -1;
  EXPECT_THAT(
      [&] {
        PairLoop({0.5, 0.5}, s, 0, 1);
      },
      ThrowsMessage<RunError>(HasSubstr("Rao's quadratic entropy is exactly 1")));
}

}  // namespace
}  // namespace coldiv
