// The matrices a run shares between its stages.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "common/large_array_allocator.h"

namespace coldiv {

/// The input values x[c][r]: C columns by n rows of doubles, stored column by column so that
/// one column, and a run of rows within it, is contiguous.
struct DataMatrix {
  std::size_t columns = 0;  // C, fixed by the first line of the data file
  std::size_t rows = 0;     // n, the number of lines
  LargeDoubles values;      // x[c][r] at values[c * rows + r]

  double at(std::size_t c, std::size_t r) const { return values[c * rows + r]; }
  std::span<const double> column(std::size_t c) const { return {values.data() + c * rows, rows}; }
};

/// Copies `rows` rows of `columns` values each (row-major, as a file's lines give them, row k
/// starting at rows_in + k * row_stride) into a matrix by columns: value c of row k goes to
/// column c's place first_row + k, each column `column_rows` long.
inline void CopyRowsToColumns(const double* rows_in, std::size_t row_stride, std::size_t rows,
                              std::size_t columns, double* matrix, std::size_t column_rows,
                              std::size_t first_row) {
  // A few hundred rows at a time, whose lines stay in the cache while every column takes
  // its part of them: a column at a time over all the rows reads each line from memory once
  // for every value of it.
  constexpr std::size_t kTileBytes = std::size_t{128} << 10;
  const std::size_t tile_rows =
      columns == 0 ? rows : std::max<std::size_t>(8, kTileBytes / (columns * sizeof(double)));
  for (std::size_t first = 0; first < rows; first += tile_rows) {
    const std::size_t last = std::min(rows, first + tile_rows);
    for (std::size_t c = 0; c < columns; ++c) {
      double* out = matrix + c * column_rows + first_row;
      for (std::size_t k = first; k < last; ++k) out[k] = rows_in[k * row_stride + c];
    }
  }
}

/// A square n x n matrix of doubles, row-major.
struct SquareMatrix {
  std::size_t size = 0;
  LargeDoubles cells;

  explicit SquareMatrix(std::size_t n = 0) : size(n), cells(n * n, 0.0) {}
  double& at(std::size_t r, std::size_t k) { return cells[r * size + k]; }
  double at(std::size_t r, std::size_t k) const { return cells[r * size + k]; }
};

/// g[r][k]: the inner product of rows r and k over all columns.
using GramMatrix = SquareMatrix;
/// s[r][k]: the cosine similarity of rows r and k, 1 on the diagonal.
using RowSimilarity = SquareMatrix;

/// p[c][r]: the share of row r in column c's total, non-positive shares stored as 0.
struct ShareMatrix {
  std::size_t columns = 0;
  std::size_t rows = 0;
  LargeDoubles shares;  // p[c][r] at shares[c * rows + r]

  ShareMatrix() = default;
  ShareMatrix(std::size_t c, std::size_t n) : columns(c), rows(n), shares(c * n, 0.0) {}
  std::span<double> column(std::size_t c) { return {shares.data() + c * rows, rows}; }
  std::span<const double> column(std::size_t c) const { return {shares.data() + c * rows, rows}; }
};

}  // namespace coldiv
