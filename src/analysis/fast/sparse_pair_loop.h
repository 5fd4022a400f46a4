// The pair loops of sparse columns: only over the rows that hold a positive share.
#pragma once

#include <cstddef>
#include <span>

#include "analysis/fast/column_layout.h"

namespace coldiv::fast {

/// Adds the pairs (r, k), r in [r_begin, r_end), k > r, of each column's positive rows to
/// its sums, reading the distances of the strip of rows starting at r_begin (row r at
/// dist_strip + (r - r_begin) * stride). Pairs with a zero share only ever add +0 to the
/// Gini-Simpson sum and never qualify, so leaving them out changes nothing.
///
/// Row by row: every column with a positive share at r takes its pairs of r before any
/// column goes on to a later row, so a row of distances (n doubles, scattered reads) is read
/// by every such column while it is in cache, instead of once per column from memory. Each
/// column still takes its own pairs in pair order, so its sums are the same, bit for bit.
void SparsePairLoops(std::span<SparseColumn> columns, std::size_t r_begin, std::size_t r_end,
                     const double* dist_strip, std::size_t stride);

}  // namespace coldiv::fast
