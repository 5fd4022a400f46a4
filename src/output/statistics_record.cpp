#include "output/statistics_record.h"

#include <array>
#include <optional>
#include <string>

#include "common/number_text.h"
#include "common/run_error.h"
#include "output/decimal_text.h"

namespace coldiv {

StatisticsTexts FormatStatisticsFields(const ColumnStatistics& stats, std::size_t c,
                                       OnUndefined on_undefined) {
  StatisticsTexts texts;
  texts.undefined = stats.undefined;
  texts.undefined_reasons = stats.undefined_reasons;
  const std::array<double, 11> values = LineValues(stats);
  auto undefined = [&](std::size_t f) { return (texts.undefined & (1u << f)) != 0; };
  // The decimal fields, converted in the order in which the line's error names the first
  // that does not fit: RaoQ, GiniSimpson, CompositeDiversity, MeanPairDistance,
  // RaoEquivalentNumber, CompositeDiversityScaled.
  for (const std::size_t f : {3u, 4u, 1u, 7u, 2u, 0u}) {
    if (undefined(f)) continue;
    if (std::optional<std::string> text = DecimalText(values[f])) {
      texts.fields[f] = *std::move(text);
      continue;
    }
    const std::string detail =
        std::string(kStatisticNames[f]) + " = " + FormatDouble(values[f]) +
        " does not fit the decimal type (at most 79228162514264337593543950335)";
    if (on_undefined == OnUndefined::kStop) throw ColumnError(ErrorKind::kOverflow, c, detail);
    if (!texts.undefined_reasons.empty()) texts.undefined_reasons += "; ";
    texts.undefined_reasons += detail;
    texts.undefined = static_cast<std::uint16_t>(texts.undefined | (1u << f));
  }
  for (const std::size_t f : {5u, 6u, 8u, 9u, 10u}) {
    if (!undefined(f)) texts.fields[f] = FormatDouble(values[f]);
  }
  if (!undefined(11)) texts.fields[11] = std::to_string(stats.PositiveCount);
  return texts;
}

std::string FormatStatisticsRecord(const ColumnStatistics& stats, std::size_t c) {
  const StatisticsTexts texts = FormatStatisticsFields(stats, c);
  std::string line;
  line.reserve(256);
  for (std::size_t f = 0; f < texts.fields.size(); ++f) {
    if (f > 0) line += ',';
    line += texts.fields[f];
  }
  line += "\r\n";
  return line;
}

void WriteStatisticsRecord(ResultFile& results, const ColumnStatistics& stats, std::size_t c) {
  results.Append(FormatStatisticsRecord(stats, c));
}

}  // namespace coldiv
