/*
 * Takes each row's scaled length from a column-major matrix, gathers the non-zero entries by rows
 * for sparse data, and turns small blocks of rows into unit vectors. The lengths come first, since
 * a block divides by them and reads a length of 0 as a row of zeros. A block keeps references to
 * the matrix and lengths and a pointer to the sparse rows, so these must outlive it. Its buffers
 * are reused from one gather to the next, with stale entries cleared on the way.
 */
#include "analysis/closed_form/unit_rows.h"

#include <algorithm>
#include <cmath>

#include "common/sizes.h"
#include "common/worker_pool.h"

namespace coldiv::closed_form {
namespace {

// Rows per task when the row lengths are taken.
constexpr std::size_t kLengthRows = 2048;

}  // namespace

RowLengths ComputeRowLengths(const DataMatrix& data, WorkerPool& pool) {
  const std::size_t n = data.rows;
  RowLengths lengths;
  lengths.scaling.assign(n, 1.0);
  lengths.length.assign(n, DoubleDouble{});
  pool.ParallelFor(CeilDiv(n, kLengthRows), [&](std::size_t task) {
    const std::size_t r_begin = task * kLengthRows;
    const std::size_t r_end = std::min(n, r_begin + kLengthRows);
    std::vector<double> largest(r_end - r_begin, 0.0);
    for (std::size_t c = 0; c < data.columns; ++c) {
      const double* x = data.values.data() + c * n;
      for (std::size_t r = r_begin; r < r_end; ++r) {
        largest[r - r_begin] = std::max(largest[r - r_begin], std::fabs(x[r]));
      }
    }
    std::vector<double> hi(r_end - r_begin, 0.0);
    std::vector<double> lo(r_end - r_begin, 0.0);
    for (std::size_t r = r_begin; r < r_end; ++r) {
      int exponent = 0;
      // A row of zeros gets scaling 1 here and length 0 below.
      lengths.scaling[r] = ScalingFor(largest[r - r_begin], exponent);
    }
    const simd::KernelTable& kernels = simd::Kernels();
    for (std::size_t c = 0; c < data.columns; ++c) {
      kernels.AddSquares(data.values.data() + c * n + r_begin, lengths.scaling.data() + r_begin,
                         r_end - r_begin, hi.data(), lo.data());
    }
    for (std::size_t r = r_begin; r < r_end; ++r) {
      // The two running parts of each sum are carried across all columns and joined only here,
      // before the root.
      lengths.length[r] = Sqrt(Normalized(hi[r - r_begin], lo[r - r_begin]));
    }
  });
  return lengths;
}

// Each segment is built by counting and then placing: the first walk counts the entries of each
// row, a running sum turns the counts into starts, and the second walk writes the entries. Columns
// are walked in ascending order both times, which leaves each row's entries in column order.
SparseRows::SparseRows(const DataMatrix& data, WorkerPool& pool)
    : segments_(CeilDiv(data.rows, kSegmentRows)) {
  const std::size_t n = data.rows;
  pool.ParallelFor(segments_.size(), [&](std::size_t k) {
    const std::size_t r_begin = k * kSegmentRows;
    const std::size_t rows = std::min(n, r_begin + kSegmentRows) - r_begin;
    constexpr std::size_t kWords = kSegmentRows / 64;
    // Which of the segment's rows each column holds, 64 to a word: formed without a branch
    // on each value (which way a sparse value goes follows no pattern), then walked.
    std::vector<std::uint64_t> held(data.columns * kWords, 0);
    Segment& segment = segments_[k];
    // Sized for a full segment even when the last one has fewer rows; the rows it lacks count 0,
    // so the final start is still the number of entries.
    segment.starts.assign(kSegmentRows + 1, 0);
    for (std::size_t c = 0; c < data.columns; ++c) {
      const double* x = data.values.data() + c * n + r_begin;
      for (std::size_t w = 0; w < kWords; ++w) {
        std::uint64_t bits = 0;
        const std::size_t end = std::min(rows, (w + 1) * 64);
        for (std::size_t i = w * 64; i < end; ++i) {
          bits |= static_cast<std::uint64_t>(x[i] != 0) << (i % 64);
        }
        held[c * kWords + w] = bits;
        // Clearing the lowest set bit each time visits only held rows: 1010 in binary gives row 1,
        // then row 3. The count goes one place past the row, ready for the running sum.
        for (; bits != 0; bits &= bits - 1) {
          ++segment.starts[w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits)) + 1];
        }
      }
    }
    // Counts of 2, 0 and 3 for the first rows become starts 0, 2, 2, 5, so an empty row has equal
    // neighbouring starts.
    for (std::size_t i = 0; i < kSegmentRows; ++i) segment.starts[i + 1] += segment.starts[i];
    segment.columns.resize(segment.starts[kSegmentRows]);
    segment.values.resize(segment.starts[kSegmentRows]);
    // A write position per row, kept apart because the starts themselves must stay as they are for
    // lookups.
    std::vector<std::size_t> next(segment.starts.begin(), segment.starts.end() - 1);
    for (std::size_t c = 0; c < data.columns; ++c) {
      const double* x = data.values.data() + c * n + r_begin;
      for (std::size_t w = 0; w < kWords; ++w) {
        for (std::uint64_t bits = held[c * kWords + w]; bits != 0; bits &= bits - 1) {
          const std::size_t i = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
          segment.columns[next[i]] = static_cast<std::uint32_t>(c);
          segment.values[next[i]++] = x[i];
        }
      }
    }
  });
}

namespace {

// Clears the entries row `held` left in `out` (none for kNone) and returns `next`, whose
// entries the caller writes there.
std::size_t ClearRow(const SparseRows& sparse, std::size_t held, std::size_t next, double* out) {
  // The work grows with the entries of the old row, not with the stride. It must run before the
  // new entries are written, as the two rows may share columns.
  if (held != ~std::size_t{0}) {
    const std::uint32_t* columns = sparse.Columns(held);
    for (std::size_t e = 0; e < sparse.Count(held); ++e) out[columns[e]] = 0;
  }
  return next;
}

}  // namespace

// The stride must be at least the column count. The zeros set here also serve as the padding,
// since gathering writes no position past the last column.
RowBlock::RowBlock(const DataMatrix& data, const RowLengths& lengths, std::size_t stride,
                   std::size_t slots, const SparseRows* sparse)
    : data_(data),
      lengths_(lengths),
      sparse_(sparse),
      stride_(stride),
      // No more rows than the data has: a row of a wide table takes megabytes.
      values_(std::min(kBlockRows, data.rows) * stride, 0.0),
      unit_hi_(std::min(slots, data.rows) * stride, 0.0),
      unit_lo_(std::min(slots, data.rows) * stride, 0.0) {
  if (sparse_ != nullptr) {
    values_row_.assign(std::min(kBlockRows, data.rows), kNone);
    hi_row_.assign(std::min(slots, data.rows), kNone);
    lo_row_.assign(std::min(slots, data.rows), kNone);
    slot_columns_.assign(std::min(slots, data.rows), nullptr);
    slot_counts_.assign(std::min(slots, data.rows), 0);
  }
}

std::size_t RowBlock::Gather(std::size_t r_begin, std::size_t r_end) {
  // Zero tests and unit rows find a gathered row's length through this start, so they refer to the
  // latest gather, while slots filled earlier keep their contents.
  r_begin_ = r_begin;
  const std::size_t count = r_end - r_begin;
  if (sparse_ != nullptr) {
    for (std::size_t i = 0; i < count; ++i) {
      double* row = values_.data() + i * stride_;
      const std::size_t r = r_begin + i;
      values_row_[i] = ClearRow(*sparse_, values_row_[i], r, row);
      const std::uint32_t* columns = sparse_->Columns(r);
      const double* values = sparse_->Values(r);
      for (std::size_t e = 0; e < sparse_->Count(r); ++e) row[columns[e]] = values[e];
    }
    return count;
  }
  // Every column is a stream of its own, too many for the hardware to follow: the next
  // block's lines of each are asked for now, and come in while the kernels work on this one.
  const std::size_t next_end = std::min(data_.rows, r_end + kBlockRows);
  for (std::size_t c = 0; c < data_.columns; ++c) {
    const double* x = data_.values.data() + c * data_.rows + r_begin;
    for (std::size_t i = 0; i < count; ++i) values_[i * stride_ + c] = x[i];
    for (std::size_t r = r_end; r < next_end; r += kCacheLineDoubles) {
      __builtin_prefetch(x + (r - r_begin));
    }
    // A block need not start on a cache line boundary, so its last row can lie on a line that the
    // steps above miss.
    if (next_end > r_end) __builtin_prefetch(x + (next_end - 1 - r_begin));
  }
  return count;
}

std::size_t RowBlock::GatherUnits(std::size_t r_begin, std::size_t r_end) {
  const std::size_t count = Gather(r_begin, r_end);
  for (std::size_t i = 0; i < count; ++i) {
    // A row of zeros has length 0 and must not reach the division, where 0 / 0 would give NaN.
    if (!IsZero(i)) {
      Unit(i, i, true);
    } else if (sparse_ == nullptr) {  // a block lent again holds an earlier row there
      std::fill_n(unit_hi_.data() + i * stride_, stride_, 0.0);
      std::fill_n(unit_lo_.data() + i * stride_, stride_, 0.0);
    } else {
      hi_row_[i] = ClearRow(*sparse_, hi_row_[i], kNone, unit_hi_.data() + i * stride_);
      lo_row_[i] = ClearRow(*sparse_, lo_row_[i], kNone, unit_lo_.data() + i * stride_);
      slot_counts_[i] = 0;
    }
  }
  return count;
}

// Row i must be gathered and not all zeros. Without the low part, the slot's low half keeps
// whatever row it held, and its record still names that row so that a later call can clear it.
void RowBlock::Unit(std::size_t i, std::size_t slot, bool with_low_part) {
  const double* x = Values(i);
  double* hi_out = unit_hi_.data() + slot * stride_;
  double* lo_out = unit_lo_.data() + slot * stride_;
  const double scaling = lengths_.scaling[r_begin_ + i];
  const DoubleDouble length = lengths_.length[r_begin_ + i];
  if (sparse_ != nullptr) {
    const std::size_t r = r_begin_ + i;
    hi_row_[slot] = ClearRow(*sparse_, hi_row_[slot], r, hi_out);
    if (with_low_part) lo_row_[slot] = ClearRow(*sparse_, lo_row_[slot], r, lo_out);
    const std::uint32_t* columns = sparse_->Columns(r);
    // Points into the sparse rows' own storage; nothing is copied.
    slot_columns_[slot] = columns;
    slot_counts_[slot] = sparse_->Count(r);
    double lo_unused = 0;
    for (std::size_t e = 0; e < sparse_->Count(r); ++e) {
      const std::size_t j = columns[e];
      UnitEntry(x[j], scaling, length, with_low_part, hi_out[j],
                with_low_part ? lo_out[j] : lo_unused);
    }
    return;
  }
  simd::Kernels().UnitEntries(x, data_.columns, scaling, length.hi, length.lo, with_low_part,
                              hi_out, lo_out);
}

}  // namespace coldiv::closed_form
