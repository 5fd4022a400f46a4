// The pair loop of a sparse column: only over the rows that hold a positive share.
#pragma once

#include <cstddef>

#include "analysis/fast/column_layout.h"

namespace coldiv::fast {

/// Adds the pairs (r, k), r in [r_begin, r_end), k > r, of `column`'s positive rows to its
/// sums, reading the distances of the strip of rows starting at r_begin (row r at
/// dist_strip + (r - r_begin) * stride). Pairs with a zero share only ever add +0 to the
/// Gini-Simpson sum and never qualify, so leaving them out changes nothing.
void SparsePairLoop(SparseColumn& column, std::size_t r_begin, std::size_t r_end,
                    const double* dist_strip, std::size_t stride);

/// The same for two columns at once, their pairs taken side by side: the same sums, bit for
/// bit, as two calls of SparsePairLoop, in about the time of one while the pipeline has room.
void SparsePairLoops(SparseColumn& a, SparseColumn& b, std::size_t r_begin, std::size_t r_end,
                     const double* dist_strip, std::size_t stride);

}  // namespace coldiv::fast
