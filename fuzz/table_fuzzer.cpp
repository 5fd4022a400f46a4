// libFuzzer target over the table reader: any bytes, any options, any block size.
//
// The input's first two bytes choose the options (header and row-name rules, separator,
// missing values, orientation, decimal commas) and the read block size (1 to 64 bytes, so that line
// ends, CR LF pairs and quotes fall across blocks); the rest is the table. The target checks what
// must hold whatever the bytes are:
//  - reading either succeeds or raises a RunError of a known kind, in one line;
//  - a table read has one name per unit, rows x units values, all finite;
//  - the block size changes nothing: the same table, or the same error, as one large block;
//  - for small tables, the fast engine marking undefined statistics agrees with the
//    straightforward reference, column by column;
//  - the closed-form method never fails and never gives a value that is not finite, and
//    where a column is well conditioned (no cancellation in its total, magnitudes within
//    1e-50 to 1e50) it marks the same statistics and agrees with the reference to 1e-7;
//  - the output holds the names as the run writes them, so that they come back from CSV,
//    TSV and JSON exactly, and the JSON parses.
// Any violation aborts, which libFuzzer reports with the input.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/column_analysis.h"
#include "common/run_error.h"
#include "common/utf8_text.h"
#include "common/worker_pool.h"
#include "input/table_file.h"
#include "output/statistics_record.h"
#include "output/table_output.h"

namespace {

[[noreturn]] void Violation(const std::string& what) {
  std::fprintf(stderr, "invariant violated: %s\n", what.c_str());
  std::abort();
}

struct Outcome {
  std::optional<coldiv::Table> table;
  std::string error;
};

Outcome Read(const std::uint8_t* data, std::size_t size, const coldiv::TableOptions& options) {
  Outcome outcome;
  // fmemopen refuses an empty buffer: an empty table is /dev/null.
  std::FILE* file = size > 0 ? ::fmemopen(const_cast<std::uint8_t*>(data), size, "rb")
                             : std::fopen("/dev/null", "rb");
  if (file == nullptr) Violation("cannot open the input");
  try {
    outcome.table = coldiv::ReadTable(file, "fuzz.csv", options);
  } catch (const coldiv::RunError& error) {
    outcome.error = error.what();
    if (coldiv::ErrorKindText(error.kind()) == nullptr) Violation("unknown error kind");
    if (outcome.error.find('\n') != std::string::npos) Violation("a message of several lines");
  }
  std::fclose(file);
  return outcome;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A strict reader of the JSON the table run writes: an array of flat objects whose values
// are strings, numbers or null. Gives each object's "column" string, decoded; any fault of
// syntax or of UTF-8 is a violation.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {
    if (coldiv::ReplaceInvalidUtf8(text)) Violation("JSON output that is not UTF-8");
  }

  std::vector<std::string> Columns() {
    std::vector<std::string> names;
    Expect('[');
    if (!Take(']')) {
      do {
        Expect('{');
        do {
          const std::string key = String();
          Expect(':');
          if (key == "column") {
            names.push_back(String());
          } else if (!Take('n')) {
            Number();
          } else if (text_.substr(at_, 3) != "ull") {
            Violation("JSON: a bad literal");
          } else {
            at_ += 3;
          }
        } while (Take(','));
        Expect('}');
      } while (Take(','));
      Expect(']');
    }
    Blanks();
    if (at_ != text_.size()) Violation("JSON: text after the array");
    return names;
  }

 private:
  void Blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n')) ++at_;
  }
  bool Take(char ch) {
    Blanks();
    if (at_ < text_.size() && text_[at_] == ch) {
      ++at_;
      return true;
    }
    return false;
  }
  void Expect(char ch) {
    if (!Take(ch)) Violation(std::string("JSON: expected ") + ch);
  }
  void Number() {
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    const auto digits = [&] {
      const std::size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - from;
    };
    const std::size_t integer = digits();
    if (integer == 0 || (integer > 1 && text_[at_ - integer] == '0'))
      Violation("JSON: a bad number");
    if (at_ < text_.size() && text_[at_] == '.' && (++at_, digits() == 0)) {
      Violation("JSON: a bad fraction");
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (digits() == 0) Violation("JSON: a bad exponent");
    }
    if (at_ == start) Violation("JSON: a value expected");
  }
  std::string String() {
    Expect('"');
    std::string decoded;
    for (;;) {
      if (at_ >= text_.size()) Violation("JSON: an unterminated string");
      const char ch = text_[at_++];
      if (ch == '"') return decoded;
      if (static_cast<unsigned char>(ch) < 0x20) Violation("JSON: a raw control character");
      if (ch != '\\') {
        decoded += ch;
        continue;
      }
      if (at_ >= text_.size()) Violation("JSON: a bad escape");
      const char escape = text_[at_++];
      if (escape == 'u') {
        if (at_ + 4 > text_.size()) Violation("JSON: a short \\u escape");
        const unsigned code =
            static_cast<unsigned>(std::stoul(std::string(text_.substr(at_, 4)), nullptr, 16));
        at_ += 4;
        if (code >= 0x80) Violation("JSON: only control characters are escaped");
        decoded += static_cast<char>(code);
      } else if (escape == '"' || escape == '\\' || escape == '/') {
        decoded += escape;
      } else {
        Violation("JSON: an unknown escape");
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// The first field of each record of CSV or TSV output, as a reader of RFC 4180 reads it.
std::vector<std::string> DelimitedNames(std::string_view text, char separator) {
  std::vector<std::string> names;
  std::size_t at = text.find('\n') + 1;  // past the header line
  while (at < text.size()) {
    std::string name;
    if (text[at] == '"') {
      for (++at;; ++at) {
        if (at >= text.size()) Violation("an unterminated quoted name");
        if (text[at] == '"') {
          if (at + 1 < text.size() && text[at + 1] == '"') {
            name += '"';
            ++at;
            continue;
          }
          ++at;
          break;
        }
        name += text[at];
      }
      if (at >= text.size() || text[at] != separator) Violation("text after a quoted name");
    } else {
      const std::size_t end = text.find(separator, at);
      if (end == std::string_view::npos) Violation("a record without its fields");
      name = std::string(text.substr(at, end - at));
      if (name.find_first_of("\"\r\n") != std::string::npos) Violation("a name that needed quotes");
      at = end;
    }
    names.push_back(std::move(name));
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) Violation("a record without its line end");
    at = end + 1;
  }
  return names;
}

// Every format holds the table's names, as the run writes them (valid UTF-8), so that a
// reader gets them back exactly; JSON parses.
void CheckOutputs(const coldiv::Table& table, const std::vector<coldiv::ColumnStatistics>& stats) {
  std::vector<std::string> names;
  for (const std::string& name : table.unit_names) {
    names.push_back(coldiv::ReplaceInvalidUtf8(name).value_or(name));
  }
  for (coldiv::TableFormat format :
       {coldiv::TableFormat::kCsv, coldiv::TableFormat::kTsv, coldiv::TableFormat::kJson}) {
    std::string text = coldiv::TableOutputStart(format);
    for (std::size_t c = 0; c < stats.size(); ++c) {
      const coldiv::StatisticsTexts texts =
          coldiv::FormatStatisticsFields(stats[c], c, coldiv::OnUndefined::kMark);
      text += coldiv::TableOutputRecord(format, names[c], texts, c == 0);
    }
    text += coldiv::TableOutputEnd(format);
    const std::vector<std::string> back =
        format == coldiv::TableFormat::kJson
            ? JsonReader(text).Columns()
            : DelimitedNames(text, format == coldiv::TableFormat::kTsv ? '\t' : ',');
    if (back != std::vector<std::string>(
                    names.begin(), names.begin() + static_cast<std::ptrdiff_t>(stats.size()))) {
      Violation("the names do not come back from the output");
    }
  }
}

enum class Engine { kReference, kFast, kClosedForm };

std::vector<coldiv::ColumnStatistics> Analyse(const coldiv::DataMatrix& m, Engine engine,
                                              std::string& error) {
  static coldiv::WorkerPool pool(2);
  std::vector<coldiv::ColumnStatistics> columns;
  auto sink = [&](std::size_t, const coldiv::ColumnStatistics& stats) { columns.push_back(stats); };
  try {
    if (engine == Engine::kReference) {
      coldiv::AnalyseColumnsReference(m, sink, coldiv::OnUndefined::kMark);
    } else {
      coldiv::AnalysisOptions options;
      if (engine == Engine::kClosedForm) options.method = coldiv::AnalysisMethod::kClosedForm;
      options.pool = &pool;
      options.strip_bytes = 4096;
      options.on_undefined = coldiv::OnUndefined::kMark;
      coldiv::AnalyseColumns(m, sink, options);
    }
  } catch (const coldiv::RunError& e) {
    error = e.what();
  }
  return columns;
}

// Whether column c is well conditioned: its total is not a difference of much larger
// values, and its non-zero values are far from both ends of the double range.
bool WellConditioned(const coldiv::DataMatrix& m, std::size_t c) {
  double total = 0;
  double magnitudes = 0;
  for (double v : m.column(c)) {
    total += v;
    magnitudes += std::fabs(v);
    if (v != 0 && (std::fabs(v) < 1e-50 || std::fabs(v) > 1e50)) return false;
  }
  return total > 0 && magnitudes <= 4 * total;
}

void CheckClosedForm(const coldiv::DataMatrix& m,
                     const std::vector<coldiv::ColumnStatistics>& expected,
                     const std::string& reference_error) {
  std::string error;
  const auto actual = Analyse(m, Engine::kClosedForm, error);
  if (!error.empty() || actual.size() != m.columns) Violation("the closed form failed: " + error);
  for (std::size_t c = 0; c < actual.size(); ++c) {
    for (std::size_t k = 0; k < coldiv::kStatisticCount; ++k) {
      if ((actual[c].undefined & (1u << k)) == 0 &&
          !std::isfinite(coldiv::StatisticValue(actual[c], k))) {
        Violation("the closed form gives a value that is not finite in column " +
                  std::to_string(c + 1));
      }
    }
  }
  if (!reference_error.empty()) return;  // the similarity failed: nothing to compare
  for (std::size_t c = 0; c < actual.size(); ++c) {
    if (!WellConditioned(m, c)) continue;
    const coldiv::ColumnStatistics& e = expected[c];
    const coldiv::ColumnStatistics& f = actual[c];
    if (e.undefined != f.undefined || e.PositiveCount != f.PositiveCount) {
      Violation("the methods mark column " + std::to_string(c + 1) + " differently");
    }
    for (std::size_t k = 0; k < coldiv::kStatisticCount; ++k) {
      if (e.undefined & (1u << k)) continue;
      // The equivalent number 1 / (1 - Q) magnifies Q's rounding where Q nears 1.
      if (k == coldiv::StatisticIndex("RaoEquivalentNumber") && std::fabs(1 - e.RaoQ) < 1e-3) {
        continue;
      }
      const double e_value = coldiv::StatisticValue(e, k);
      const double f_value = coldiv::StatisticValue(f, k);
      if (std::fabs(e_value - f_value) > 1e-7 * (std::fabs(e_value) + 1)) {
        Violation("the methods differ in column " + std::to_string(c + 1) + ", field " +
                  std::to_string(k + 1));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t choice = data[0];
  coldiv::TableOptions options;
  options.header = static_cast<coldiv::HeaderRule>(choice % 3);
  options.row_names = static_cast<coldiv::RowNamesRule>((choice / 3) % 3);
  constexpr char kSeparators[] = {0, ',', ';', '\t'};
  options.separator = kSeparators[(choice / 9) % 4];
  options.missing =
      (choice / 36) % 2 ? coldiv::MissingValues::kZero : coldiv::MissingValues::kError;
  options.transpose = (choice / 72) % 2 == 1;
  options.decimal = (choice / 144) % 2 == 1 ? ',' : 0;
  options.block_bytes = 1 + data[1] % 64;
  data += 2;
  size -= 2;

  const Outcome small_blocks = Read(data, size, options);
  // One block of the input's size: a larger one would be zero-filled on every execution.
  options.block_bytes = size + 1;
  const Outcome one_block = Read(data, size, options);
  if (small_blocks.error != one_block.error) {
    Violation("the block size changed the error: " + small_blocks.error + " vs " + one_block.error);
  }
  if (!one_block.table) return 0;
  const coldiv::Table& a = *small_blocks.table;
  const coldiv::Table& b = *one_block.table;
  const coldiv::DataMatrix& m = b.matrix;
  if (m.values.size() != m.rows * m.columns || b.unit_names.size() != m.columns || m.rows == 0 ||
      m.columns == 0) {
    Violation("the table's shape does not hold together");
  }
  if (a.unit_names != b.unit_names || a.layout != b.layout || a.guesses != b.guesses ||
      a.matrix.rows != m.rows || a.matrix.columns != m.columns) {
    Violation("the block size changed the table");
  }
  for (std::size_t i = 0; i < m.values.size(); ++i) {
    if (!std::isfinite(m.values[i])) Violation("a value that is not finite");
    if (!SameBits(m.values[i], a.matrix.values[i])) Violation("the block size changed a value");
  }

  if (m.rows > 48 || m.columns > 16) return 0;
  std::string reference_error;
  std::string fast_error;
  const auto expected = Analyse(m, Engine::kReference, reference_error);
  const auto actual = Analyse(m, Engine::kFast, fast_error);
  if (reference_error != fast_error || expected.size() != actual.size()) {
    Violation("the engines disagree: " + reference_error + " vs " + fast_error);
  }
  for (std::size_t c = 0; c < expected.size(); ++c) {
    const coldiv::ColumnStatistics& e = expected[c];
    const coldiv::ColumnStatistics& f = actual[c];
    if (e.undefined != f.undefined || e.undefined_reasons != f.undefined_reasons ||
        e.PositiveCount != f.PositiveCount) {
      Violation("the engines mark column " + std::to_string(c + 1) + " differently");
    }
    for (std::size_t k = 0; k < coldiv::kStatisticCount; ++k) {
      if ((e.undefined & (1u << k)) == 0 &&
          !SameBits(coldiv::StatisticValue(e, k), coldiv::StatisticValue(f, k))) {
        Violation("the engines differ in column " + std::to_string(c + 1));
      }
    }
  }
  CheckClosedForm(m, expected, reference_error);
  if (reference_error.empty()) CheckOutputs(b, expected);
  return 0;
}
