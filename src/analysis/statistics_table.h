// The twelve statistics of a column, and the one table that every front end takes their
// names, order and formats from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace coldiv {

/// The twelve results of one column; the order of the members is the order of the results line.
struct ColumnStatistics {
  double CompositeDiversityScaled = 0;  // W * n
  double CompositeDiversity = 0;        // W
  double RaoEquivalentNumber = 0;       // 1 / (1 - Q)
  double RaoQ = 0;                      // Q
  double GiniSimpson = 0;               // 2 * sum of share products over pairs
  double ShannonEntropyBits = 0;        // H
  double Prevalence = 0;                // m / n
  double MeanPairDistance = 0;          // D
  double Gini = 0;                      // G
  double GiniCorrected = 0;             // (G * n) / (n - 1)
  double ColumnTotal = 0;               // T
  std::int64_t PositiveCount = 0;       // m

  // Only when the analysis goes on past undefined statistics (OnUndefined::kMark): which
  // are undefined (bits of coldiv::statistic), and why, in the order they were met.
  std::uint16_t undefined = 0;
  std::string undefined_reasons;
};

/// How a statistic is written in the results line.
enum class StatisticFormat {
  kDecimal,  // through the decimal type (DecimalText), which has a limit
  kDouble,   // FormatDouble
  kCount,    // a whole number
};

/// One statistic: its name (the table's header, the Python and R names), where its value is,
/// how it is written, and its place in the other orders the program uses.
struct StatisticInfo {
  std::string_view name;
  double ColumnStatistics::*value;  // null for the count
  StatisticFormat format;
  // The decimal fields are converted in this order (0 first), so that the line's overflow
  // error names the first that does not fit; -1 for the other fields.
  int decimal_order;
  // Where the statistic stands when the statistics are read as a table of their own (the
  // Python and R packages): from the column's total to the composite index.
  int reading_order;
};

inline constexpr std::size_t kStatisticCount = 12;

/// The statistics in the order of the results line: field f of the line, bit f of
/// ColumnStatistics::undefined.
inline constexpr std::array<StatisticInfo, kStatisticCount> kStatistics = {{
    // clang-format off
    {"CompositeDiversityScaled", &ColumnStatistics::CompositeDiversityScaled, StatisticFormat::kDecimal,  5, 11},
    {"CompositeDiversity",       &ColumnStatistics::CompositeDiversity,       StatisticFormat::kDecimal,  2, 10},
    {"RaoEquivalentNumber",      &ColumnStatistics::RaoEquivalentNumber,      StatisticFormat::kDecimal,  4,  8},
    {"RaoQ",                     &ColumnStatistics::RaoQ,                     StatisticFormat::kDecimal,  0,  7},
    {"GiniSimpson",              &ColumnStatistics::GiniSimpson,              StatisticFormat::kDecimal,  1,  6},
    {"ShannonEntropyBits",       &ColumnStatistics::ShannonEntropyBits,       StatisticFormat::kDouble,  -1,  3},
    {"Prevalence",               &ColumnStatistics::Prevalence,               StatisticFormat::kDouble,  -1,  2},
    {"MeanPairDistance",         &ColumnStatistics::MeanPairDistance,         StatisticFormat::kDecimal,  3,  9},
    {"Gini",                     &ColumnStatistics::Gini,                     StatisticFormat::kDouble,  -1,  4},
    {"GiniCorrected",            &ColumnStatistics::GiniCorrected,            StatisticFormat::kDouble,  -1,  5},
    {"ColumnTotal",              &ColumnStatistics::ColumnTotal,              StatisticFormat::kDouble,  -1,  0},
    {"PositiveCount",            nullptr,                                     StatisticFormat::kCount,   -1,  1},
    // clang-format on
}};

/// The index of the statistic of that name; a name not in the table does not compile.
consteval std::size_t StatisticIndex(std::string_view name) {
  for (std::size_t f = 0; f < kStatistics.size(); ++f) {
    if (kStatistics[f].name == name) return f;
  }
  throw "no statistic has this name";
}

/// The indices of the decimal fields in their conversion order.
inline constexpr std::array<std::size_t, 6> kDecimalConversionOrder = [] {
  std::array<std::size_t, 6> order{};
  for (std::size_t f = 0; f < kStatistics.size(); ++f) {
    if (kStatistics[f].decimal_order >= 0) {
      order.at(static_cast<std::size_t>(kStatistics[f].decimal_order)) = f;
    }
  }
  return order;
}();

/// The indices of the statistics in reading order.
inline constexpr std::array<std::size_t, kStatisticCount> kReadingOrder = [] {
  std::array<std::size_t, kStatisticCount> order{};
  for (std::size_t f = 0; f < kStatistics.size(); ++f) {
    order.at(static_cast<std::size_t>(kStatistics[f].reading_order)) = f;
  }
  return order;
}();

// Each order is a permutation of its fields, and the table agrees with the struct: one
// value member per double, one count, in the line's order.
static_assert([] {
  std::array<int, kStatisticCount> seen{};
  int decimals = 0;
  for (const StatisticInfo& info : kStatistics) {
    ++seen.at(static_cast<std::size_t>(info.reading_order));
    decimals += info.format == StatisticFormat::kDecimal;
    if ((info.format == StatisticFormat::kCount) != (info.value == nullptr)) return false;
    if ((info.format == StatisticFormat::kDecimal) != (info.decimal_order >= 0)) return false;
  }
  for (int count : seen) {
    if (count != 1) return false;
  }
  return decimals == static_cast<int>(kDecimalConversionOrder.size());
}());
static_assert(kStatistics[kStatisticCount - 1].format == StatisticFormat::kCount);
static_assert(sizeof(ColumnStatistics::undefined) * 8 >= kStatisticCount);

/// The value of statistic f of the line (the count as a double).
inline double StatisticValue(const ColumnStatistics& stats, std::size_t f) {
  const StatisticInfo& info = kStatistics[f];
  return info.value != nullptr ? stats.*info.value : static_cast<double>(stats.PositiveCount);
}

/// Bits naming the statistics of ColumnStatistics::undefined: bit f is field f of the line.
namespace statistic {
consteval std::uint16_t BitOf(std::string_view name) {
  return static_cast<std::uint16_t>(1u << StatisticIndex(name));
}
inline constexpr std::uint16_t kCompositeDiversityScaled = BitOf("CompositeDiversityScaled");
inline constexpr std::uint16_t kCompositeDiversity = BitOf("CompositeDiversity");
inline constexpr std::uint16_t kRaoEquivalentNumber = BitOf("RaoEquivalentNumber");
inline constexpr std::uint16_t kRaoQ = BitOf("RaoQ");
inline constexpr std::uint16_t kGiniSimpson = BitOf("GiniSimpson");
inline constexpr std::uint16_t kShannonEntropyBits = BitOf("ShannonEntropyBits");
inline constexpr std::uint16_t kPrevalence = BitOf("Prevalence");
inline constexpr std::uint16_t kMeanPairDistance = BitOf("MeanPairDistance");
inline constexpr std::uint16_t kGini = BitOf("Gini");
inline constexpr std::uint16_t kGiniCorrected = BitOf("GiniCorrected");
inline constexpr std::uint16_t kColumnTotal = BitOf("ColumnTotal");
inline constexpr std::uint16_t kPositiveCount = BitOf("PositiveCount");

/// The six results of the pair loop.
inline constexpr std::uint16_t kPairwise = kCompositeDiversityScaled | kCompositeDiversity |
                                           kRaoEquivalentNumber | kRaoQ | kGiniSimpson |
                                           kMeanPairDistance;
/// Everything derived from the shares: the entropy and the pair loop's results.
inline constexpr std::uint16_t kFromShares = kShannonEntropyBits | kPairwise;
/// Everything derived from the Gini coefficient.
inline constexpr std::uint16_t kFromGini =
    kGini | kGiniCorrected | kCompositeDiversity | kCompositeDiversityScaled;
}  // namespace statistic

}  // namespace coldiv
