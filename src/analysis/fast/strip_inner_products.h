// The row similarity of the fast engine, a strip of rows at a time, as distances 1 - s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "analysis/data_matrix.h"
#include "common/worker_pool.h"

namespace coldiv::fast {

/// g[r][r] of every row, and whether any cell's quotient can fail.
struct RowLengths {
  std::vector<double> squared;  // g[r][r], summed over the columns in order
  /// Some product of two lengths may overflow or underflow: every cell then goes through
  /// the checked CosineSimilarity instead of the vector kernel.
  bool similarity_may_fail = false;
};

/// The squared lengths of every row, each summed over c ascending as in
/// ComputeRowSimilarity step 1. Raises the similarity's overflow error for the first row
/// whose squared length leaves the double range, as the straightforward order meets it.
RowLengths ComputeRowLengths(const DataMatrix& data);

/// Cells per row of a distance strip of n rows: n rounded up to whole blocks of 8 doubles, so
/// that every kernel's widest store of a row's last cells stays within the row.
constexpr std::size_t StripStride(std::size_t n) { return (n + 7) / 8 * 8; }

/// Builds strips of the distance matrix: row r of a strip holds, at k > r, 1 - s[r][k].
/// Every inner product sums its column products in column order, skipping only products
/// that are zeros; dense data goes through the register-blocked vector kernel, sparse data
/// (few non-zero entries) through its non-zero entries.
class StripInnerProducts {
 public:
  /// Looks at the data on the pool's threads to choose the method (and, for sparse data, to
  /// gather the non-zero entries).
  StripInnerProducts(const DataMatrix& data, const RowLengths& lengths, WorkerPool& pool);

  /// Rows that one task builds together; strip heights are multiples of it.
  std::size_t rows_per_task() const { return rows_per_task_; }

  /// Inner products, then distances, of rows [first, last) of the strip of rows
  /// [r_begin, r_end) whose cell k of row r is strip[(r - r_begin) * stride + k]. Where the
  /// similarity may fail, a failing row's error goes to row_errors[r - r_begin] (nullptr for a
  /// row that did not fail).
  void BuildRows(std::size_t r_begin, std::size_t r_end, std::size_t first, std::size_t last,
                 double* strip, std::size_t stride, std::exception_ptr* row_errors) const;

 private:
  // Adds row r's inner products to sums[k] for k > r, from the non-zero entries; `next`
  // holds each column's next non-zero entry, at or after row r, and moves past r.
  void SparseInnerProductRow(std::size_t r, double* sums, std::vector<std::size_t>& next) const;
  // Row r's inner products, held in its strip row, turned into its distances in place; a
  // failure of the similarity goes to row_error.
  void ToDistances(double* row, std::size_t r, std::exception_ptr& row_error) const;

  // The data matrix's non-zero entries, column by column, rows ascending.
  struct NonZeros {
    std::vector<std::size_t> start;  // column c's entries are [start[c], start[c + 1])
    std::vector<std::uint32_t> rows;
    std::vector<double> values;
  };

  const DataMatrix& data_;
  const RowLengths& lengths_;
  bool sparse_ = false;
  std::size_t rows_per_task_ = 0;
  NonZeros non_zeros_;
};

}  // namespace coldiv::fast
