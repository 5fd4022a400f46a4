#include "analysis/closed_form/closed_form_analysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "analysis/closed_form/closed_form_columns.h"
#include "analysis/closed_form/double_double.h"
#include "analysis/closed_form/row_route.h"
#include "analysis/closed_form/unit_rows.h"
#include "analysis/closed_form/weightings.h"
#include "analysis/kernels/kernels.h"
#include "common/lent_rooms.h"
#include "common/worker_pool.h"

namespace coldiv::closed_form {
namespace {

// Chunks: at most this many, of at least kMinChunkRows rows, fixed by n alone.
constexpr std::size_t kMaxChunks = 16;
// The columns' own stages' working copies at a time (or one column's, if larger).
constexpr std::size_t kColumnRoomBytes = std::size_t{32} << 20;
// Values whose columns' own stages make a task, at most (or one column, if longer).
constexpr std::size_t kValuesPerColumnTask = std::size_t{1} << 14;
// Columns whose stages the row route holds at a time.
constexpr std::size_t kRowRouteBatch = 4096;
constexpr std::size_t kMinChunkRows = 512;
// Rows of sparse data taken together against their columns: as many as fit their unit rows
// in this, at most kMostListedRows (a count table's 500 columns: 128 rows, 1 MB).
constexpr std::size_t kListedBytes = std::size_t{1} << 20;
constexpr std::size_t kMostListedRows = 128;
// And at most this many of their cells (a row against one of its columns), so that a batch's
// lists stay within a few megabytes however many columns a row holds.
constexpr std::size_t kMostListedCells = std::size_t{1} << 16;

// How the rows are cut: chunks of whole blocks, the chunk size fixed by n.
struct RowChunks {
  std::size_t rows_per_chunk = 0;
  std::size_t count = 0;

  explicit RowChunks(std::size_t n) {
    rows_per_chunk = std::max(kMinChunkRows, CeilDiv(n, kMaxChunks));
    rows_per_chunk = RoundUp(rows_per_chunk, kBlockRows);
    count = CeilDiv(n, rows_per_chunk);
  }
};

// The columns [begin, end) that go through the row passes together.
struct ColumnGroup {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
};

// A group's weightings as the row passes take them: a pair of sides to a slot, side 0 with
// the kernels' weights and weighted centres, side 1 with their indicators and plain centres.
struct WeightingSlots : WeightingPairs {
  // The column whose positive rows count in each slot, or kEveryRow: the slots before
  // own_pairs are columns' own (shares and presence), those from it on count in every row.
  static constexpr std::size_t kEveryRow = ~std::size_t{0};
  std::vector<std::size_t> probe;
  // The group's columns, and column columns_taken.begin + k's own slot at k (ascending with
  // the columns), or kNoSlot.
  static constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};
  ColumnGroup columns_taken;
  std::vector<std::uint32_t> own_slot;

  WeightingSlots(const ColumnGroup& group, const std::vector<ColumnSums>& columns, std::size_t rows)
      : WeightingPairs(PairWeightings(columns, group.begin, group.end, rows,
                                      [&](std::size_t c) { return columns[c].needs_rows; })),
        columns_taken(group),
        own_slot(group.size(), kNoSlot) {
    probe.resize(pairs());
    for (std::size_t slot = 0; slot < pairs(); ++slot) {
      probe[slot] = slot < own_pairs ? sides[2 * slot].column : kEveryRow;
      if (slot < own_pairs) own_slot[probe[slot] - group.begin] = static_cast<std::uint32_t>(slot);
    }
  }

  std::size_t size() const { return pairs(); }
  const Weighting& at(std::size_t place) const { return sides[place]; }
};

class RowPasses {
 public:
  RowPasses(const DataMatrix& data, const std::vector<ColumnSums>& columns,
            const RowLengths& lengths, WorkerPool& pool)
      : data_(data),
        columns_(columns),
        pool_(pool),
        stride_(UnitStride(data.columns)),
        chunks_(data.rows),
        lengths_(lengths) {
    std::size_t positive_entries = 0;
    for (const ColumnSums& column : columns) {
      positive_entries += static_cast<std::size_t>(column.stats.PositiveCount);
    }
    if (SparseRows::Worthwhile(data.rows, data.columns, positive_entries)) {
      sparse_.emplace(data, pool);
    }
  }

  std::size_t stride() const { return stride_; }
  std::size_t chunks() const { return chunks_.count; }

  // Sums of the group's rows: weighted[c] = sum of x'_rc |u_r - c_p|^2 and
  // plain[c] = sum of |u_r - c_S|^2 over the rows where x_rc > 0.
  void Run(const ColumnGroup& group, std::vector<DoubleDouble>& weighted,
           std::vector<DoubleDouble>& plain) {
    const WeightingSlots slots(group, columns_, data_.rows);
    const std::size_t width = slots.size() * stride_;
    std::vector<char> selected(slots.size(), 1);
    std::vector<double> centres_a(width, 0.0);
    std::vector<double> centres_b(width, 0.0);
    SumRows(slots, selected, nullptr, nullptr, centres_a, centres_b);
    DivideSums(slots, selected, centres_a, centres_b);
    std::vector<DoubleDouble> sums;
    const std::vector<double> squares_a = SquaredLengths(centres_a);
    const std::vector<double> squares_b = SquaredLengths(centres_b);
    SumDistances(slots, selected, {centres_a.data(), nullptr, squares_a.data()},
                 {centres_b.data(), nullptr, squares_b.data()}, sums);
    for (std::size_t c = group.begin; c < group.end; ++c) {
      const std::size_t i = c - group.begin;
      if (!columns_[c].needs_rows) continue;
      weighted[i] = sums[slots.shares_at[i]];
      plain[i] = sums[slots.presence_at[i]];
    }

    // The centres' rounding errors e add W |e|^2 to a column's sums: nothing where the rows
    // spread widely, but most of the result where they lie within about sqrt(n) eps of one
    // another. Those columns' centres get a second part, from the rows' small deviations
    // from the first, and their distances are taken again.
    const double n = static_cast<double>(data_.rows);
    const double centre_error = (n + static_cast<double>(data_.columns)) * 0x1p-52;
    std::vector<char> again(group.size(), 0);
    std::fill(selected.begin(), selected.end(), 0);
    bool any = false;
    for (std::size_t c = group.begin; c < group.end; ++c) {
      const std::size_t i = c - group.begin;
      if (!columns_[c].needs_rows) continue;
      const double spread_weighted = weighted[i].hi / columns_[c].positive_total.hi;
      const double spread_plain =
          plain[i].hi / static_cast<double>(columns_[c].stats.PositiveCount);
      const double spread = std::min(spread_weighted, spread_plain);
      if (!(centre_error * centre_error > 0x1p-60 * spread)) continue;
      again[i] = 1;
      selected[slots.shares_at[i] / 2] = 1;
      selected[slots.presence_at[i] / 2] = 1;
      any = true;
    }
    if (!any) return;
    std::vector<double> low_a(width, 0.0);
    std::vector<double> low_b(width, 0.0);
    SumRows(slots, selected, centres_a.data(), centres_b.data(), low_a, low_b);
    DivideSums(slots, selected, low_a, low_b);
    SumDistances(slots, selected, {centres_a.data(), low_a.data()},
                 {centres_b.data(), low_b.data()}, sums);
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (!again[i]) continue;
      weighted[i] = sums[slots.shares_at[i]];
      plain[i] = sums[slots.presence_at[i]];
    }
  }

 private:
  // Pass 1: the sums of the selected slots' unit rows (or, given first centres, of the
  // rows' deviations from them), each chunk's sums in row order, the chunks added in order.
  void SumRows(const WeightingSlots& slots, const std::vector<char>& selected,
               const double* first_a, const double* first_b, std::vector<double>& sums_a,
               std::vector<double>& sums_b) {
    const std::size_t width = sums_a.size();
    const bool deviations = first_a != nullptr;
    // Each chunk's sums are added as soon as the chunks before it have been, in chunk order,
    // and their arrays go to a later chunk: a few pairs of arrays in all rather than a fresh
    // pair for every chunk (two megabytes each on a count table of 500 columns).
    std::vector<std::vector<double>> partial_a(chunks_.count);
    std::vector<std::vector<double>> partial_b(chunks_.count);
    std::vector<char> chunk_done(chunks_.count, 0);
    std::size_t chunks_added = 0;
    std::vector<std::vector<double>> spare;
    std::mutex mutex;
    pool_.ParallelFor(chunks_.count, [&](std::size_t chunk) {
      {
        const std::lock_guard lock(mutex);
        if (spare.size() >= 2) {
          partial_a[chunk].swap(spare.back());
          spare.pop_back();
          partial_b[chunk].swap(spare.back());
          spare.pop_back();
        }
      }
      partial_a[chunk].assign(width, 0.0);
      partial_b[chunk].assign(width, 0.0);
      ForEachRow(
          slots, selected, chunk, deviations,
          [&](const simd::CentroidRows& rows, const char*) {
            simd::Kernels().CentroidSums(rows, first_a, first_b, partial_a[chunk].data(),
                                         partial_b[chunk].data());
          },
          [&](const simd::ListedRows& listed, const char*) {
            simd::Kernels().ListedCentroidSums(listed, first_a, first_b, partial_a[chunk].data(),
                                               partial_b[chunk].data());
          });
      const std::lock_guard lock(mutex);
      chunk_done[chunk] = 1;
      for (; chunks_added < chunks_.count && chunk_done[chunks_added]; ++chunks_added) {
        std::vector<double>& a = partial_a[chunks_added];
        std::vector<double>& b = partial_b[chunks_added];
        for (std::size_t i = 0; i < width; ++i) {
          sums_a[i] = sums_a[i] + a[i];
          sums_b[i] = sums_b[i] + b[i];
        }
        spare.push_back(std::move(b));
        spare.push_back(std::move(a));
      }
    });
  }

  // Each centre's squared length (slot s's at s), summed in double-double and rounded once:
  // the kernels take the distances of rows of few entries by those entries against it.
  std::vector<double> SquaredLengths(const std::vector<double>& centres) const {
    std::vector<double> squares(centres.size() / stride_);
    pool_.ParallelFor(squares.size(), [&](std::size_t slot) {
      const double* c = centres.data() + slot * stride_;
      DoubleDouble sum{};
      for (std::size_t j = 0; j < stride_; ++j) sum = sum + TwoProduct(c[j], c[j]);
      squares[slot] = sum.hi;
    });
    return squares;
  }

  // Sums into centres: shares' sums over the column's positive total, presence sums over
  // its count of positive rows.
  void DivideSums(const WeightingSlots& slots, const std::vector<char>& selected,
                  std::vector<double>& sums_a, std::vector<double>& sums_b) const {
    for (std::size_t slot = 0; slot < slots.size(); ++slot) {
      if (!selected[slot]) continue;
      for (std::size_t side = 0; side < 2; ++side) {
        const Weighting& weighting = slots.at(2 * slot + side);
        double divisor = 1;
        switch (weighting.kind) {
          case Weighting::Kind::kShares:
            divisor = columns_[weighting.column].positive_total.hi;
            break;
          case Weighting::Kind::kPresence:
            divisor = static_cast<double>(columns_[weighting.column].stats.PositiveCount);
            break;
          case Weighting::Kind::kEveryRow:
            divisor = static_cast<double>(data_.rows);
            break;
          case Weighting::Kind::kNone:
            continue;
        }
        double* centre = (side == 0 ? sums_a : sums_b).data() + slot * stride_;
        for (std::size_t j = 0; j < stride_; ++j) centre[j] = centre[j] / divisor;
      }
    }
  }

  // Pass 2: each present row's squared distances to both centres of the selected slots,
  // summed in double-double (a shares weighting's times the row's weight), each chunk in
  // row order and the chunks in order; sums[slot * 2 + side].
  void SumDistances(const WeightingSlots& slots, const std::vector<char>& selected,
                    const simd::CentrePair& centres_a, const simd::CentrePair& centres_b,
                    std::vector<DoubleDouble>& sums) {
    // Each chunk's running sums (AccurateSum's, as hi and lo) by side and slot.
    struct SideSums {
      std::vector<double> hi;
      std::vector<double> lo;
    };
    std::vector<std::array<SideSums, 2>> partial(chunks_.count);
    std::vector<char> weighs(2 * slots.size());
    for (std::size_t place = 0; place < weighs.size(); ++place) {
      weighs[place] = slots.at(place).kind == Weighting::Kind::kShares ? 1 : 0;
    }
    pool_.ParallelFor(chunks_.count, [&](std::size_t chunk) {
      std::array<SideSums, 2>& side_sums = partial[chunk];
      for (SideSums& side : side_sums) {
        side.hi.assign(slots.size(), 0.0);
        side.lo.assign(slots.size(), 0.0);
      }
      std::vector<double> distances_a(kBlockRows * slots.size());
      std::vector<double> distances_b(kBlockRows * slots.size());
      std::vector<double> listed_a;
      std::vector<double> listed_b;
      const auto add_to = [&](SideSums& side, std::size_t slot, double x) {
        AddAccurately(side.hi[slot], side.lo[slot], x);
      };
      // A cell's distances into its slot's sums: a shares weighting's times the row's weight.
      const auto add = [&](std::size_t slot, const char* counts_here, double weight_a,
                           double weight_b, double distance_a, double distance_b) {
        if (counts_here[0]) {
          add_to(side_sums[0], slot, weighs[2 * slot] ? weight_a * distance_a : distance_a);
        }
        if (counts_here[1]) {
          add_to(side_sums[1], slot, weighs[2 * slot + 1] ? weight_b * distance_b : distance_b);
        }
      };
      ForEachRow(
          slots, selected, chunk, true,
          [&](const simd::CentroidRows& rows, const char* present) {
            simd::Kernels().CentroidDistances(rows, centres_a, centres_b, distances_a.data(),
                                              distances_b.data());
            if (rows.count == slots.size()) {
              // Every slot, in order: the cells' weights (0 where a row does not count, 1 for
              // a presence) times their distances, slots side by side. 1 * d is d, and a
              // sum plus 0 * d = +0 is the sum (it is never -0): the bits of the cell by
              // cell sums below.
              for (std::size_t side = 0; side < 2; ++side) {
                simd::Kernels().AddWeightedValues(
                    side == 0 ? rows.weights : rows.indicators,
                    side == 0 ? distances_a.data() : distances_b.data(), rows.rows, rows.count,
                    side_sums[side].hi.data(), side_sums[side].lo.data());
              }
              return;
            }
            for (std::size_t r = 0; r < rows.rows; ++r) {
              for (std::size_t k = 0; k < rows.count; ++k) {
                const std::size_t cell = r * rows.count + k;
                add(rows.columns[k], &present[2 * cell], rows.weights[cell], rows.indicators[cell],
                    distances_a[cell], distances_b[cell]);
              }
            }
          },
          [&](const simd::ListedRows& listed, const char* present) {
            const std::size_t cells = listed.offsets[listed.count];
            if (listed_a.size() < cells) {
              listed_a.resize(cells);
              listed_b.resize(cells);
            }
            simd::Kernels().ListedCentroidDistances(listed, centres_a, centres_b, listed_a.data(),
                                                    listed_b.data());
            for (std::size_t k = 0; k < listed.count; ++k) {
              for (std::size_t p = listed.offsets[k]; p < listed.offsets[k + 1]; ++p) {
                add(listed.columns[k], &present[2 * p], listed.weights[p], listed.indicators[p],
                    listed_a[p], listed_b[p]);
              }
            }
          });
    });
    sums.assign(2 * slots.size(), DoubleDouble{});
    for (std::size_t chunk = 0; chunk < chunks_.count; ++chunk) {
      for (std::size_t place = 0; place < sums.size(); ++place) {
        const SideSums& side = partial[chunk][place % 2];
        sums[place] = sums[place] + Normalized(side.hi[place / 2], side.lo[place / 2]);
      }
    }
  }

  // Calls visit(rows, present) or visit_listed(listed, present) for the rows of the chunk
  // that count in a side of a selected slot, each slot's rows in order: with their unit
  // vectors, the slots to take them against, each row's weight in both sides of each (0
  // where it does not count) and, in present, whether it counts there (two flags a cell). A
  // block of rows present in most of the same slots goes as one to visit (the kernels then
  // share each centre's loads between its rows); other rows gather, up to a batch, and go to
  // visit_listed, each slot with the list of its rows among them, so that a slot's centres
  // serve all of its rows of the batch while they are in the cache. The results are the
  // same bits either way.
  template <typename Visit, typename VisitListed>
  void ForEachRow(const WeightingSlots& slots, const std::vector<char>& selected, std::size_t chunk,
                  bool with_low_part, const Visit& visit, const VisitListed& visit_listed) {
    const std::size_t batch_rows = BatchRows();
    std::unique_ptr<RowBlock> leased = TakeBlock();
    RowBlock& block = *leased;
    const std::size_t count = slots.size();
    std::vector<std::uint32_t> shared_slots(count);
    std::vector<double> weights(kBlockRows * count);
    std::vector<double> indicators(kBlockRows * count);
    std::vector<char> present(2 * kBlockRows * count);
    std::vector<std::size_t> counts(kBlockRows);
    std::vector<char> in_union(count);
    const std::size_t r_begin = chunk * chunks_.rows_per_chunk;
    const std::size_t r_end = std::min(data_.rows, r_begin + chunks_.rows_per_chunk);
    simd::CentroidRows rows{block.UnitHi(), block.UnitLo(),   0, stride_, nullptr, 0,
                            weights.data(), indicators.data()};
    // Row x's weights in both sides of the slot, and where it counts.
    const auto weigh = [&](const double* x, std::size_t slot, double& weight_a, double& weight_b,
                           char* counts_here) {
      const std::size_t probe = slots.probe[slot];
      if (probe != WeightingSlots::kEveryRow) {  // a column's shares and presence
        const bool here = x[probe] > 0;
        weight_a = here ? x[probe] * columns_[probe].scaling : 0.0;
        weight_b = here ? 1.0 : 0.0;
        counts_here[0] = counts_here[1] = here ? 1 : 0;
        return;
      }
      // A slot of columns positive in every row: the row counts in each side there is.
      double* weight_of[2] = {&weight_a, &weight_b};
      for (std::size_t side = 0; side < 2; ++side) {
        const Weighting& weighting = slots.at(2 * slot + side);
        counts_here[side] = weighting.kind != Weighting::Kind::kNone ? 1 : 0;
        *weight_of[side] = weighting.kind == Weighting::Kind::kShares
                               ? x[weighting.column] * weighting.scaling
                           : weighting.kind == Weighting::Kind::kNone ? 0.0
                                                                      : 1.0;
      }
    };
    // Calls f(slot) for the selected slots in which row r (values x) counts, in order: those
    // of the columns where it is positive (most rows of sparse data hold few: found from the
    // row's entries rather than by a look at every column of the group, whose branches on
    // scattered values would mostly be mispredicted), then those of the columns positive in
    // every row.
    const auto for_each_slot_of = [&](std::size_t r, const double* x, const auto& f) {
      if (sparse_) {
        const std::uint32_t* entry_columns = sparse_->Columns(r);
        const std::size_t entries = sparse_->Count(r);
        for (std::size_t e = 0; e < entries; ++e) {
          const std::size_t c = entry_columns[e];
          if (c < slots.columns_taken.begin || c >= slots.columns_taken.end || !(x[c] > 0)) {
            continue;
          }
          const std::uint32_t slot = slots.own_slot[c - slots.columns_taken.begin];
          if (slot != WeightingSlots::kNoSlot && selected[slot]) f(slot);
        }
      } else {
        for (std::size_t slot = 0; slot < slots.own_pairs; ++slot) {
          if (x[slots.probe[slot]] > 0 && selected[slot]) f(slot);
        }
      }
      for (std::size_t slot = slots.own_pairs; slot < count; ++slot) {
        if (selected[slot]) f(slot);
      }
    };

    // The batch: each row's cells (slot, weights, flags) one after another, in row order.
    struct Cell {
      std::uint32_t row;
      std::uint32_t slot;
      double weight_a;
      double weight_b;
      char counts_here[2];
    };
    std::vector<Cell> batch;
    std::size_t batched = 0;
    std::vector<std::uint32_t> slot_cells(count, 0);
    std::vector<std::uint32_t> listed_slots;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> listed_rows;
    std::vector<double> listed_weights;
    std::vector<double> listed_indicators;
    std::vector<char> listed_present;
    const auto flush = [&] {
      if (batched == 0) return;
      // Each slot's cells in row order: a counting sort of the batch by slot.
      listed_slots.clear();
      for (const Cell& cell : batch) {
        if (slot_cells[cell.slot]++ == 0) listed_slots.push_back(cell.slot);
      }
      std::sort(listed_slots.begin(), listed_slots.end());
      offsets.assign(listed_slots.size() + 1, 0);
      for (std::size_t k = 0; k < listed_slots.size(); ++k) {
        offsets[k + 1] = offsets[k] + slot_cells[listed_slots[k]];
        slot_cells[listed_slots[k]] = offsets[k];  // now where the slot's next cell goes
      }
      listed_rows.resize(batch.size());
      listed_weights.resize(batch.size());
      listed_indicators.resize(batch.size());
      listed_present.resize(2 * batch.size());
      for (const Cell& cell : batch) {
        const std::uint32_t p = slot_cells[cell.slot]++;
        listed_rows[p] = cell.row;
        listed_weights[p] = cell.weight_a;
        listed_indicators[p] = cell.weight_b;
        listed_present[2 * p] = cell.counts_here[0];
        listed_present[2 * p + 1] = cell.counts_here[1];
      }
      for (const std::uint32_t slot : listed_slots) slot_cells[slot] = 0;
      const simd::ListedRows listed{block.UnitHi(),
                                    block.UnitLo(),
                                    stride_,
                                    batched,
                                    listed_slots.data(),
                                    listed_slots.size(),
                                    offsets.data(),
                                    listed_rows.data(),
                                    listed_weights.data(),
                                    listed_indicators.data(),
                                    block.SlotEntryColumns(),
                                    block.SlotEntryCounts()};
      visit_listed(listed, listed_present.data());
      batch.clear();
      batched = 0;
    };

    for (std::size_t b = r_begin; b < r_end; b += kBlockRows) {
      const std::size_t gathered = block.Gather(b, std::min(r_end, b + kBlockRows));
      std::size_t active_rows = 0;
      std::size_t cells = 0;
      std::fill(in_union.begin(), in_union.end(), 0);
      for (std::size_t i = 0; i < gathered; ++i) {
        counts[i] = 0;
        if (block.IsZero(i)) continue;  // present in no column
        const double* x = block.Values(i);
        for_each_slot_of(b + i, x, [&](std::size_t slot) {
          ++counts[i];
          in_union[slot] = 1;
        });
        if (counts[i] > 0) ++active_rows;
        cells += counts[i];
      }
      if (active_rows == 0) continue;
      std::size_t union_size = 0;
      for (std::size_t k = 0; k < count; ++k) {
        if (in_union[k]) shared_slots[union_size++] = static_cast<std::uint32_t>(k);
      }
      if (active_rows > 1 && 4 * cells >= 3 * active_rows * union_size) {
        flush();  // the rows before these go first, and their unit rows make room
        std::size_t row_slot = 0;
        for (std::size_t i = 0; i < gathered; ++i) {
          if (counts[i] == 0) continue;
          block.Unit(i, row_slot, with_low_part);
          const double* x = block.Values(i);
          for (std::size_t k = 0; k < union_size; ++k) {
            const std::size_t cell = row_slot * union_size + k;
            weigh(x, shared_slots[k], weights[cell], indicators[cell], &present[2 * cell]);
          }
          ++row_slot;
        }
        rows.rows = row_slot;
        rows.columns = shared_slots.data();
        rows.count = union_size;
        visit(rows, present.data());
        continue;
      }
      for (std::size_t i = 0; i < gathered; ++i) {
        if (counts[i] == 0) continue;
        if (batched == batch_rows || batch.size() + counts[i] > kMostListedCells) flush();
        block.Unit(i, batched, with_low_part);
        const double* x = block.Values(i);
        for_each_slot_of(b + i, x, [&](std::size_t slot) {
          Cell cell{
              static_cast<std::uint32_t>(batched), static_cast<std::uint32_t>(slot), 0, 0, {0, 0}};
          weigh(x, slot, cell.weight_a, cell.weight_b, cell.counts_here);
          batch.push_back(cell);
        });
        ++batched;
      }
    }
    flush();
    ReturnBlock(std::move(leased));
  }

  // The most rows a listed batch gathers: their unit rows within kListedBytes.
  std::size_t BatchRows() const {
    return std::clamp<std::size_t>(kListedBytes / (2 * stride_ * sizeof(double)), kBlockRows,
                                   kMostListedRows);
  }

  // Row blocks are kept from chunk to chunk and pass to pass for the next to use: each holds
  // up to a megabyte of unit rows, and one made afresh for every chunk faulted its pages in
  // anew (most of a count table's page faults, and a fifth of its CPU, on a machine whose
  // fresh pages are slow). A block carries nothing over that its next rows read: gathering
  // and making unit rows overwrite, or clear first, whatever a row reads, and its padding
  // stays zero.
  std::unique_ptr<RowBlock> TakeBlock() {
    {
      const std::lock_guard lock(spare_blocks_mutex_);
      if (!spare_blocks_.empty()) {
        std::unique_ptr<RowBlock> block = std::move(spare_blocks_.back());
        spare_blocks_.pop_back();
        return block;
      }
    }
    return std::make_unique<RowBlock>(data_, lengths_, stride_, BatchRows(),
                                      sparse_ ? &*sparse_ : nullptr);
  }
  void ReturnBlock(std::unique_ptr<RowBlock> block) {
    const std::lock_guard lock(spare_blocks_mutex_);
    spare_blocks_.push_back(std::move(block));
  }

  const DataMatrix& data_;
  const std::vector<ColumnSums>& columns_;
  WorkerPool& pool_;
  std::size_t stride_;
  RowChunks chunks_;
  const RowLengths& lengths_;
  std::optional<SparseRows> sparse_;  // for sparse data
  std::mutex spare_blocks_mutex_;
  std::vector<std::unique_ptr<RowBlock>> spare_blocks_;  // see TakeBlock
};

// The six pair results of column c from its sums, with the pairwise engine's failures in
// its order (FinishPairwiseDiversity).
void FinishPairs(const ColumnSums& column, DoubleDouble weighted, DoubleDouble plain, std::size_t n,
                 std::size_t c, ColumnStatistics& stats, OnUndefined policy) {
  using namespace statistic;
  StatisticChecks checks(c, policy, stats);
  if (!checks.AnyDefined(kPairwise)) return;  // the column has no shares
  const std::int64_t m = stats.PositiveCount;
  DoubleDouble rao{};
  if (m >= 2) rao = column.positive_total * weighted / (column.total * column.total);
  const bool rao_defined =
      checks.RequireFinite(rao.hi, "Rao's quadratic entropy", kRaoQ | kRaoEquivalentNumber);
  stats.RaoQ = rao.hi;
  constexpr std::uint16_t kOverPairs =
      kCompositeDiversity | kMeanPairDistance | kCompositeDiversityScaled;
  if (m >= 2 ||
      checks.Fail(ErrorKind::kDivisionByZero,
                  "fewer than two rows hold a positive share, so the mean over pairs of rows "
                  "divides by 0 pairs",
                  kOverPairs)) {
    const DoubleDouble distance = plain / Dd(static_cast<double>(m - 1));
    if (checks.AnyDefined(kCompositeDiversity)) {
      const DoubleDouble scaled = column.evenness * distance * Dd(static_cast<double>(m));
      const DoubleDouble composite = scaled / Dd(static_cast<double>(n));
      if (checks.RequireFinite(composite.hi, "the composite index",
                               kCompositeDiversity | kCompositeDiversityScaled)) {
        stats.CompositeDiversity = composite.hi;
        checks.RequireFinite(scaled.hi, "the scaled composite index", kCompositeDiversityScaled);
        stats.CompositeDiversityScaled = scaled.hi;
      }
    }
    stats.MeanPairDistance = distance.hi;
  }
  if (!rao_defined) return;
  const DoubleDouble complement = Dd(1) - rao;
  if (complement.hi == 0) {
    checks.Fail(ErrorKind::kDivisionByZero,
                "Rao's quadratic entropy is exactly 1, so its equivalent number 1 / (1 - Q) "
                "divides by zero",
                kRaoEquivalentNumber);
    return;
  }
  const DoubleDouble equivalent_number = Dd(1) / complement;
  checks.RequireFinite(equivalent_number.hi, "the equivalent number of Rao's quadratic entropy",
                       kRaoEquivalentNumber);
  stats.RaoEquivalentNumber = equivalent_number.hi;
}

// The columns [0, first_failing) by the column route: the centre sums of groups of columns
// over chunks of rows.
void ColumnsByColumnRoute(const DataMatrix& data, const std::vector<ColumnSums>& sums,
                          std::size_t first_failing, const RowLengths& lengths, WorkerPool& pool,
                          const ColumnSink& sink, const AnalysisOptions& options) {
  RowPasses passes(data, sums, lengths, pool);
  // Groups of columns whose chunks' partial centres stay within the options' centre bytes.
  const std::size_t per_column = passes.chunks() * passes.stride() * 2 * sizeof(double);
  const std::size_t group_width = std::max<std::size_t>(1, options.centre_bytes / per_column);
  const std::size_t groups = std::max<std::size_t>(1, CeilDiv(first_failing, group_width));
  std::vector<DoubleDouble> weighted;
  std::vector<DoubleDouble> plain;
  for (std::size_t g = 0; g < groups; ++g) {
    const ColumnGroup group{g * group_width, std::min(first_failing, (g + 1) * group_width)};
    bool any = false;
    for (std::size_t c = group.begin; c < group.end; ++c) any = any || sums[c].needs_rows;
    weighted.assign(group.size(), DoubleDouble{});
    plain.assign(group.size(), DoubleDouble{});
    if (any) passes.Run(group, weighted, plain);
    for (std::size_t c = group.begin; c < group.end; ++c) {
      ColumnStatistics stats = sums[c].stats;
      FinishPairs(sums[c], weighted[c - group.begin], plain[c - group.begin], data.rows, c, stats,
                  options.on_undefined);
      sink(c, stats);
    }
    if (options.progress) {
      options.progress(g + 1, groups, static_cast<double>(g + 1) / static_cast<double>(groups));
    }
  }
}

}  // namespace

ClosedFormRoute Route(std::size_t rows, std::size_t columns) {
  return columns >= rows ? ClosedFormRoute::kRows : ClosedFormRoute::kColumns;
}

const char* RouteName(ClosedFormRoute route) {
  return route == ClosedFormRoute::kRows ? "by rows" : "by columns";
}

void AnalyseColumns(const DataMatrix& data, const ColumnSink& sink,
                    const AnalysisOptions& options) {
  std::optional<WorkerPool> own_pool;
  WorkerPool& pool = options.pool != nullptr ? *options.pool : own_pool.emplace(options.threads);
  const std::size_t columns = data.columns;
  const bool by_rows = Route(data.rows, data.columns) == ClosedFormRoute::kRows;
  // The column stages of all columns at once by columns (they are fewer than the rows, so
  // their state is small beside the matrix); a batch at a time by rows, where a short, wide
  // table would otherwise hold a few hundred bytes for each of millions of columns.
  const std::size_t batch = by_rows ? kRowRouteBatch : std::max<std::size_t>(columns, 1);
  const RowLengths lengths = ComputeRowLengths(data, pool);
  std::optional<RowRoute> row_route;
  if (by_rows) row_route.emplace(data, lengths, pool, options.centre_bytes);

  std::vector<ColumnSums> sums;
  std::vector<std::exception_ptr> errors;
  // Each running column holds three copies of itself (its scaled values and the sort's two
  // buffers of keys), in rooms lent from column to column (see LentRooms). By rows the
  // columns are short and their batches may be many (2441 for 2 x 10,000,000), so one set of
  // rooms, within a quarter of the budget, serves every batch rather than each batch taking
  // its own and handing the heap's free pages back after it.
  std::optional<LentRooms<ColumnRoom>> rooms;
  for (std::size_t first = 0; first < columns; first += batch) {
    const std::size_t count = std::min(batch, columns - first);
    // Each column alone; under kStop the first failing column ends the analysis there.
    sums.assign(count, ColumnSums{});
    errors.assign(count, nullptr);
    if (!rooms) {
      rooms.emplace(std::min<std::size_t>(count, pool.threads()), 3 * sizeof(double) * data.rows,
                    by_rows ? kColumnRoomBytes / 4 : kColumnRoomBytes, [&](ColumnRoom& room) {
                      room.scaled.reserve(data.rows);
                      room.sort.Reserve(data.rows);
                    });
    }
    // Short columns go a few to a task, so that a task's room and its place in the pool
    // serve more than a microsecond of work: a column of two rows to a task, fifteen threads
    // spent most of their time waiting on each other's locks.
    const std::size_t per_task =
        std::clamp<std::size_t>(std::min(kValuesPerColumnTask / std::max<std::size_t>(data.rows, 1),
                                         count / (4 * std::size_t{pool.threads()})),
                                1, count);
    pool.ParallelFor(CeilDiv(count, per_task), [&](std::size_t task) {
      LentRooms<ColumnRoom>::Lease lease(*rooms);
      for (std::size_t i = task * per_task; i < std::min(count, (task + 1) * per_task); ++i) {
        try {
          sums[i] = ComputeColumnSums(data.column(first + i), first + i, options.on_undefined,
                                      lease.room());
        } catch (...) {
          errors[i] = std::current_exception();
        }
      }
    });
    if (!by_rows) {
      rooms.reset();
    } else if (first == 0) {
      ReleaseFreedMemory();  // what reading left freed, before the distances are built
    }
    std::size_t first_failing = count;
    for (std::size_t i = 0; i < count; ++i) {
      if (errors[i]) {
        first_failing = i;
        break;
      }
    }
    if (!by_rows) {
      ColumnsByColumnRoute(data, sums, first_failing, lengths, pool, sink, options);
    } else {
      std::vector<DoubleDouble> weighted;
      std::vector<DoubleDouble> plain;
      row_route->Sums(first, std::span<const ColumnSums>(sums).first(first_failing), weighted,
                      plain);
      for (std::size_t i = 0; i < first_failing; ++i) {
        ColumnStatistics stats = sums[i].stats;
        FinishPairs(sums[i], weighted[i], plain[i], data.rows, first + i, stats,
                    options.on_undefined);
        sink(first + i, stats);
      }
      if (options.progress) {
        const double done = static_cast<double>(first + count) / static_cast<double>(columns);
        options.progress(first + count, columns, done);
      }
    }
    if (first_failing < count) std::rethrow_exception(errors[first_failing]);
  }
  if (columns == 0 && options.progress) options.progress(1, 1, 1.0);
}

}  // namespace coldiv::closed_form
