/*
 * Turns a column's computed statistics into text and joins the texts into one results line. A
 * first pass converts the decimal fields and may stop with an error or mark more fields undefined;
 * a second pass fills the double and count fields, skipping whatever is marked by then. Undefined
 * fields keep their empty string.
 */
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
  // Captures by reference, so it also sees bits set by the loop below. With texts.undefined at
  // 0b100, only f = 2 is undefined.
  auto undefined = [&](std::size_t f) { return (texts.undefined & (1u << f)) != 0; };
  // The decimal fields first, in the order in which the line's error names the first that
  // does not fit.
  for (const std::size_t f : kDecimalConversionOrder) {
    if (undefined(f)) continue;
    const double value = StatisticValue(stats, f);
    if (std::optional<std::string> text = DecimalText(value)) {
      texts.fields[f] = *std::move(text);
      continue;
    }
    const std::string detail =
        std::string(kStatistics[f].name) + " = " + FormatDouble(value) +
        " does not fit the decimal type (at most 79228162514264337593543950335)";
    if (on_undefined == OnUndefined::kStop) throw ColumnError(ErrorKind::kOverflow, c, detail);
    // Reasons that came with stats stay in front; the separator is added only between two reasons.
    if (!texts.undefined_reasons.empty()) texts.undefined_reasons += "; ";
    texts.undefined_reasons += detail;
    texts.undefined = static_cast<std::uint16_t>(texts.undefined | (1u << f));
  }
  // A field of any other format matches neither branch and keeps the text from the first pass.
  for (std::size_t f = 0; f < kStatistics.size(); ++f) {
    if (undefined(f)) continue;
    if (kStatistics[f].format == StatisticFormat::kDouble) {
      texts.fields[f] = FormatDouble(StatisticValue(stats, f));
    } else if (kStatistics[f].format == StatisticFormat::kCount) {
      texts.fields[f] = std::to_string(stats.PositiveCount);
    }
  }
  return texts;
}

std::string FormatStatisticsRecord(const ColumnStatistics& stats, std::size_t c) {
  // Uses the default kStop, so an overflow throws before any part of the line exists.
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

}  // namespace coldiv
