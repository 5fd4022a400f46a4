#include "output/statistics_record.h"

#include "common/number_text.h"
#include "common/run_error.h"
#include "output/decimal_text.h"

namespace coldiv {
namespace {

std::string ToDecimal(double value, const char* field, std::size_t c) {
  std::optional<std::string> text = DecimalText(value);
  if (!text) {
    throw RunError(ErrorKind::kOverflow, ColumnWhere(c),
                   std::string(field) + " = " + FormatDouble(value) +
                       " does not fit the decimal type (at most 79228162514264337593543950335)");
  }
  return *text;
}

}  // namespace

std::string FormatStatisticsRecord(const ColumnStatistics& stats, std::size_t c) {
  std::string rao_q = ToDecimal(stats.RaoQ, "RaoQ", c);
  std::string gini_simpson = ToDecimal(stats.GiniSimpson, "GiniSimpson", c);
  std::string composite = ToDecimal(stats.CompositeDiversity, "CompositeDiversity", c);
  std::string distance = ToDecimal(stats.MeanPairDistance, "MeanPairDistance", c);
  std::string equivalent = ToDecimal(stats.RaoEquivalentNumber, "RaoEquivalentNumber", c);
  std::string scaled = ToDecimal(stats.CompositeDiversityScaled, "CompositeDiversityScaled", c);

  std::string line;
  line.reserve(256);
  for (const std::string& field :
       {scaled, composite, equivalent, rao_q, gini_simpson, FormatDouble(stats.ShannonEntropyBits),
        FormatDouble(stats.Prevalence), distance, FormatDouble(stats.Gini),
        FormatDouble(stats.GiniCorrected), FormatDouble(stats.ColumnTotal),
        std::to_string(stats.PositiveCount)}) {
    if (!line.empty()) line += ',';
    line += field;
  }
  line += "\r\n";
  return line;
}

void WriteStatisticsRecord(ResultFile& results, const ColumnStatistics& stats, std::size_t c) {
  results.Append(FormatStatisticsRecord(stats, c));
}

}  // namespace coldiv
