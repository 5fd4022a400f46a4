#include "analysis/fast/sparse_pair_loop.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  // The other rows and shares of the pairs left, and what a walk of two columns in the
  // lanes of a vector needs besides.
  const std::uint32_t* pair_rows() const { return rows_ + j_; }
  const double* pair_shares() const { return shares_ + j_; }
  double row_share() const { return p_r_; }
  double evenness() const { return evenness_; }
  double prevalence() const { return prevalence_; }
  PairSums& sums() { return sums_; }
  // The pair `ahead` places after the current one.
  void StepAhead(std::size_t ahead) { Step(j_ + ahead); }
  void Advance(std::size_t steps) { j_ += steps; }
  void TakeRest() {
    for (; j_ < count_; ++j_) Step(j_);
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

#if defined(__SSE2__)
// The first `steps` pairs of two walks in the two lanes of vectors, the first walk in the low
// lane: each lane does its column's operations of Step on its own pair, so the sums are those
// of Step, bit for bit, with half the arithmetic instructions. A pair that does not qualify
// adds +0 to the sums it leaves out, which changes none of them: they start at +0, and a sum
// of round-to-nearest additions becomes -0 only from -0 + -0. kEveryPairQualifies: every share
// product of both columns is positive, so the comparison is not needed.
template <bool kEveryPairQualifies>
void StepInLanes(RowWalk& a, RowWalk& b, std::size_t steps, const double* dist_row) {
  __m128d gini_simpson = _mm_set_pd(b.sums().gini_simpson, a.sums().gini_simpson);
  __m128d distance_sum = _mm_set_pd(b.sums().distance, a.sums().distance);
  __m128d rao = _mm_set_pd(b.sums().rao, a.sums().rao);
  __m128d composite = _mm_set_pd(b.sums().composite, a.sums().composite);
  __m128i pairs = _mm_setzero_si128();
  const __m128d evenness = _mm_set_pd(b.evenness(), a.evenness());
  const __m128d prevalence = _mm_set_pd(b.prevalence(), a.prevalence());
  const __m128d p_r = _mm_set_pd(b.row_share(), a.row_share());
  const double* shares_a = a.pair_shares();
  const double* shares_b = b.pair_shares();
  const std::uint32_t* rows_a = a.pair_rows();
  const std::uint32_t* rows_b = b.pair_rows();
  for (std::size_t s = 0; s < steps; ++s) {
    const __m128d product = _mm_mul_pd(p_r, _mm_loadh_pd(_mm_load_sd(shares_a + s), shares_b + s));
    gini_simpson = _mm_add_pd(gini_simpson, product);
    __m128d distance = _mm_loadh_pd(_mm_load_sd(dist_row + rows_a[s]), dist_row + rows_b[s]);
    __m128d rao_term = _mm_mul_pd(product, distance);
    __m128d w = _mm_mul_pd(_mm_mul_pd(evenness, distance), prevalence);
    if constexpr (!kEveryPairQualifies) {
      const __m128d qualifies = _mm_cmpgt_pd(product, _mm_setzero_pd());
      distance = _mm_and_pd(distance, qualifies);
      rao_term = _mm_and_pd(rao_term, qualifies);
      w = _mm_and_pd(w, qualifies);
      pairs = _mm_sub_epi64(pairs, _mm_castpd_si128(qualifies));  // all ones is -1
    }
    distance_sum = _mm_add_pd(distance_sum, distance);
    rao = _mm_add_pd(rao, rao_term);
    composite = _mm_add_pd(composite, w);
  }
  alignas(16) double lanes[2];
  const auto store = [&](__m128d sums, double PairSums::*field) {
    _mm_store_pd(lanes, sums);
    a.sums().*field = lanes[0];
    b.sums().*field = lanes[1];
  };
  store(gini_simpson, &PairSums::gini_simpson);
  store(distance_sum, &PairSums::distance);
  store(rao, &PairSums::rao);
  store(composite, &PairSums::composite);
  if constexpr (kEveryPairQualifies) {
    a.sums().pairs += static_cast<std::int64_t>(steps);
    b.sums().pairs += static_cast<std::int64_t>(steps);
  } else {
    alignas(16) std::int64_t counts[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(counts), pairs);
    a.sums().pairs += counts[0];
    b.sums().pairs += counts[1];
  }
}
#endif

// Two columns' pairs of the same row side by side: their sums are independent chains of
// additions, so the adds of one overlap the other's in the pipeline, and both read the
// same row of distances.
void TwoRowWalks(SparseColumn& a, std::size_t i_a, SparseColumn& b, std::size_t i_b,
                 const double* dist_row) {
  RowWalk first(a, i_a, dist_row);
  RowWalk second(b, i_b, dist_row);
  const std::size_t steps = std::min(first.left(), second.left());
#if defined(__SSE2__)
  if (a.every_pair_qualifies && b.every_pair_qualifies) {
    StepInLanes<true>(first, second, steps, dist_row);
  } else {
    StepInLanes<false>(first, second, steps, dist_row);
  }
#else
  for (std::size_t s = 0; s < steps; ++s) {
    first.StepAhead(s);
    second.StepAhead(s);
  }
#endif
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
