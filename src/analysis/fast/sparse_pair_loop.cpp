#include "analysis/fast/sparse_pair_loop.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/kernels/kernels.h"
#include "common/sizes.h"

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
  const std::size_t height = r_end - r_begin;
  // The columns with a positive share at each row of the strip, in column order, as lists
  // (a counting sort of the strip's positive rows): a look at every column for every row
  // branched on where each one stood, most of those branches mispredicted.
  std::vector<std::size_t> starts(height + 1, 0);
  for (SparseColumn& column : columns) {
    const auto begin = column.rows.begin();
    column.strip_next =
        static_cast<std::size_t>(std::lower_bound(begin, column.rows.end(), r_begin) - begin);
    column.strip_end = static_cast<std::size_t>(
        std::lower_bound(begin + static_cast<std::ptrdiff_t>(column.strip_next), column.rows.end(),
                         r_end) -
        begin);
    for (std::size_t k = column.strip_next; k < column.strip_end; ++k) {
      ++starts[column.rows[k] - r_begin + 1];
    }
  }
  for (std::size_t i = 0; i < height; ++i) starts[i + 1] += starts[i];
  std::vector<std::uint32_t> holders(starts[height]);
  {
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const SparseColumn& column = columns[c];
      for (std::size_t k = column.strip_next; k < column.strip_end; ++k) {
        holders[next[column.rows[k] - r_begin]++] = static_cast<std::uint32_t>(c);
      }
    }
  }
  // Row by row: the columns with a positive share at r take their pairs of r, two by two,
  // before any column goes on.
  for (std::size_t i = 0; i < height; ++i) {
    const double* dist_row = dist_strip + i * stride;
    // The next row's distances asked for ahead, into the second-level cache: the strip was
    // written a while ago and is larger than that cache, and the walks of a row gather its
    // cells at random, the first ones each waiting on the third level (sparse 8000 x 200
    // 0.97x the wall time, the 20,000 x 500 count table 0.96x, on an AMD Zen 5).
    if (i + 1 < height) {
      const double* next_row = dist_row + stride;
      for (std::size_t k = r_begin + i + 2; k < stride; k += kCacheLineDoubles) {
        __builtin_prefetch(next_row + k, 0, 2);
      }
    }
    const std::uint32_t* holding = holders.data() + starts[i];
    const std::size_t count = starts[i + 1] - starts[i];
    std::size_t t = 0;
    for (; t + 2 <= count; t += 2) {
      SparseColumn& first = columns[holding[t]];
      SparseColumn& second = columns[holding[t + 1]];
      TwoRowWalks(first, first.strip_next, second, second.strip_next, dist_row);
      ++first.strip_next;
      ++second.strip_next;
    }
    if (t < count) {
      SparseColumn& last = columns[holding[t]];
      RowWalk(last, last.strip_next, dist_row).TakeRest();
      ++last.strip_next;
    }
  }
}

}  // namespace coldiv::fast
