#include "analysis/fast/sparse_pair_loop.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "analysis/kernels/kernels.h"

namespace coldiv::fast {
namespace {

// One column's pairs (r, k) of one row r: its sums held in registers for the row.
class RowWalk {
 public:
  RowWalk(SparseColumn& column, std::size_t i, const double* dist_row)
      : column_(column),
        rows_(column.rows.data()),
        shares_(column.shares.data()),
        count_(column.rows.size()),
        p_r_(column.shares[i]),
        dist_row_(dist_row),
        evenness_(column.evenness),
        prevalence_(column.prevalence),
        sums_(column.sums),
        j_(i + 1) {}
  ~RowWalk() { column_.sums = sums_; }
  RowWalk(const RowWalk&) = delete;
  RowWalk& operator=(const RowWalk&) = delete;

  // Pairs left in the row.
  std::size_t left() const { return count_ - j_; }
  // The walk's state as lane `lane` of a kernel that walks two columns side by side, and
  // its sums back after `steps` of them.
  void HandTo(simd::SparseWalks& walks, std::size_t lane) const {
    walks.shares[lane] = shares_ + j_;
    walks.rows[lane] = rows_ + j_;
    walks.row_share[lane] = p_r_;
    walks.evenness[lane] = evenness_;
    walks.prevalence[lane] = prevalence_;
    walks.gini_simpson[lane] = sums_.gini_simpson;
    walks.distance[lane] = sums_.distance;
    walks.rao[lane] = sums_.rao;
    walks.composite[lane] = sums_.composite;
    walks.pairs[lane] = sums_.pairs;
  }
  void TakeBack(const simd::SparseWalks& walks, std::size_t lane) {
    sums_.gini_simpson = walks.gini_simpson[lane];
    sums_.distance = walks.distance[lane];
    sums_.rao = walks.rao[lane];
    sums_.composite = walks.composite[lane];
    sums_.pairs = walks.pairs[lane];
  }
  void Advance(std::size_t steps) { j_ += steps; }
  void TakeRest() {
    for (; j_ < count_; ++j_) Step(j_);
  }

 private:
  // Must match ComputePairwiseDiversity's pair loop operation for operation (and the
  // kernel's SparseWalkSteps with it).
  void Step(std::size_t j) {
    const double product = p_r_ * shares_[j];
    sums_.gini_simpson = sums_.gini_simpson + product;
    if (product > 0) {
      const double distance = dist_row_[rows_[j]];
      sums_.distance = sums_.distance + distance;
      sums_.rao = sums_.rao + product * distance;
      const double w = (evenness_ * distance) * prevalence_;
      sums_.composite = sums_.composite + w;
      ++sums_.pairs;
    }
  }

  SparseColumn& column_;
  const std::uint32_t* rows_;
  const double* shares_;
  std::size_t count_;
  double p_r_;
  const double* dist_row_;
  double evenness_;
  double prevalence_;
  PairSums sums_;
  std::size_t j_;
};

// Two columns' pairs of the same row side by side: their sums are independent chains of
// additions, so the adds of one overlap the other's in the pipeline, and both read the
// same row of distances.
void TwoRowWalks(SparseColumn& a, std::size_t i_a, SparseColumn& b, std::size_t i_b,
                 const double* dist_row) {
  RowWalk first(a, i_a, dist_row);
  RowWalk second(b, i_b, dist_row);
  const std::size_t steps = std::min(first.left(), second.left());
  simd::SparseWalks walks;
  walks.every_pair_qualifies = a.every_pair_qualifies && b.every_pair_qualifies;
  first.HandTo(walks, 0);
  second.HandTo(walks, 1);
  simd::Kernels().SparseWalkSteps(walks, steps, dist_row);
  first.TakeBack(walks, 0);
  second.TakeBack(walks, 1);
  first.Advance(steps);
  second.Advance(steps);
  first.TakeRest();
  second.TakeRest();
}

}  // namespace

void SparsePairLoops(std::span<SparseColumn> columns, std::size_t r_begin, std::size_t r_end,
                     const double* dist_strip, std::size_t stride) {
  std::size_t rows_left = 0;  // positive rows of the strip's rows, over all columns
  for (SparseColumn& column : columns) {
    const auto begin = column.rows.begin();
    column.strip_next =
        static_cast<std::size_t>(std::lower_bound(begin, column.rows.end(), r_begin) - begin);
    column.strip_end = static_cast<std::size_t>(
        std::lower_bound(begin + static_cast<std::ptrdiff_t>(column.strip_next), column.rows.end(),
                         r_end) -
        begin);
    rows_left += column.strip_end - column.strip_next;
  }
  // Row by row: the columns with a positive share at r take their pairs of r, two by two,
  // before any column goes on.
  for (std::size_t r = r_begin; r < r_end && rows_left > 0; ++r) {
    const double* dist_row = dist_strip + (r - r_begin) * stride;
    SparseColumn* waiting = nullptr;
    for (SparseColumn& column : columns) {
      if (column.strip_next == column.strip_end || column.rows[column.strip_next] != r) continue;
      if (waiting == nullptr) {
        waiting = &column;
        continue;
      }
      TwoRowWalks(*waiting, waiting->strip_next, column, column.strip_next, dist_row);
      ++waiting->strip_next;
      ++column.strip_next;
      rows_left -= 2;
      waiting = nullptr;
    }
    if (waiting != nullptr) {
      RowWalk(*waiting, waiting->strip_next, dist_row).TakeRest();
      ++waiting->strip_next;
      --rows_left;
    }
  }
}

}  // namespace coldiv::fast
