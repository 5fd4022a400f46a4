// Unit rows for the closed-form engine: each row's length over all columns to about 106
// bits, and its unit vector x / |x| as a double and the remainder it misses.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/closed_form/double_double.h"
#include "analysis/data_matrix.h"
#include "analysis/kernels/kernels.h"
#include "common/sizes.h"

namespace coldiv {
class WorkerPool;
}

namespace coldiv::closed_form {

// Rows gathered from the column-major matrix at a time: each cache line read then serves
// eight rows.
constexpr std::size_t kBlockRows = 16;

/// Doubles per unit row: the columns rounded up to the kernels' logical lanes, the rest 0.
inline std::size_t UnitStride(std::size_t columns) {
  return RoundUp(std::max<std::size_t>(columns, 1), simd::kClosedFormLanes);
}

/// 2^-e for the exponent e of `largest` (a magnitude, 0 for none), so that largest * 2^-e
/// lies in [0.5, 1): an exact scaling that keeps products of scaled values in range. A
/// subnormal `largest` (below 2^-1022) takes 2^1022, the largest power of two with room to
/// spare, which leaves it at 2^-52 or more: its own power would lie beyond the double range,
/// and an infinite scaling made every value of the row or column NaN.
inline double ScalingFor(double largest, int& exponent) {
  constexpr int kSmallestExponent = -1022;
  exponent = 0;
  if (largest > 0) std::frexp(largest, &exponent);
  exponent = std::max(exponent, kSmallestExponent);
  return std::ldexp(1.0, -exponent);
}

/// The length of each row over all columns, of the row scaled by 2^-scale[r] (its largest
/// magnitude in [0.5, 1)), in double-double; 0 for a row of zeros. No length overflows or
/// underflows, whatever the row's values.
struct RowLengths {
  std::vector<double> scaling;  // 2^-scale[r]
  std::vector<DoubleDouble> length;
};

RowLengths ComputeRowLengths(const DataMatrix& data, WorkerPool& pool);

/// Entry j of a unit row: hi = x 2^-scale / |x|, and lo the remainder it misses, to the bits
/// hi misses (lo left alone without `with_low_part`). One definition for every way a unit row
/// is formed, so that they all give the same bits.
inline void UnitEntry(double x, double scaling, const DoubleDouble& length, bool with_low_part,
                      double& hi, double& lo) {
  const double scaled = x * scaling;
  hi = scaled / length.hi;
  if (with_low_part) {
    const DoubleDouble back = TwoProduct(hi, length.hi);
    const double remainder = ((scaled - back.hi) - back.lo) - hi * length.lo;
    lo = remainder / length.hi;
  }
}

/// The non-zero entries of every row, row after row (compressed rows): for sparse data, whose
/// rows the row passes then gather and turn into unit rows by their entries alone, instead of
/// reading every column of every row from the column-major matrix (twice over). Kept in
/// segments of kSegmentRows rows, each formed on its own while its part of the matrix is in
/// the cache.
class SparseRows {
 public:
  static constexpr std::size_t kSegmentRows = 256;

  /// Whether the matrix is sparse enough for it: at most a quarter of its entries positive
  /// (a column's positive count is known before its rows are read again).
  static bool Worthwhile(std::size_t rows, std::size_t columns, std::size_t positive_entries) {
    return positive_entries <= rows * columns / 4;
  }

  /// The matrix's non-zero entries by rows, each row's in column order; -0 counts as zero.
  SparseRows(const DataMatrix& data, WorkerPool& pool);

  std::size_t Count(std::size_t r) const {
    const Segment& segment = segments_[r / kSegmentRows];
    return segment.starts[r % kSegmentRows + 1] - segment.starts[r % kSegmentRows];
  }
  const std::uint32_t* Columns(std::size_t r) const {
    const Segment& segment = segments_[r / kSegmentRows];
    return segment.columns.data() + segment.starts[r % kSegmentRows];
  }
  const double* Values(std::size_t r) const {
    const Segment& segment = segments_[r / kSegmentRows];
    return segment.values.data() + segment.starts[r % kSegmentRows];
  }

 private:
  struct Segment {
    std::vector<std::size_t> starts;  // kSegmentRows + 1, from the segment's first entry
    std::vector<std::uint32_t> columns;
    std::vector<double> values;
  };
  std::vector<Segment> segments_;
};

/// One thread's view of a block of up to kBlockRows rows: their values gathered row by row
/// from the column-major matrix, padded to the stride with zeros, and the unit vectors of
/// some of them as hi + lo, one after another in slots.
class RowBlock {
 public:
  /// With `sparse`, rows are gathered and made unit by their non-zero entries (a -0 entry
  /// then gathers as +0, which changes no sum or distance the kernels form).
  RowBlock(const DataMatrix& data, const RowLengths& lengths, std::size_t stride,
           std::size_t slots = kBlockRows, const SparseRows* sparse = nullptr);

  /// Gathers rows [r_begin, r_end), at most kBlockRows of them; returns their count.
  std::size_t Gather(std::size_t r_begin, std::size_t r_end);

  const double* Values(std::size_t i) const { return values_.data() + i * stride_; }
  bool IsZero(std::size_t i) const { return lengths_.length[r_begin_ + i].hi == 0; }

  /// The unit row of gathered row i into `slot`: hi only, or hi and lo (lo to the bits that
  /// hi misses).
  void Unit(std::size_t i, std::size_t slot, bool with_low_part);
  /// Gathers rows [r_begin, r_end) and puts the unit row (hi and lo) of each row i of them
  /// in slot i, rows of zeros 0; returns their count.
  std::size_t GatherUnits(std::size_t r_begin, std::size_t r_end);
  const double* UnitHi() const { return unit_hi_.data(); }
  const double* UnitLo() const { return unit_lo_.data(); }
  /// With sparse rows, the positions of the non-zero values of each slot's row (ascending)
  /// and their counts, for the kernels to look at no others; null without.
  const std::uint32_t* const* SlotEntryColumns() const {
    return sparse_ != nullptr ? slot_columns_.data() : nullptr;
  }
  const std::size_t* SlotEntryCounts() const {
    return sparse_ != nullptr ? slot_counts_.data() : nullptr;
  }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};  // no row held

  const DataMatrix& data_;
  const RowLengths& lengths_;
  const SparseRows* sparse_;
  std::size_t stride_;
  std::size_t r_begin_ = 0;
  std::vector<double> values_;
  std::vector<double> unit_hi_;
  std::vector<double> unit_lo_;
  // With sparse rows, the row whose entries each gathered row and each slot's hi and lo hold
  // (the rest is zeros), so that the next row clears only those.
  std::vector<std::size_t> values_row_;
  std::vector<std::size_t> hi_row_;
  std::vector<std::size_t> lo_row_;
  std::vector<const std::uint32_t*> slot_columns_;
  std::vector<std::size_t> slot_counts_;
};

}  // namespace coldiv::closed_form
