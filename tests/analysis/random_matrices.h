// Random matrices of every layout the engines treat differently, and the outcome of an
// analysis (its columns and its error) compared bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "analysis/column_analysis.h"
#include "analysis/kernels/kernels.h"
#include "common/run_error.h"

namespace coldiv::testing {

struct Outcome {
  std::vector<ColumnStatistics> columns;
  std::optional<std::string> error;  // the full message of the error that ended the run
};

template <typename Analyse>
Outcome Collect(Analyse analyse) {
  Outcome outcome;
  try {
    analyse([&](std::size_t c, const ColumnStatistics& stats) {
      EXPECT_EQ(c, outcome.columns.size());  // columns arrive in order
      outcome.columns.push_back(stats);
    });
  } catch (const RunError& error) {
    outcome.error = error.what();
  }
  return outcome;
}

inline bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline void ExpectIdentical(const Outcome& expected, const Outcome& actual) {
  ASSERT_EQ(expected.columns.size(), actual.columns.size())
      << "reference error: " << expected.error.value_or("none")
      << "\nfast error: " << actual.error.value_or("none");
  EXPECT_EQ(expected.error, actual.error);
  for (std::size_t c = 0; c < expected.columns.size(); ++c) {
    const ColumnStatistics& e = expected.columns[c];
    const ColumnStatistics& a = actual.columns[c];
    EXPECT_EQ(e.undefined, a.undefined) << "column " << c;
    EXPECT_EQ(e.undefined_reasons, a.undefined_reasons) << "column " << c;
    for (std::size_t f = 0; f < kStatisticCount; ++f) {
      if (e.undefined & (1u << f)) continue;  // what an undefined statistic holds is no result
      const double e_value = StatisticValue(e, f);
      const double a_value = StatisticValue(a, f);
      EXPECT_TRUE(SameBits(e_value, a_value))
          << "column " << c << " field " << f + 1 << ": " << e_value << " vs " << a_value;
    }
    EXPECT_EQ(e.PositiveCount, a.PositiveCount) << "column " << c;
  }
}

enum class Kind {
  kDense,
  kSparse,
  // Sparse columns where the product of two shares often underflows: pairs that do not
  // qualify among pairs that do.
  kSparseUnderflow,
  kNegatives,
  kZeroRows,
  kUnderflow,
  kNearOverflow,
  kMixed,
  // Layouts above with a few rows scaled down to values so small that the product of two of
  // their squared lengths underflows (a division by zero in the similarity) or nearly does.
  kTinyRowsDense,
  kTinyRowsSparse,
  kTinyRowsMixed,
};

/// n x columns values drawn evenly from [0.5, 2): every column dense and positive, so that
/// a column's working copies are whole columns.
inline DataMatrix EvenMatrix(std::mt19937_64& rng, std::size_t n, std::size_t columns) {
  std::uniform_real_distribution<double> value(0.5, 2.0);
  DataMatrix m;
  m.rows = n;
  m.columns = columns;
  m.values.resize(n * columns);
  for (double& v : m.values) v = value(rng);
  return m;
}

inline DataMatrix RandomMatrix(std::mt19937_64& rng, Kind kind, std::size_t n,
                               std::size_t columns) {
  std::uniform_real_distribution<double> unit(0, 1);
  std::lognormal_distribution<double> magnitude(1, 1);
  DataMatrix m;
  m.rows = n;
  m.columns = columns;
  m.values.resize(n * columns);
  std::vector<double> column_density(columns);
  for (double& d : column_density) d = unit(rng) < 0.5 ? 0.05 + 0.1 * unit(rng) : 1.0;
  // Each row's scale: 1, or for the tiny-row kinds, now and then 1e-60 to 1e-170, so that
  // some matrices hold one tiny row (no error), some several (the first pair fails).
  std::vector<double> row_scale(n, 1.0);
  if (kind == Kind::kTinyRowsDense || kind == Kind::kTinyRowsSparse ||
      kind == Kind::kTinyRowsMixed) {
    const double chance = 2.5 * unit(rng) / static_cast<double>(n);
    for (double& scale : row_scale) {
      if (unit(rng) < chance) scale = std::pow(10.0, -60 - 110 * unit(rng));
    }
  }
  for (std::size_t c = 0; c < columns; ++c) {
    for (std::size_t r = 0; r < n; ++r) {
      double v = magnitude(rng);
      switch (kind) {
        case Kind::kDense:
        case Kind::kTinyRowsDense:
          break;
        case Kind::kSparse:
        case Kind::kTinyRowsSparse:
          v = unit(rng) < 0.15 ? v : 0.0;
          break;
        case Kind::kSparseUnderflow:
          v = unit(rng) < 0.15 ? (unit(rng) < 0.5 ? v * 1e-170 : v) : 0.0;
          break;
        case Kind::kNegatives:
          v = unit(rng) < 0.3 ? -v : v;
          break;
        case Kind::kZeroRows:
          v = r % 5 == 2 ? 0.0 : v;
          break;
        case Kind::kUnderflow:
          v = unit(rng) < 0.5 ? v * 1e-170 : v;
          break;
        case Kind::kNearOverflow:
          v = unit(rng) < 0.05 ? v * 1e153 : v;
          break;
        case Kind::kMixed:
        case Kind::kTinyRowsMixed:
          v = unit(rng) < column_density[c] ? (unit(rng) < 0.1 ? -v : v) : 0.0;
          break;
      }
      m.values[c * n + r] = v * row_scale[r];
    }
  }
  return m;
}

}  // namespace coldiv::testing
