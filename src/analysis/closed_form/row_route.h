// The closed form's route for data with at least as many columns as rows: the distances between
// every two rows once, then each column's sums over its pairs of present rows.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "analysis/closed_form/closed_form_columns.h"
#include "analysis/closed_form/double_double.h"
#include "analysis/closed_form/unit_rows.h"

namespace coldiv {
class WorkerPool;
}

namespace coldiv::closed_form {

class RowDistanceMatrix;

/// The sums the column route forms around each column's centres, formed here over its pairs
/// of present rows instead (the same quantities: sum over r < k of w_r w_k |u_r - u_k|^2 is
/// W sum_r w_r |u_r - c|^2, and sum over r < k of |u_r - u_k|^2 is m sum_r |u_r - c_S|^2):
///   weighted[c] = sum over present r < k of w_r w_k |u_r - u_k|^2 / W,
///   plain[c] = sum over present r < k of |u_r - u_k|^2 / m,
/// w the column's scaled values, W their sum, m their count, for the columns that need rows.
/// Every term is >= 0; the distances come from unit rows of about 106 bits. Time about
/// 2 n^2 C + 2 sum of m_c^2; memory n^2 doubles (at most the matrix, as there are fewer rows
/// than columns), built when a column first needs them, and on the way at most 1.5 x
/// `unit_bytes` of unit rows: panels of whole rows (at least a block of rows) and the later
/// rows' blocks, or, for rows so long that a block of them would take much of it, slices of
/// every row's columns at a time (the same bits), whatever the length of a row.
class RowRoute {
 public:
  RowRoute(const DataMatrix& data, const RowLengths& lengths, WorkerPool& pool,
           std::size_t unit_bytes);
  ~RowRoute();

  /// The sums of the columns [first, first + columns.size()), whose column stages are
  /// `columns`, into weighted[i] and plain[i] for column first + i.
  void Sums(std::size_t first, std::span<const ColumnSums> columns,
            std::vector<DoubleDouble>& weighted, std::vector<DoubleDouble>& plain);

 private:
  const DataMatrix& data_;
  const RowLengths& lengths_;
  WorkerPool& pool_;
  std::size_t unit_bytes_;
  std::unique_ptr<RowDistanceMatrix> distances_;
};

}  // namespace coldiv::closed_form
