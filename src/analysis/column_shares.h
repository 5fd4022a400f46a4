// Column total, positive count, prevalence, clamped shares and Shannon entropy of one column.
#pragma once

#include <cstddef>
#include <span>

#include "analysis/data_matrix.h"
#include "analysis/statistic_checks.h"

namespace coldiv {

/// Shares of column c in its total and their Shannon entropy in bits.
///   T = sum_r x[c][r];  m = #{r : x[c][r] > 0};  Prevalence = m / n
///   p[c][r] = x[c][r] / T, stored as 0 unless it is positive
///   H = 0;  for each positive share in row order:  H = H - (p * ln p) / ln 2
/// Fills ColumnTotal, PositiveCount, Prevalence, ShannonEntropyBits and row c of `shares`.
/// Raises "invalid argument" when T <= 0 (the logarithm of the total is undefined) and
/// "overflow" when T, a share or H leaves the double range. Ref: Shannon, C. E. (1948).
/// Under OnUndefined::kMark those mark what they make undefined instead (a column without
/// shares gets zero shares) and ColumnTotal, PositiveCount and Prevalence are always filled.
void ComputeColumnShares(const DataMatrix& data, std::size_t c, ShareMatrix& shares,
                         ColumnStatistics& stats, OnUndefined on_undefined = OnUndefined::kStop);

/// The same, writing the column's n shares to `shares` instead of a whole share matrix.
void ComputeColumnShares(const DataMatrix& data, std::size_t c, std::span<double> shares,
                         ColumnStatistics& stats, OnUndefined on_undefined = OnUndefined::kStop);

}  // namespace coldiv
