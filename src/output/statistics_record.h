// One results line: the twelve statistics of a column.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "analysis/statistic_checks.h"
#include "analysis/statistics_table.h"

namespace coldiv {

/// The texts of a column's twelve statistics, in the order of the results line.
struct StatisticsTexts {
  std::array<std::string, kStatisticCount> fields;  // empty for an undefined statistic
  std::uint16_t undefined = 0;    // bit f: field f is undefined (bits of statistic::)
  std::string undefined_reasons;  // why, in the order met
};

/// The texts of the results line's fields, each written exactly as in the line. A decimal
/// field that does not fit the decimal type raises "overflow" under OnUndefined::kStop;
/// under kMark it joins the statistics that `stats` marks undefined.
StatisticsTexts FormatStatisticsFields(const ColumnStatistics& stats, std::size_t c,
                                       OnUndefined on_undefined = OnUndefined::kStop);

/// The column's line: the twelve fields in the order of ColumnStatistics, separated by
/// commas, ended by CR LF, each written as kStatistics says: the six decimal fields
/// (positions 1-5 and 8) go through the decimal type (DecimalText), converted in the order
/// RaoQ, GiniSimpson, CompositeDiversity, MeanPairDistance, RaoEquivalentNumber,
/// CompositeDiversityScaled; the first that does not fit raises "overflow" naming column c.
/// Double fields use FormatDouble.
///
/// **Example**: the statistics of column 0 of the rows (1,4), (2,1), (3,2) give
/// "0.479881637226771,0.159960545742257,1.09255983443905,0.0847183207010125,
/// 0.611111111111111,1.45914791702724,1,0.205663558811473,0.222222222222222,
/// 0.333333333333333,6,3\r\n" (one line).
std::string FormatStatisticsRecord(const ColumnStatistics& stats, std::size_t c);

}  // namespace coldiv
