#include "input/data_file_check.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/number_text.h"
#include "common/run_error.h"
#include "input/data_file.h"
#include "input/data_file_syntax.h"
#include "input/leading_number.h"

namespace coldiv {
namespace {

enum Kind : std::size_t {
  kHeader,
  kSeparator,
  kLoneLineFeed,
  kMixedLineEnds,
  kNotPlain,
  kNegative,
  kOverflow,
  kShortLine,
  kLongLine,
  kKinds
};

// A field's text for a finding: quoted, control characters escaped, cut short when long.
std::string Shown(std::string_view text) {
  constexpr std::size_t kShown = 40;
  std::string shown = "\"" + EscapeControlCharacters(std::string(text.substr(0, kShown)));
  if (text.size() > kShown) shown += "...";
  return shown + "\"";
}

// What the check keeps of a field, however long it is: its start for showing and for the
// plain-number test, whether it holds a tab or a semicolon, and the text its leading number is
// read from (removed characters dropped, cut after the character that ends the number), so
// that it reads the value the run reads.
struct FieldSeen {
  static constexpr std::size_t kLongestKept = std::size_t{1} << 16;
  std::string text;    // from its first character that is not removed, up to kLongestKept
  bool cut = false;    // longer than that
  std::string number;  // removed characters dropped, up to where its number is decided
  bool decided = false;
  bool has_tab = false;
  bool has_semicolon = false;

  void Add(char ch) {
    has_tab = has_tab || ch == '\t';
    has_semicolon = has_semicolon || ch == ';';
    if (!text.empty() || !IsRemovedCharacter(ch)) {
      if (text.size() < kLongestKept) {
        text += ch;
      } else {
        cut = true;
      }
    }
    if (decided || IsRemovedCharacter(ch)) return;
    number += ch;
    // A digit always extends an open number; anything else may end it.
    if (!(ch >= '0' && ch <= '9')) decided = NumberPrefixLength(number) < number.size();
  }
  void Clear() { *this = FieldSeen(); }
};

class Checker {
 public:
  explicit Checker(std::size_t per_kind) : per_kind_(per_kind) {}

  void Field(const FieldSeen& field) {
    ++field_;
    if (line_ == 1) ++result_.columns;
    if (line_ > 1 && field_ > result_.columns) {
      return;  // ignored by the run; the line is reported once as long
    }
    const std::string where =
        "line " + std::to_string(line_) + ", field " + std::to_string(field_) + ": ";
    const std::string shown =
        Shown(field.text) + (field.cut ? " (a field of more than 64 KiB)" : "");
    if (field.has_tab || field.has_semicolon) {
      Add(kSeparator, where + shown + " holds a " + (field.has_tab ? "tab" : "semicolon") +
                          "; only commas separate fields here");
    }
    std::string_view trimmed = field.text;
    while (!trimmed.empty() && IsRemovedCharacter(trimmed.back())) trimmed.remove_suffix(1);
    double value = 0;
    if (ScanLeadingNumber(field.number, value) == LeadingNumberStatus::kOverflow) {
      Add(kOverflow, where + shown + " lies beyond the double range (the run stops here)");
      stops_ = true;
      return;
    }
    if (field.cut || !IsWholeNumber(trimmed)) {
      if (line_ == 1 && !trimmed.empty()) header_like_ = true;
      Add(kNotPlain, where + shown + " is not a plain number; it reads as " + FormatDouble(value));
    }
    if (value < 0) {
      Add(kNegative, where + FormatDouble(value) +
                         " is negative (its share counts as 0, its value in the total)");
    }
    // The column's total and positive rows, as the run sums them (in row order).
    if (field_ > totals_.size()) {
      totals_.resize(field_, 0.0);
      positives_.resize(field_, 0);
    }
    totals_[field_ - 1] += value;
    if (value > 0) ++positives_[field_ - 1];
  }

  void EndLine(bool ended_by_cr_lf, bool ended_by_cr, bool lone_line_feed) {
    if (lone_line_feed) {
      Add(kLoneLineFeed, "line " + std::to_string(line_) +
                             " holds a line feed (LF) that does not end it: only CR and CR LF "
                             "end a line here, so the lines around it are one row");
    }
    if (ended_by_cr_lf) crlf_lines_ = true;
    if (ended_by_cr) cr_lines_ = true;
    if (line_ > 1 && field_ < result_.columns) {
      Add(kShortLine, "line " + std::to_string(line_) + " has " + std::to_string(field_) +
                          " field" + (field_ == 1 ? "" : "s") + " where the first line has " +
                          std::to_string(result_.columns) +
                          " (the run stops here: subscript out of range)");
      stops_ = true;
    } else if (line_ > 1 && field_ > result_.columns && result_.columns > 0) {
      Add(kLongLine, "line " + std::to_string(line_) + " has " + std::to_string(field_) +
                         " fields where the first line has " + std::to_string(result_.columns) +
                         "; the fields after field " + std::to_string(result_.columns) +
                         " are ignored");
    }
    if (line_ == 1 && field_ == 0) {
      result_.findings.push_back(
          "line 1 is empty, so the file has no columns (the run stops here: subscript out of "
          "range)");
      stops_ = true;
    }
    if (line_ == 1 && header_like_) {  // first: it explains the findings of line 1
      ++counts_[kHeader];
      result_.findings.insert(
          result_.findings.begin() + static_cast<std::ptrdiff_t>(whole_file_findings_),
          "line 1 looks like a header: it is read as the first row of "
          "data, its words as 0");
    }
    ++line_;
    field_ = 0;
  }

  // A finding about the whole file, before all others.
  void Say(std::string text) {
    result_.findings.insert(result_.findings.begin(), std::move(text));
    ++whole_file_findings_;
  }

  DataFileCheck Finish(bool empty) {
    result_.rows = line_ - 1;
    if (empty) {
      result_.findings.push_back("the file is empty (the run stops: input past end of file)");
      stops_ = true;
    } else if (!stops_ && result_.columns > 0) {
      ColumnsTheRunStopsAt();
    }
    result_.run_stops = stops_;
    totals_.resize(result_.columns, 0.0);
    result_.column_totals = totals_;
    if (crlf_lines_ && cr_lines_) {
      Add(kMixedLineEnds, "some lines end with CR LF, others with a lone CR");
    }
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
      if (counts_[kind] > per_kind_) {
        result_.findings.push_back("... and " + std::to_string(counts_[kind] - per_kind_) +
                                   " more like the " + std::to_string(per_kind_) + " above");
      }
    }
    return result_;
  }

 private:
  void Add(Kind kind, std::string text) {
    if (++counts_[kind] <= per_kind_) result_.findings.push_back(std::move(text));
  }

  // What the statistics need that the file does not give: more than one row, and in each
  // column a positive total and two positive rows. The run stops at the first such column.
  void ColumnsTheRunStopsAt() {
    if (result_.rows == 1) {
      result_.findings.push_back(
          "the file has a single row: there is no pair of rows (the run stops: division by "
          "zero)");
      stops_ = true;
      return;
    }
    for (std::size_t c = 0; c < result_.columns && c < totals_.size(); ++c) {
      std::string problems;
      if (!(totals_[c] > 0))
        problems = "its total " + FormatDouble(totals_[c]) + " is not positive";
      if (positives_[c] < 2) {
        problems +=
            (problems.empty() ? "" : ", and ") + std::string("fewer than two rows are positive");
      }
      if (!problems.empty()) {
        result_.findings.push_back("column " + std::to_string(c + 1) + ": " + problems +
                                   " (the run stops at this column)");
        stops_ = true;
        return;
      }
    }
  }

  std::size_t per_kind_;
  DataFileCheck result_;
  std::vector<double> totals_;
  std::vector<std::size_t> positives_;
  bool stops_ = false;  // a finding already says where the run stops
  std::size_t whole_file_findings_ = 0;
  std::array<std::size_t, kKinds> counts_{};
  std::size_t line_ = 1;
  std::size_t field_ = 0;
  bool header_like_ = false;
  bool crlf_lines_ = false;
  bool cr_lines_ = false;
};

}  // namespace

DataFileCheck CheckDataFile(const std::filesystem::path& path, std::size_t per_kind) {
  DataFileReader file(path);
  Checker checker(per_kind);
  std::vector<char> block(std::size_t{1} << 20);
  FieldSeen field;
  bool after_cr = false;
  bool lone_line_feed = false;
  bool line_open = false;  // some byte since the last line end
  bool any_byte = false;
  bool at_start = true;
  for (;;) {
    const std::size_t got = file.Read(block.data(), block.size());
    if (got == 0) break;
    std::string_view text(block.data(), got);
    if (at_start) {
      at_start = false;
      if (const char* encoding = WideTextEncoding(text)) {
        checker.Say(std::string("the file is ") + encoding +
                    " text (Notepad's \"Unicode\", PowerShell's \">\"): the run reads its bytes "
                    "as they stand, not its characters; save it as UTF-8 or ANSI");
      }
      text.remove_prefix(ByteOrderMarkLength(text));
    }
    const char* p = text.data();
    const char* const end = p + text.size();
    any_byte = any_byte || p < end;
    while (p < end) {
      if (after_cr) {  // the LF of a CR LF may begin the next block
        after_cr = false;
        const bool cr_lf = *p == '\n';
        checker.EndLine(cr_lf, !cr_lf, lone_line_feed);
        lone_line_feed = false;
        if (cr_lf) {
          ++p;
          continue;
        }
      }
      const char* field_end = FindFieldEnd(p, end, lone_line_feed);
      if (field_end > p) line_open = true;
      for (; p < field_end; ++p) field.Add(*p);
      if (p == end) break;
      if (*p == kFieldSeparator) {
        line_open = true;
        checker.Field(field);
      } else {
        if (line_open) checker.Field(field);
        line_open = false;
        after_cr = true;
      }
      field.Clear();
      ++p;
    }
  }
  if (after_cr) {
    checker.EndLine(false, true, lone_line_feed);
  } else if (line_open) {
    checker.Field(field);
    checker.EndLine(false, false, lone_line_feed);
  }
  return checker.Finish(!any_byte);
}

}  // namespace coldiv
