#include "analysis/fast/strip_inner_products.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "analysis/kernels/kernels.h"
#include "analysis/row_similarity.h"
#include "common/sizes.h"

namespace coldiv::fast {
namespace {

// Below this share of non-zero entries the inner products are summed over non-zeros only.
constexpr double kSparseGramDensity = 0.3;
// Rows per task when sparse inner products are built row by row. Each task finds every
// column's first entry and sets up a row of sums: tasks of 48 rows ran sparse 8000 x 200
// 3-6 % faster than tasks of 16 (32 and 96 in between).
constexpr std::size_t kSparseRowsPerTask = 48;
// Blocks of rows per task for the dense kernel.
constexpr std::size_t kDenseBlocksPerTask = 8;
// Matrices from this many values on are looked at on every thread.
constexpr std::size_t kValuesWorthThreads = std::size_t{1} << 16;

}  // namespace

RowLengths ComputeRowLengths(const DataMatrix& data) {
  const std::size_t n = data.rows;
  RowLengths lengths;
  lengths.squared.assign(n, 0.0);
  // Must match ComputeRowSimilarity step 1 operation for operation (x * x is x squared).
  for (std::size_t c = 0; c < data.columns; ++c) {
    std::span<const double> column = data.column(c);
    for (std::size_t r = 0; r < n; ++r) {
      lengths.squared[r] = lengths.squared[r] + column[r] * column[r];
    }
  }
  double largest = 0;
  double smallest_positive = std::numeric_limits<double>::max();
  for (std::size_t r = 0; r < n; ++r) {
    const double squared = lengths.squared[r];
    if (!std::isfinite(squared)) ThrowRowSimilarityOverflow(r, r);
    largest = std::max(largest, squared);
    if (squared > 0) smallest_positive = std::min(smallest_positive, squared);
  }
  // |g[r][k]| <= sqrt(g_rr g_kk) up to rounding, so when even the largest squared length
  // squared is finite, no inner product or product of two lengths can overflow; when the
  // smallest positive one squared is a normal number, no product of two positive lengths
  // underflows (to 0, a division by zero, or to a subnormal that loses the quotient's
  // precision bound). Otherwise every cell goes through the checked quotient.
  lengths.similarity_may_fail =
      !std::isfinite(largest * largest) ||
      !(smallest_positive * smallest_positive >= std::numeric_limits<double>::min());
  return lengths;
}

StripInnerProducts::StripInnerProducts(const DataMatrix& data, const RowLengths& lengths,
                                       WorkerPool& pool)
    : data_(data), lengths_(lengths) {
  // Column by column on the pool's threads: the count of non-zero entries chooses the method,
  // and, for sparse data, places each column's entries.
  // Small matrices stay on this thread: waking the others would cost more than the work.
  const auto for_each_column = [&](const std::function<void(std::size_t)>& body) {
    if (data.values.size() < kValuesWorthThreads) {
      for (std::size_t c = 0; c < data.columns; ++c) body(c);
    } else {
      pool.ParallelFor(data.columns, body);
    }
  };
  std::vector<std::size_t> counts(data.columns, 0);
  for_each_column([&](std::size_t c) {
    std::size_t count = 0;
    for (double value : data.column(c)) count += value != 0;
    counts[c] = count;
  });
  std::size_t non_zero = 0;
  for (std::size_t count : counts) non_zero += count;
  const double density =
      data.values.empty() ? 1.0
                          : static_cast<double>(non_zero) / static_cast<double>(data.values.size());
  sparse_ = density < kSparseGramDensity;
  // Dense tasks take several blocks of rows, which share each tile of the data they read.
  rows_per_task_ =
      sparse_ ? kSparseRowsPerTask : simd::Kernels().GramRowBlock() * kDenseBlocksPerTask;
  if (!sparse_) return;
  non_zeros_.start.assign(data.columns + 1, 0);
  for (std::size_t c = 0; c < data.columns; ++c) {
    non_zeros_.start[c + 1] = non_zeros_.start[c] + counts[c];
  }
  non_zeros_.rows.resize(non_zero);
  non_zeros_.values.resize(non_zero);
  for_each_column([&](std::size_t c) {
    std::span<const double> column = data.column(c);
    std::size_t at = non_zeros_.start[c];
    for (std::size_t r = 0; r < data.rows; ++r) {
      if (column[r] != 0) {
        non_zeros_.rows[at] = static_cast<std::uint32_t>(r);
        non_zeros_.values[at] = column[r];
        ++at;
      }
    }
  });
}

void StripInnerProducts::BuildRows(std::size_t r_begin, std::size_t r_end, std::size_t first,
                                   std::size_t last, double* strip, std::size_t stride,
                                   std::exception_ptr* row_errors) const {
  const std::size_t n = data_.rows;
  auto strip_row = [&](std::size_t r) { return strip + (r - r_begin) * stride; };
  if (sparse_) {
    // Each column's next non-zero entry from row `first` on: the task's rows go in order, so
    // a column's entry for row r, if it has one, is always its next one.
    std::vector<std::size_t> next(data_.columns);
    const std::uint32_t* rows = non_zeros_.rows.data();
    for (std::size_t c = 0; c < data_.columns; ++c) {
      next[c] = static_cast<std::size_t>(std::lower_bound(rows + non_zeros_.start[c],
                                                          rows + non_zeros_.start[c + 1],
                                                          static_cast<std::uint32_t>(first)) -
                                         rows);
    }
    // Each strip row cleared just before its sums are gathered into it, and turned into
    // distances in place: the row is then in the cache for both. (Clearing the whole strip
    // first took a twentieth of a sparse run; gathering into a separate row of sums and
    // writing the distances from it into the strip, which is not in the cache, left the
    // distances waiting on those writes: 0.87x the wall time of that on sparse 8000 x 200 with
    // AVX-512 on an AMD Zen 5, 0.89x with AVX2, the same with SSE2, whose divisions set its pace.)
    for (std::size_t r = first; r < last; ++r) {
      double* row = strip_row(r);
      std::fill(row + r + 1, row + n, 0.0);
      SparseInnerProductRow(r, row, next);
      ToDistances(row, r, row_errors[r - r_begin]);
    }
    return;
  }
  // Columns where all rows of the block are zero add only zeros: skip them.
  std::vector<std::uint32_t> columns;
  columns.reserve(data_.columns);
  for (std::size_t c = 0; c < data_.columns; ++c) {
    const double* x = data_.values.data() + c * n;
    bool any = false;
    for (std::size_t r = first; r < last; ++r) any = any || x[r] != 0;
    if (any) columns.push_back(static_cast<std::uint32_t>(c));
  }
  const simd::GramTask gram{data_.values.data(), n, r_begin, r_end, strip, stride};
  simd::Kernels().GramRows(gram, first, last, columns.data(), columns.size());
  for (std::size_t r = first; r < last; ++r) {
    ToDistances(strip_row(r), r, row_errors[r - r_begin]);
  }
}

void StripInnerProducts::ToDistances(double* row, std::size_t r,
                                     std::exception_ptr& row_error) const {
  const std::size_t n = data_.rows;
  if (!lengths_.similarity_may_fail) {
    simd::Kernels().DistanceRow(row, lengths_.squared.data(), r, n);
    return;
  }
  row_error = nullptr;
  try {
    for (std::size_t k = r + 1; k < n; ++k) {
      row[k] = 1 - CosineSimilarity(row[k], lengths_.squared[r], lengths_.squared[k], r, k);
    }
  } catch (...) {
    row_error = std::current_exception();
  }
}

// Must match ComputeRowSimilarity step 2 operation for operation, for the cells k > r of
// row r: sums[k] (+0 on entry) receives x[c][r] * x[c][k] for each column c (ascending)
// where both are non-zero; the skipped products are zeros, which leave every sum as it is.
void StripInnerProducts::SparseInnerProductRow(std::size_t r, double* sums,
                                               std::vector<std::size_t>& next) const {
  const std::uint32_t* rows = non_zeros_.rows.data();
  const double* values = non_zeros_.values.data();
  for (std::size_t c = 0; c < data_.columns; ++c) {
    const std::size_t end = non_zeros_.start[c + 1];
    std::size_t& at = next[c];
    if (at == end || rows[at] != r) continue;  // x[c][r] is zero
    const double x_r = values[at];
    for (std::size_t k = at + 1; k < end; ++k) sums[rows[k]] = sums[rows[k]] + x_r * values[k];
    ++at;
  }
}

}  // namespace coldiv::fast
