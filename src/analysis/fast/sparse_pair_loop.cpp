#include "analysis/fast/sparse_pair_loop.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace coldiv::fast {
namespace {

// One column's walk through its pairs over a strip, a pair at a time, in pair order.
class PairWalk {
 public:
  PairWalk(SparseColumn& column, std::size_t r_begin, std::size_t r_end, const double* dist_strip,
           std::size_t stride)
      : column_(column),
        rows_(column.rows.data()),
        shares_(column.shares.data()),
        count_(column.rows.size()),
        strip_(dist_strip),
        r_begin_(r_begin),
        stride_(stride),
        evenness_(column.evenness),
        prevalence_(column.prevalence),
        sums_(column.sums) {
    i_ = static_cast<std::size_t>(
        std::lower_bound(column.rows.begin(), column.rows.end(), r_begin) - column.rows.begin());
    last_ = static_cast<std::size_t>(
        std::lower_bound(column.rows.begin(), column.rows.end(), r_end) - column.rows.begin());
    active_ = EnterRow();
  }
  ~PairWalk() { column_.sums = sums_; }
  PairWalk(const PairWalk&) = delete;
  PairWalk& operator=(const PairWalk&) = delete;

  bool active() const { return active_; }
  // Pairs left in the current row.
  std::size_t left() const { return count_ - j_; }

  // The pair `ahead` places after the current one, in the current row.
  void StepAhead(std::size_t ahead) { Step(j_ + ahead); }
  // Past the `steps` pairs just taken; the current row holds at least that many.
  void Advance(std::size_t steps) {
    j_ += steps;
    if (j_ == count_) {
      ++i_;
      active_ = EnterRow();
    }
  }
  // The rest of the current row.
  void TakeRow() {
    const std::size_t steps = left();
    for (std::size_t s = 0; s < steps; ++s) StepAhead(s);
    Advance(steps);
  }

 private:
  // Must match ComputePairwiseDiversity's pair loop operation for operation.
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

  // Moves to the first row from i_ on that has a pair; false when the strip's rows are done.
  bool EnterRow() {
    for (; i_ < last_; ++i_) {
      if (i_ + 1 < count_) {
        p_r_ = shares_[i_];
        dist_row_ = strip_ + (rows_[i_] - r_begin_) * stride_;
        j_ = i_ + 1;
        return true;
      }
    }
    return false;
  }

  SparseColumn& column_;
  const std::uint32_t* rows_;
  const double* shares_;
  std::size_t count_;
  const double* strip_;
  std::size_t r_begin_;
  std::size_t stride_;
  double evenness_;
  double prevalence_;
  PairSums sums_;
  std::size_t i_ = 0;
  std::size_t last_ = 0;
  std::size_t j_ = 0;
  double p_r_ = 0;
  const double* dist_row_ = nullptr;
  bool active_ = false;
};

}  // namespace

void SparsePairLoops(SparseColumn& a, SparseColumn& b, std::size_t r_begin, std::size_t r_end,
                     const double* dist_strip, std::size_t stride) {
  PairWalk first(a, r_begin, r_end, dist_strip, stride);
  PairWalk second(b, r_begin, r_end, dist_strip, stride);
  // Side by side while both have pairs: the two columns' sums are independent chains of
  // additions, so the adds of one overlap the other's in the pipeline. Each column still
  // takes its own pairs in pair order.
  while (first.active() && second.active()) {
    const std::size_t steps = std::min(first.left(), second.left());
    for (std::size_t s = 0; s < steps; ++s) {
      first.StepAhead(s);
      second.StepAhead(s);
    }
    first.Advance(steps);
    second.Advance(steps);
  }
  while (first.active()) first.TakeRow();
  while (second.active()) second.TakeRow();
}

void SparsePairLoop(SparseColumn& column, std::size_t r_begin, std::size_t r_end,
                    const double* dist_strip, std::size_t stride) {
  PairWalk walk(column, r_begin, r_end, dist_strip, stride);
  while (walk.active()) walk.TakeRow();
}

}  // namespace coldiv::fast
