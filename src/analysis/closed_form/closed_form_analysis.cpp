#include "analysis/closed_form/closed_form_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "analysis/closed_form/closed_form_columns.h"
#include "analysis/closed_form/double_double.h"
#include "analysis/closed_form/row_route.h"
#include "analysis/closed_form/unit_rows.h"
#include "analysis/kernels/kernels.h"
#include "common/worker_pool.h"

namespace coldiv::closed_form {
namespace {

// Chunks: at most this many, of at least kMinChunkRows rows, fixed by n alone.
constexpr std::size_t kMaxChunks = 16;
// Columns whose stages the row route holds at a time.
constexpr std::size_t kRowRouteBatch = 4096;
constexpr std::size_t kMinChunkRows = 512;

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

class RowPasses {
 public:
  RowPasses(const DataMatrix& data, const std::vector<ColumnSums>& columns,
            const RowLengths& lengths, WorkerPool& pool)
      : data_(data),
        columns_(columns),
        pool_(pool),
        stride_(UnitStride(data.columns)),
        chunks_(data.rows),
        lengths_(lengths) {}

  std::size_t stride() const { return stride_; }
  std::size_t chunks() const { return chunks_.count; }

  // Sums of the group's rows: weighted[c] = sum of x'_rc |u_r - c_p|^2 and
  // plain[c] = sum of |u_r - c_S|^2 over the rows where x_rc > 0.
  void Run(const ColumnGroup& group, std::vector<DoubleDouble>& weighted,
           std::vector<DoubleDouble>& plain) {
    const std::size_t width = group.size() * stride_;
    std::vector<char> selected(group.size());
    for (std::size_t c = group.begin; c < group.end; ++c) {
      selected[c - group.begin] = columns_[c].needs_rows ? 1 : 0;
    }
    std::vector<double> weighted_centres(width, 0.0);
    std::vector<double> plain_centres(width, 0.0);
    SumRows(group, selected, nullptr, nullptr, weighted_centres, plain_centres);
    DivideSums(group, selected, weighted_centres, plain_centres);
    SumDistances(group, selected, {weighted_centres.data(), nullptr},
                 {plain_centres.data(), nullptr}, weighted, plain);

    // The centres' rounding errors e add W |e|^2 to a column's sums: nothing where the rows
    // spread widely, but most of the result where they lie within about sqrt(n) eps of one
    // another. Those columns' centres get a second part, from the rows' small deviations
    // from the first, and their distances are taken again.
    const double n = static_cast<double>(data_.rows);
    const double centre_error = (n + static_cast<double>(data_.columns)) * 0x1p-52;
    bool any = false;
    for (std::size_t c = group.begin; c < group.end; ++c) {
      const std::size_t i = c - group.begin;
      if (!selected[i]) continue;
      const double spread_weighted = weighted[i].hi / columns_[c].positive_total.hi;
      const double spread_plain =
          plain[i].hi / static_cast<double>(columns_[c].stats.PositiveCount);
      const double spread = std::min(spread_weighted, spread_plain);
      selected[i] = centre_error * centre_error > 0x1p-60 * spread ? 1 : 0;
      any = any || selected[i];
    }
    if (!any) return;
    std::vector<double> weighted_low(width, 0.0);
    std::vector<double> plain_low(width, 0.0);
    SumRows(group, selected, weighted_centres.data(), plain_centres.data(), weighted_low,
            plain_low);
    DivideSums(group, selected, weighted_low, plain_low);
    std::vector<DoubleDouble> weighted_again;
    std::vector<DoubleDouble> plain_again;
    SumDistances(group, selected, {weighted_centres.data(), weighted_low.data()},
                 {plain_centres.data(), plain_low.data()}, weighted_again, plain_again);
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (!selected[i]) continue;
      weighted[i] = weighted_again[i];
      plain[i] = plain_again[i];
    }
  }

 private:
  // Pass 1: the sums of the selected columns' unit rows (or, given first centres, of the
  // rows' deviations from them), each chunk's sums in row order, the chunks added in order.
  void SumRows(const ColumnGroup& group, const std::vector<char>& selected,
               const double* weighted_first, const double* plain_first,
               std::vector<double>& weighted_sums, std::vector<double>& plain_sums) {
    const std::size_t width = weighted_sums.size();
    const bool deviations = weighted_first != nullptr;
    std::vector<std::vector<double>> partial_weighted(chunks_.count);
    std::vector<std::vector<double>> partial_plain(chunks_.count);
    pool_.ParallelFor(chunks_.count, [&](std::size_t chunk) {
      partial_weighted[chunk].assign(width, 0.0);
      partial_plain[chunk].assign(width, 0.0);
      ForEachRow(group, selected, chunk, deviations, [&](const simd::CentroidRows& rows) {
        simd::Kernels().CentroidSums(rows, weighted_first, plain_first,
                                     partial_weighted[chunk].data(), partial_plain[chunk].data());
      });
    });
    for (std::size_t chunk = 0; chunk < chunks_.count; ++chunk) {
      for (std::size_t i = 0; i < width; ++i) {
        weighted_sums[i] = weighted_sums[i] + partial_weighted[chunk][i];
        plain_sums[i] = plain_sums[i] + partial_plain[chunk][i];
      }
      std::vector<double>().swap(partial_weighted[chunk]);
      std::vector<double>().swap(partial_plain[chunk]);
    }
  }

  // Sums into centres: the weighted ones over the column's positive total, the plain ones
  // over its count of positive rows.
  void DivideSums(const ColumnGroup& group, const std::vector<char>& selected,
                  std::vector<double>& weighted_sums, std::vector<double>& plain_sums) const {
    for (std::size_t c = group.begin; c < group.end; ++c) {
      if (!selected[c - group.begin]) continue;
      const double weight_total = columns_[c].positive_total.hi;
      const auto count = static_cast<double>(columns_[c].stats.PositiveCount);
      double* weighted = weighted_sums.data() + (c - group.begin) * stride_;
      double* plain = plain_sums.data() + (c - group.begin) * stride_;
      for (std::size_t j = 0; j < stride_; ++j) {
        weighted[j] = weighted[j] / weight_total;
        plain[j] = plain[j] / count;
      }
    }
  }

  // Pass 2: each present row's squared distances to both centres of the selected columns,
  // summed in double-double, each chunk in row order and the chunks in order.
  void SumDistances(const ColumnGroup& group, const std::vector<char>& selected,
                    const simd::CentrePair& weighted_centres, const simd::CentrePair& plain_centres,
                    std::vector<DoubleDouble>& weighted, std::vector<DoubleDouble>& plain) {
    std::vector<std::vector<AccurateSum>> partial(chunks_.count);
    pool_.ParallelFor(chunks_.count, [&](std::size_t chunk) {
      std::vector<AccurateSum> sums(2 * group.size());
      std::vector<double> weighted_distances(kBlockRows * group.size());
      std::vector<double> plain_distances(kBlockRows * group.size());
      ForEachRow(group, selected, chunk, true, [&](const simd::CentroidRows& rows) {
        simd::Kernels().CentroidDistances(rows, weighted_centres, plain_centres,
                                          weighted_distances.data(), plain_distances.data());
        for (std::size_t r = 0; r < rows.rows; ++r) {
          for (std::size_t k = 0; k < rows.count; ++k) {
            const std::size_t cell = r * rows.count + k;
            if (rows.indicators[cell] == 0) continue;
            sums[2 * rows.columns[k]].Add(rows.weights[cell] * weighted_distances[cell]);
            sums[2 * rows.columns[k] + 1].Add(plain_distances[cell]);
          }
        }
      });
      partial[chunk] = std::move(sums);
    });
    weighted.assign(group.size(), DoubleDouble{});
    plain.assign(group.size(), DoubleDouble{});
    for (std::size_t chunk = 0; chunk < chunks_.count; ++chunk) {
      for (std::size_t i = 0; i < group.size(); ++i) {
        weighted[i] = weighted[i] + partial[chunk][2 * i].Total();
        plain[i] = plain[i] + partial[chunk][2 * i + 1].Total();
      }
    }
  }

  // Calls visit(rows) for the rows of the chunk, in order, that hold a positive value in a
  // selected column of the group: with their unit vectors, the columns to take them against
  // (relative to the group), and each row's weight (its value scaled as the column's sums
  // are) and presence there. A block of rows present in most of the same columns goes as
  // one (the kernels then share each centre's loads between its rows), other rows one by
  // one against their own columns; the results are the same bits either way.
  template <typename Visit>
  void ForEachRow(const ColumnGroup& group, const std::vector<char>& selected, std::size_t chunk,
                  bool with_low_part, const Visit& visit) {
    RowBlock block(data_, lengths_, stride_);
    std::vector<std::uint32_t> own_columns(group.size());
    std::vector<std::uint32_t> shared_columns(group.size());
    std::vector<double> weights(kBlockRows * group.size());
    std::vector<double> indicators(kBlockRows * group.size());
    std::vector<std::size_t> counts(kBlockRows);
    std::vector<char> in_union(group.size());
    const std::size_t r_begin = chunk * chunks_.rows_per_chunk;
    const std::size_t r_end = std::min(data_.rows, r_begin + chunks_.rows_per_chunk);
    simd::CentroidRows rows{block.UnitHi(), block.UnitLo(),   0, stride_, nullptr, 0,
                            weights.data(), indicators.data()};
    for (std::size_t b = r_begin; b < r_end; b += kBlockRows) {
      const std::size_t gathered = block.Gather(b, std::min(r_end, b + kBlockRows));
      std::size_t active_rows = 0;
      std::size_t cells = 0;
      std::fill(in_union.begin(), in_union.end(), 0);
      for (std::size_t i = 0; i < gathered; ++i) {
        counts[i] = 0;
        if (block.IsZero(i)) continue;  // present in no column
        const double* x = block.Values(i);
        for (std::size_t c = group.begin; c < group.end; ++c) {
          if (x[c] > 0 && selected[c - group.begin]) {
            ++counts[i];
            in_union[c - group.begin] = 1;
          }
        }
        if (counts[i] > 0) ++active_rows;
        cells += counts[i];
      }
      if (active_rows == 0) continue;
      std::size_t union_size = 0;
      for (std::size_t k = 0; k < group.size(); ++k) {
        if (in_union[k]) shared_columns[union_size++] = static_cast<std::uint32_t>(k);
      }
      if (active_rows > 1 && 4 * cells >= 3 * active_rows * union_size) {
        std::size_t slot = 0;
        for (std::size_t i = 0; i < gathered; ++i) {
          if (counts[i] == 0) continue;
          block.Unit(i, slot, with_low_part);
          const double* x = block.Values(i);
          for (std::size_t k = 0; k < union_size; ++k) {
            const std::size_t c = group.begin + shared_columns[k];
            const bool present = x[c] > 0;
            weights[slot * union_size + k] = present ? x[c] * columns_[c].scaling : 0.0;
            indicators[slot * union_size + k] = present ? 1.0 : 0.0;
          }
          ++slot;
        }
        rows.rows = slot;
        rows.columns = shared_columns.data();
        rows.count = union_size;
        visit(rows);
        continue;
      }
      for (std::size_t i = 0; i < gathered; ++i) {
        if (counts[i] == 0) continue;
        block.Unit(i, 0, with_low_part);
        const double* x = block.Values(i);
        std::size_t count = 0;
        for (std::size_t c = group.begin; c < group.end; ++c) {
          if (x[c] > 0 && selected[c - group.begin]) {
            own_columns[count] = static_cast<std::uint32_t>(c - group.begin);
            weights[count] = x[c] * columns_[c].scaling;
            indicators[count] = 1.0;
            ++count;
          }
        }
        rows.rows = 1;
        rows.columns = own_columns.data();
        rows.count = count;
        visit(rows);
      }
    }
  }

  const DataMatrix& data_;
  const std::vector<ColumnSums>& columns_;
  WorkerPool& pool_;
  std::size_t stride_;
  RowChunks chunks_;
  const RowLengths& lengths_;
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
  for (std::size_t first = 0; first < columns; first += batch) {
    const std::size_t count = std::min(batch, columns - first);
    // Each column alone; under kStop the first failing column ends the analysis there.
    sums.assign(count, ColumnSums{});
    errors.assign(count, nullptr);
    pool.ParallelFor(count, [&](std::size_t i) {
      try {
        sums[i] = ComputeColumnSums(data.column(first + i), first + i, options.on_undefined);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    });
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
