/*
 * Renders the statistics table as strings for the caller to join: a start, one record per column,
 * an end. CSV and TSV share one path and differ only in the separator, while JSON spreads its
 * brackets and commas over the three pieces so that together they form one array. Numbers arrive
 * already formatted and are copied unchanged.
 */
#include "output/table_output.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "common/run_error.h"

namespace coldiv {
namespace {

char SeparatorOf(TableFormat format) { return format == TableFormat::kTsv ? '\t' : ','; }

// A name as a CSV or TSV field: quoted (quotes doubled) when it holds the separator, a quote
// or a line end, as pandas and R read it back.
std::string DelimitedName(std::string_view name, char separator) {
  // Only the active separator forces quotes, so a,b is quoted in CSV but stays bare in TSV.
  if (name.find_first_of(std::string{separator, '"', '\r', '\n'}) == std::string_view::npos) {
    return std::string(name);
  }
  std::string quoted = "\"";
  for (char ch : name) {
    if (ch == '"') quoted += '"';
    quoted += ch;
  }
  return quoted + "\"";
}

std::string JsonString(std::string_view text) {
  std::string json = "\"";
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would compare below 0x20 and be escaped; as
    // unsigned they pass through unchanged.
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      json += '\\';
      json += ch;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      json += escape;
    } else {
      json += ch;
    }
  }
  return json + "\"";
}

}  // namespace

std::string TableOutputStart(TableFormat format) {
  if (format == TableFormat::kJson) return "[";
  const char separator = SeparatorOf(format);
  std::string header = "column";
  for (const StatisticInfo& statistic : kStatistics) {
    header += separator;
    header += statistic.name;
  }
  return header + "\n";
}

std::string TableOutputRecord(TableFormat format, std::string_view name,
                              const StatisticsTexts& texts, bool first) {
  std::string record;
  if (format == TableFormat::kJson) {
    // The comma leads each later record, so no record needs to know whether it is the last.
    record = first ? "\n  {" : ",\n  {";
    record += "\"column\": " + JsonString(name);
    for (std::size_t f = 0; f < texts.fields.size(); ++f) {
      record += ", \"";
      record += kStatistics[f].name;
      record += "\": ";
      record += (texts.undefined & (1u << f)) ? "null" : texts.fields[f];
    }
    return record + "}";
  }
  const char separator = SeparatorOf(format);
  record = DelimitedName(name, separator);
  for (std::size_t f = 0; f < texts.fields.size(); ++f) {
    record += separator;
    record += (texts.undefined & (1u << f)) ? "NA" : texts.fields[f];
  }
  return record + "\n";
}

std::string TableOutputEnd(TableFormat format) {
  // With no records the JSON pieces still join to a valid empty array.
  return format == TableFormat::kJson ? "\n]\n" : "";
}

}  // namespace coldiv
