// Row similarity: the cosine of the angle between every two rows, over all columns.
#pragma once

#include <cstddef>

#include "analysis/data_matrix.h"

namespace coldiv {

struct RowSimilarityResult {
  GramMatrix gram;
  RowSimilarity similarity;
};

/// Gram matrix and cosine similarity of every pair of rows, built straight as n x n matrices.
///   g[r][r] = sum_c x[c][r]^2           (c ascending)
///   g[r][k] = sum_c x[c][r] * x[c][k]   (c ascending, the product formed first)
///   s[r][k] = g[r][k] / sqrt(g[r][r] * g[k][k])  when both squared lengths are positive,
///             0 when either row is all zeros;  s[r][r] = 1.
/// Raises "overflow" when a sum or product leaves the double range, and "division by zero"
/// when two positive squared lengths have a product that rounds to 0 (rows of tiny values),
/// naming the first pair of rows (in row order, squared lengths first) where either happens.
/// Memory: 2 n^2 doubles.
RowSimilarityResult ComputeRowSimilarity(const DataMatrix& data);

/// s for one pair of rows from its three Gram cells; shared by every engine so that each
/// forms the same quotient and fails the same way. Raises "overflow" when g_rk, g_rr * g_kk
/// or the quotient lies beyond the double range, and "division by zero" when g_rr and g_kk
/// are positive but their product rounds to 0.
double CosineSimilarity(double g_rk, double g_rr, double g_kk, std::size_t r, std::size_t k);

/// Raises the row similarity's overflow error for rows r and k (r == k: a squared length).
[[noreturn]] void ThrowRowSimilarityOverflow(std::size_t r, std::size_t k);

}  // namespace coldiv
