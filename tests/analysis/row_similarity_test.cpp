/*
 * Checks ComputeRowSimilarity, which yields the dot products of a matrix's rows and, from them, a
 * cosine for each pair of rows. A cosine is the pair's dot product over the square root of the
 * product of their squared lengths, which sit on the Gram diagonal. The tests go from worked
 * values through zero and single rows to lengths whose squares or products leave the double range.
 */
#include "analysis/row_similarity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "common/run_error.h"
#include "test_support.h"

namespace coldiv {
namespace {

using testing::MatrixFromRows;

TEST(RowSimilarityTest, WorkedExampleThreeRows) {
  // Rows (1, 4), (2, 1), (3, 2).
  RowSimilarityResult result = ComputeRowSimilarity(MatrixFromRows({{1, 4}, {2, 1}, {3, 2}}));
  const GramMatrix& g = result.gram;
  // The diagonal holds squared lengths, 1*1 + 4*4 = 17 for row 0; the rest are dot products, 1*2 +
  // 4*1 = 6 for rows 0 and 1.
  EXPECT_EQ(g.at(0, 0), 17);
  EXPECT_EQ(g.at(1, 1), 5);
  EXPECT_EQ(g.at(2, 2), 13);
  EXPECT_EQ(g.at(0, 1), 6);
  EXPECT_EQ(g.at(0, 2), 11);
  EXPECT_EQ(g.at(1, 2), 8);
  const RowSimilarity& s = result.similarity;
  // 85 is 17 * 5. One root of the product is compared exactly; multiplying two separate roots
  // could round differently.
  EXPECT_EQ(s.at(0, 1), 6 / std::sqrt(85.0));
  EXPECT_EQ(s.at(0, 2), 11 / std::sqrt(221.0));
  EXPECT_EQ(s.at(1, 2), 8 / std::sqrt(65.0));
  EXPECT_DOUBLE_EQ(s.at(1, 2), 0.992277876713668);
}

TEST(RowSimilarityTest, SymmetricWithUnitDiagonalAndZeroRows) {
  // (2, 4) = 2 * (1, 2); (-1, -2) = -1 * (1, 2); a zero row; (1, 0) and (0, 1); (1, 1).
  RowSimilarityResult result = ComputeRowSimilarity(
      MatrixFromRows({{1, 2}, {2, 4}, {-1, -2}, {0, 0}, {1, 0}, {0, 1}, {1, 1}}));
  const RowSimilarity& s = result.similarity;
  for (std::size_t r = 0; r < s.size; ++r) {
    // This includes the zero row, whose own quotient would be 0 / 0.
    EXPECT_EQ(s.at(r, r), 1) << r;
    for (std::size_t k = 0; k < s.size; ++k) EXPECT_EQ(s.at(r, k), s.at(k, r));
  }
  EXPECT_DOUBLE_EQ(s.at(0, 1), 1);   // positive multiple
  EXPECT_DOUBLE_EQ(s.at(0, 2), -1);  // negative multiple
  for (std::size_t k : {0u, 1u, 2u, 4u, 5u, 6u}) EXPECT_EQ(s.at(3, k), 0) << k;  // the zero row
  EXPECT_EQ(s.at(4, 5), 0);
  EXPECT_EQ(s.at(4, 6), 1 / std::sqrt(2.0));
}

TEST(RowSimilarityTest, SingleRow) {
  RowSimilarityResult result = ComputeRowSimilarity(MatrixFromRows({{3, 4}}));
  EXPECT_EQ(result.gram.at(0, 0), 25);
  EXPECT_EQ(result.similarity.at(0, 0), 1);
}

TEST(RowSimilarityTest, OverflowIsAnError) {
  using ::testing::HasSubstr;
  using ::testing::ThrowsMessage;
  // A squared length beyond the range; and finite lengths whose product overflows.
  EXPECT_THAT(
      [] {
        // 1e200 squared is 1e400, past the largest double of about 1.8e308. Messages count rows
        // from 1.
        ComputeRowSimilarity(MatrixFromRows({{1, 1}, {1e200, 1}}));
      },
      ThrowsMessage<RunError>(HasSubstr("error 6: overflow: row similarity, row 2")));
  EXPECT_THAT(
      [] {
        // The squared lengths are 1e200 and about 1e240, both finite, but their product would be
        // 1e440.
        ComputeRowSimilarity(MatrixFromRows({{1e100, 0}, {1e120, 1e100}}));
      },
      ThrowsMessage<RunError>(HasSubstr("rows 1 and 2")));
}

TEST(RowSimilarityTest, TinyRowsWhoseLengthProductUnderflowsDivideByZero) {
  using ::testing::HasSubstr;
  using ::testing::ThrowsMessage;
  // Rows 2 and 3 have squared lengths 1e-200: positive, but their product rounds to 0.
  EXPECT_THAT(
      [] {
        // The product 1e-400 is below the smallest subnormal, about 5e-324. Row 1 paired with
        // either tiny row still gives 1e-200, so rows 2 and 3 are the pair reported.
        ComputeRowSimilarity(MatrixFromRows({{1}, {1e-100}, {-1e-100}}));
      },
      ThrowsMessage<RunError>(
          HasSubstr("error 11: division by zero: row similarity, rows 2 and 3")));
  // One tiny row against ordinary rows is fine: 1e-200 * 1 is far from underflowing.
  RowSimilarityResult result = ComputeRowSimilarity(MatrixFromRows({{1}, {1e-100}, {2}}));
  EXPECT_EQ(result.similarity.at(0, 1), 1);
  EXPECT_EQ(result.similarity.at(1, 2), 1);
}

}  // namespace
}  // namespace coldiv
