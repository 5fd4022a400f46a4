// Where each column's pair loop runs in the fast engine: alone over its positive rows
// (sparse), or 8 side by side in a vector batch (dense).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "analysis/data_matrix.h"
#include "analysis/kernels/kernels.h"
#include "analysis/pairwise_diversity.h"
#include "common/large_array_allocator.h"
#include "common/worker_pool.h"

namespace coldiv::fast {

/// A column whose pair loop runs over its positive rows only.
struct SparseColumn {
  std::size_t c = 0;
  std::vector<std::uint32_t> rows;  // rows with a positive share, ascending
  std::vector<double> shares;       // their shares
  double evenness = 0;              // 1 - G
  double prevalence = 0;
  // No product of two of its shares underflows (the smallest squared does not), so every
  // pair qualifies and the pair loop needs no comparison.
  bool every_pair_qualifies = false;
  PairSums sums;
  // Where its pair loop stands in the strip it is going through: the index of its next
  // positive row there, and the end of the strip's rows among them.
  std::size_t strip_next = 0;
  std::size_t strip_end = 0;
};

/// Up to 8 columns whose pair loops run side by side.
struct DenseBatch {
  std::vector<std::size_t> columns;
  double* shares = nullptr;         // n x 8, interleaved by row (in the layout's storage)
  std::vector<std::uint32_t> rows;  // rows where some column has a positive share, unless all do
  simd::PairBatch kernel{};
};

/// The pair loops of every column, planned before any share exists. The choice only
/// affects speed, never a result.
class ColumnLayout {
 public:
  /// Plans columns [c_begin, c_end) from the signs of their values: a share is positive
  /// exactly when its value is (unless it underflows, which only makes a sparse column's
  /// loop skip one more row).
  ColumnLayout(const DataMatrix& data, std::size_t c_begin, std::size_t c_end, WorkerPool& pool);

  std::size_t c_begin() const { return c_begin_; }
  std::size_t c_end() const { return c_end_; }

  /// Hands column c's clamped shares and its statistics (Gini, Prevalence) to its loop.
  /// Columns may be placed in any order, from several threads at once.
  void Place(std::size_t c, std::span<const double> shares, const ColumnStatistics& stats);

  /// Drops the loops of the columns from `first_failing` on (they are never written) and
  /// completes each batch's description; `stats` holds every placed column's statistics.
  /// Batches go in twos where the kernel runs two side by side faster and there are enough
  /// of them to keep every thread busy; sparse columns in a group a thread.
  void Finish(std::size_t first_failing, std::span<const ColumnStatistics> stats, WorkerPool& pool);

  bool empty() const { return sparse_.empty() && batches_.empty(); }
  std::vector<SparseColumn>& sparse() { return sparse_; }
  std::vector<DenseBatch>& batches() { return batches_; }
  /// Whether the pair tasks take the dense batches two by two (see Finish).
  bool batches_in_twos() const { return batches_in_twos_; }
  /// The groups the pair tasks take the sparse columns in (see Finish).
  std::size_t sparse_groups() const { return sparse_groups_; }

  /// Column c's pair sums, once every strip has been through its loop.
  PairSums SumsOf(std::size_t c) const;

 private:
  struct Slot {
    bool dense = false;
    std::size_t index = 0;  // in sparse_ or batches_
    std::size_t lane = 0;   // within the batch
  };
  void FinishBatch(DenseBatch& batch, std::span<const ColumnStatistics> stats) const;

  std::size_t n_ = 0;
  std::size_t c_begin_ = 0;
  std::size_t c_end_ = 0;
  std::vector<Slot> slots_;  // by c - c_begin_
  // Every batch's n x 8 shares, in one allocation, streamed by the pair loops.
  LargeDoubles batch_shares_{LargeArrayAllocator<double>(Paging::kHuge)};
  std::vector<SparseColumn> sparse_;
  std::vector<DenseBatch> batches_;
  bool batches_in_twos_ = false;
  std::size_t sparse_groups_ = 0;
};

}  // namespace coldiv::fast
