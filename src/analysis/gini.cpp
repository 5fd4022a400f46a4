#include "analysis/gini.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "analysis/statistic_checks.h"

namespace coldiv {

namespace {

// The weight 2k - n - 1 of the k-th smallest of n values (k from 1): exact, |weight| < 2^53.
double GiniWeight(std::size_t k, std::size_t n) {
  return static_cast<double>(2 * static_cast<std::int64_t>(k) - static_cast<std::int64_t>(n) - 1);
}

}  // namespace

double GiniWeightedSum(std::span<const double> sorted) {
  double sum = 0.0;
  for (std::size_t k = 1; k <= sorted.size(); ++k) {
    sum = sum + GiniWeight(k, sorted.size()) * sorted[k - 1];
  }
  return sum;
}

void FinishGini(double weighted_sum, double total, std::size_t n, std::size_t c,
                ColumnStatistics& stats, OnUndefined on_undefined) {
  using namespace statistic;
  StatisticChecks checks(c, on_undefined, stats);
  if (!checks.AnyDefined(kGini)) return;  // the column's total was not positive
  const auto count = static_cast<double>(n);
  if (!checks.RequireFinite(weighted_sum, "the Gini weighted sum", kFromGini)) return;
  double denominator = total * count;
  if (!checks.RequireFinite(denominator, "the Gini denominator", kFromGini)) return;
  double gini = weighted_sum / denominator;
  if (!checks.RequireFinite(gini, "the Gini coefficient", kFromGini)) return;
  stats.Gini = gini;
  if (n == 1) {
    checks.Fail(ErrorKind::kDivisionByZero,
                "the data file has a single row, so the corrected Gini coefficient divides "
                "by n - 1 = 0",
                kGiniCorrected);
    return;
  }
  double scaled = gini * count;
  if (!checks.RequireFinite(scaled, "the corrected Gini coefficient", kGiniCorrected)) return;
  stats.GiniCorrected = scaled / (count - 1);
}

void ComputeGini(const DataMatrix& data, std::size_t c, ColumnStatistics& stats,
                 OnUndefined on_undefined) {
  const std::size_t n = data.rows;
  std::vector<double> a(n);
  double total = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    a[r] = data.at(c, r);
    total = total + a[r];
  }

  // Exchange sort that remembers where it was: after sinking a value it walks back down,
  // then jumps forward to the first position not yet visited.
  if (n > 1) {
    const std::size_t lo = 1;
    const std::size_t hi = n - 1;
    std::size_t k = lo;
    std::size_t next = k + 1;
    while (k <= hi) {
      if (a[k] < a[k - 1]) {
        std::swap(a[k], a[k - 1]);
        if (k > lo) --k;
      } else {
        k = next;
        ++next;
      }
    }
  }

  FinishGini(GiniWeightedSum(a), total, n, c, stats, on_undefined);
}

}  // namespace coldiv

namespace coldiv {

// Must match ComputeGini operation for operation but for the sort, whose order of equal
// values cannot change S, and for the zeros, which are left out of it: in sorted order they
// stand between the negative and the positive values, and each adds weight * 0 = +0 or -0
// to S, which changes nothing (S starts at +0, and a sum of round-to-nearest additions is
// never -0 unless both terms are). Sparse columns thus sort only their non-zero values.
void SortNonZeroValues(std::span<double> values) {
  SortRoom room;
  SortNonZeroValues(values, room);
}

void SortNonZeroValues(std::span<double> values, SortRoom& room) {
  constexpr std::size_t kSmall = 256;
  if (values.size() < kSmall) {
    std::sort(values.begin(), values.end());
    return;
  }
  constexpr int kBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  constexpr int kMaxPasses = (64 + kBits - 1) / kBits;
  const std::size_t n = values.size();
  std::vector<std::uint64_t>& keys = room.keys;
  keys.resize(n);
  std::uint64_t lowest = ~std::uint64_t{0};
  std::uint64_t highest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, &values[i], sizeof bits);
    const std::uint64_t key = (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
    keys[i] = key;
    lowest = std::min(lowest, key);
    highest = std::max(highest, key);
  }
  if (lowest == highest) return;  // all equal

  // Only the bits in which the keys differ count: those of key - lowest. Where they are
  // more than a few passes' worth, the passes take just their leading bits, at least 16
  // values of them for every key, so that few keys share them, and the short runs of keys
  // that do are sorted afterwards. A column of up to 262,144 values then takes two passes,
  // not six (100 columns of 100,000 rows: 85 against 146 ms). The runs are sorted by
  // comparison, so however the values cluster the sort stays O(n log n).
  const int spread_bits = 64 - __builtin_clzll(highest - lowest);
  int passes = (spread_bits + kBits - 1) / kBits;
  int enough_passes = 1;
  while (enough_passes < kMaxPasses && (std::size_t{1} << (kBits * enough_passes)) < 16 * n) {
    ++enough_passes;
  }
  const bool by_leading_bits = passes > enough_passes;
  if (by_leading_bits) passes = enough_passes;
  const int dropped_bits = by_leading_bits ? spread_bits - kBits * passes : 0;
  const auto sort_key = [&](std::uint64_t key) { return (key - lowest) >> dropped_bits; };

  // Every pass's counts in one read, rather than a read per pass.
  std::vector<std::size_t> counts(static_cast<std::size_t>(passes) * kBuckets, 0);
  if (passes == 2) {  // the common case, unrolled
    for (const std::uint64_t key : keys) {
      const std::uint64_t bits = sort_key(key);
      ++counts[bits & (kBuckets - 1)];
      ++counts[kBuckets + ((bits >> kBits) & (kBuckets - 1))];
    }
  } else {
    for (const std::uint64_t key : keys) {
      const std::uint64_t bits = sort_key(key);
      for (int pass = 0; pass < passes; ++pass) {
        ++counts[static_cast<std::size_t>(pass) * kBuckets +
                 ((bits >> (pass * kBits)) & (kBuckets - 1))];
      }
    }
  }
  std::vector<std::uint64_t>& scratch = room.spare_keys;
  scratch.resize(n);
  for (int pass = 0; pass < passes; ++pass) {
    const int shift = pass * kBits;
    std::size_t* pass_counts = counts.data() + static_cast<std::size_t>(pass) * kBuckets;
    if (pass_counts[(sort_key(keys[0]) >> shift) & (kBuckets - 1)] == n) continue;  // one digit
    std::size_t position = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::size_t here = pass_counts[b];
      pass_counts[b] = position;
      position += here;
    }
    for (const std::uint64_t key : keys) {
      scratch[pass_counts[(sort_key(key) >> shift) & (kBuckets - 1)]++] = key;
    }
    keys.swap(scratch);
  }
  // Back to values, the runs of keys that share the leading bits (still in their first
  // order) sorted first.
  const auto to_values = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t bits =
          (keys[i] >> 63) != 0 ? keys[i] & ~(std::uint64_t{1} << 63) : ~keys[i];
      std::memcpy(&values[i], &bits, sizeof bits);
    }
  };
  if (!by_leading_bits) {
    to_values(0, n);
    return;
  }
  // Most such runs are in order already (or of one key), so the keys are walked once, and
  // only a run with a key smaller than the one before it (an inversion can only lie within
  // a run) is sorted, rather than every run's bounds found first: with the counts unrolled
  // for two passes, 0.85-0.9x the time on columns of 8000 and 100,000 values.
  for (std::size_t i = 1; i < n; ++i) {
    if (keys[i - 1] <= keys[i]) continue;
    const std::uint64_t leading = sort_key(keys[i]);
    std::size_t begin = i - 1;
    while (begin > 0 && sort_key(keys[begin - 1]) == leading) --begin;
    std::size_t end = i + 1;
    while (end < n && sort_key(keys[end]) == leading) ++end;
    std::uint64_t* run = keys.data() + begin;
    if (end - begin <= 8) {
      for (std::size_t k = 1; k < end - begin; ++k) {
        const std::uint64_t key = run[k];
        std::size_t j = k;
        for (; j > 0 && run[j - 1] > key; --j) run[j] = run[j - 1];
        run[j] = key;
      }
    } else {
      std::sort(run, keys.data() + end);
    }
    i = end - 1;
  }
  to_values(0, n);
}

void ComputeGiniSorted(const DataMatrix& data, std::size_t c, ColumnStatistics& stats,
                       OnUndefined on_undefined) {
  GiniRoom room;
  ComputeGiniSorted(data, c, stats, on_undefined, room);
}

void ComputeGiniSorted(const DataMatrix& data, std::size_t c, ColumnStatistics& stats,
                       OnUndefined on_undefined, GiniRoom& room) {
  std::span<const double> column = data.column(c);
  double total = 0.0;
  std::vector<double>& a = room.values;
  a.clear();
  a.reserve(column.size());
  for (double value : column) {
    total = total + value;
    if (value != 0) a.push_back(value);
  }
  SortNonZeroValues(a, room.sort);
  const std::size_t negatives =
      static_cast<std::size_t>(std::lower_bound(a.begin(), a.end(), 0.0) - a.begin());
  const std::size_t zeros = column.size() - a.size();
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The value's place k in the sorted column, zeros included.
    const std::size_t k = i + 1 + (i < negatives ? 0 : zeros);
    sum = sum + GiniWeight(k, column.size()) * a[i];
  }
  FinishGini(sum, total, column.size(), c, stats, on_undefined);
}

}  // namespace coldiv
