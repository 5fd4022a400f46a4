#include "analysis/closed_form/unit_rows.h"

#include <algorithm>
#include <cmath>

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
      lengths.scaling[r] = ScalingFor(largest[r - r_begin], exponent);
    }
    for (std::size_t c = 0; c < data.columns; ++c) {
      const double* x = data.values.data() + c * n;
      for (std::size_t r = r_begin; r < r_end; ++r) {
        const double scaled = x[r] * lengths.scaling[r];
        const DoubleDouble square = TwoProduct(scaled, scaled);
        const DoubleDouble sum = TwoSum(hi[r - r_begin], square.hi);
        hi[r - r_begin] = sum.hi;
        lo[r - r_begin] = lo[r - r_begin] + (sum.lo + square.lo);
      }
    }
    for (std::size_t r = r_begin; r < r_end; ++r) {
      lengths.length[r] = Sqrt(Normalized(hi[r - r_begin], lo[r - r_begin]));
    }
  });
  return lengths;
}

RowBlock::RowBlock(const DataMatrix& data, const RowLengths& lengths, std::size_t stride,
                   std::size_t slots)
    : data_(data),
      lengths_(lengths),
      stride_(stride),
      // No more rows than the data has: a row of a wide table takes megabytes.
      values_(std::min(kBlockRows, data.rows) * stride, 0.0),
      unit_hi_(std::min(slots, data.rows) * stride, 0.0),
      unit_lo_(std::min(slots, data.rows) * stride, 0.0) {}

std::size_t RowBlock::Gather(std::size_t r_begin, std::size_t r_end) {
  r_begin_ = r_begin;
  const std::size_t count = r_end - r_begin;
  for (std::size_t c = 0; c < data_.columns; ++c) {
    const double* x = data_.values.data() + c * data_.rows + r_begin;
    for (std::size_t i = 0; i < count; ++i) values_[i * stride_ + c] = x[i];
  }
  return count;
}

std::size_t RowBlock::GatherUnits(std::size_t r_begin, std::size_t r_end) {
  const std::size_t count = Gather(r_begin, r_end);
  for (std::size_t i = 0; i < count; ++i) {
    if (!IsZero(i)) Unit(i, i, true);
  }
  return count;
}

void RowBlock::Unit(std::size_t i, std::size_t slot, bool with_low_part) {
  const double* x = Values(i);
  double* hi_out = unit_hi_.data() + slot * stride_;
  double* lo_out = unit_lo_.data() + slot * stride_;
  const double scaling = lengths_.scaling[r_begin_ + i];
  const DoubleDouble length = lengths_.length[r_begin_ + i];
  for (std::size_t j = 0; j < data_.columns; ++j) {
    UnitEntry(x[j], scaling, length, with_low_part, hi_out[j], lo_out[j]);
  }
}

void UnitRowFromColumns(const DataMatrix& data, const RowLengths& lengths, std::size_t r,
                        double* hi, double* lo) {
  if (lengths.length[r].hi == 0) return;  // a row of zeros stays 0
  const double scaling = lengths.scaling[r];
  const DoubleDouble length = lengths.length[r];
  const double* x = data.values.data() + r;
  for (std::size_t j = 0; j < data.columns; ++j) {
    UnitEntry(x[j * data.rows], scaling, length, true, hi[j], lo[j]);
  }
}

}  // namespace coldiv::closed_form
