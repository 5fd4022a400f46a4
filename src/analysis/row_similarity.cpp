/*
 * Builds the Gram matrix of the rows and derives the cosine similarity of each pair from it.
 * ComputeRowSimilarity sums the squared lengths, then the inner products column by column, and
 * calls CosineSimilarity for each pair only once the squared lengths are known to be finite. That
 * order decides which failure is reported first.
 */
#include "analysis/row_similarity.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/run_error.h"

namespace coldiv {

void ThrowRowSimilarityOverflow(std::size_t r, std::size_t k) {
  // The text counts rows from 1, while the indices given to At count from 0.
  std::string where = r == k ? "row " + std::to_string(r + 1)
                             : "rows " + std::to_string(r + 1) + " and " + std::to_string(k + 1);
  RunError error(ErrorKind::kOverflow, "row similarity, " + where,
                 r == k ? "the squared length of the row lies beyond the double range"
                        : "the inner product of the rows, or their cosine similarity, lies beyond "
                          "the double range");
  throw error.At(std::nullopt,
                 r == k ? std::vector<std::size_t>{r} : std::vector<std::size_t>{r, k});
}

void ThrowRowSimilarityDivisionByZero(std::size_t r, std::size_t k) {
  RunError error(ErrorKind::kDivisionByZero,
                 "row similarity, rows " + std::to_string(r + 1) + " and " + std::to_string(k + 1),
                 "both rows hold values, but so small that the product of their squared lengths "
                 "rounds to 0, so their cosine similarity divides by zero");
  throw error.At(std::nullopt, {r, k});
}

double CosineSimilarity(double g_rk, double g_rr, double g_kk, std::size_t r, std::size_t k) {
  if (!std::isfinite(g_rk)) ThrowRowSimilarityOverflow(r, k);
  // Tested before the product, so that a zero length yields 0 instead of reaching the division by
  // zero error below.
  if (!(g_rr > 0 && g_kk > 0)) return 0.0;  // a row of zeros is unlike every other row
  // Lengths 4 and 9 with inner product 3 give 3 / sqrt(36) = 0.5. Two finite lengths of 1e200
  // overflow here, and two of 1e-200 round to 0.
  double length_product = g_rr * g_kk;
  if (!std::isfinite(length_product)) ThrowRowSimilarityOverflow(r, k);
  // Two positive lengths whose product underflows: the quotient would be infinite or NaN.
  if (length_product == 0) ThrowRowSimilarityDivisionByZero(r, k);
  double similarity = g_rk / std::sqrt(length_product);
  if (!std::isfinite(similarity)) ThrowRowSimilarityOverflow(r, k);
  return similarity;
}

RowSimilarityResult ComputeRowSimilarity(const DataMatrix& data) {
  const std::size_t n = data.rows;
  const std::size_t columns = data.columns;
  RowSimilarityResult result{GramMatrix(n), RowSimilarity(n)};
  GramMatrix& g = result.gram;
  RowSimilarity& s = result.similarity;

  for (std::size_t r = 0; r < n; ++r) {
    double sum = 0.0;
    // x raised to the power 2, correctly rounded, is exactly x * x.
    for (std::size_t c = 0; c < columns; ++c) sum = sum + data.at(c, r) * data.at(c, r);
    g.at(r, r) = sum;
  }
  // Keeping columns outermost adds each cell's terms in ascending c. Both triangles receive the
  // same terms in the same order, so they stay equal bit for bit.
  for (std::size_t c = 0; c < columns; ++c) {
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t k = r + 1; k < n; ++k) {
        double t = data.at(c, r) * data.at(c, k);
        g.at(r, k) = g.at(r, k) + t;
        g.at(k, r) = g.at(k, r) + t;
      }
    }
  }

  // Finished before the pair loop, so an overflowing squared length is reported for its own row
  // and not for a pair.
  for (std::size_t r = 0; r < n; ++r) {
    if (!std::isfinite(g.at(r, r))) ThrowRowSimilarityOverflow(r, r);
  }
  for (std::size_t r = 0; r < n; ++r) {
    // Set without the quotient, so a row of zeros still has similarity 1 to itself.
    s.at(r, r) = 1.0;
    for (std::size_t k = r + 1; k < n; ++k) {
      s.at(r, k) = CosineSimilarity(g.at(r, k), g.at(r, r), g.at(k, k), r, k);
      s.at(k, r) = s.at(r, k);
    }
  }
  return result;
}

}  // namespace coldiv
