#include "output/statistics_record.h"

#include "common/number_text.h"
#include "common/run_error.h"
#include "output/decimal_text.h"

namespace coldiv {

StatisticsTexts FormatStatisticsFields(const ColumnStatistics& stats, std::size_t c,
                                       OnUndefined on_undefined) {
  using namespace statistic;
  StatisticsTexts texts;
  texts.undefined = stats.undefined;
  texts.undefined_reasons = stats.undefined_reasons;
  auto to_decimal = [&](double value, std::uint16_t field, const char* name) -> std::string {
    if (texts.undefined & field) return {};
    std::optional<std::string> text = DecimalText(value);
    if (text) return *std::move(text);
    const std::string detail =
        std::string(name) + " = " + FormatDouble(value) +
        " does not fit the decimal type (at most 79228162514264337593543950335)";
    if (on_undefined == OnUndefined::kStop) throw ColumnError(ErrorKind::kOverflow, c, detail);
    if (!texts.undefined_reasons.empty()) texts.undefined_reasons += "; ";
    texts.undefined_reasons += detail;
    texts.undefined |= field;
    return {};
  };
  auto to_double = [&](double value, std::uint16_t field) -> std::string {
    return texts.undefined & field ? std::string() : FormatDouble(value);
  };
  // The decimal conversions in the order the line's error names the first that fails.
  std::string rao_q = to_decimal(stats.RaoQ, kRaoQ, "RaoQ");
  std::string gini_simpson = to_decimal(stats.GiniSimpson, kGiniSimpson, "GiniSimpson");
  std::string composite =
      to_decimal(stats.CompositeDiversity, kCompositeDiversity, "CompositeDiversity");
  std::string distance = to_decimal(stats.MeanPairDistance, kMeanPairDistance, "MeanPairDistance");
  std::string equivalent =
      to_decimal(stats.RaoEquivalentNumber, kRaoEquivalentNumber, "RaoEquivalentNumber");
  std::string scaled = to_decimal(stats.CompositeDiversityScaled, kCompositeDiversityScaled,
                                  "CompositeDiversityScaled");
  texts.fields = {
      std::move(scaled),
      std::move(composite),
      std::move(equivalent),
      std::move(rao_q),
      std::move(gini_simpson),
      to_double(stats.ShannonEntropyBits, kShannonEntropyBits),
      to_double(stats.Prevalence, kPrevalence),
      std::move(distance),
      to_double(stats.Gini, kGini),
      to_double(stats.GiniCorrected, kGiniCorrected),
      to_double(stats.ColumnTotal, kColumnTotal),
      texts.undefined & kPositiveCount ? std::string() : std::to_string(stats.PositiveCount)};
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
