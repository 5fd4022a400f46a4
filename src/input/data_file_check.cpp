#include "input/data_file_check.h"

#include <array>
#include <string_view>

#include "common/number_text.h"
#include "common/run_error.h"
#include "input/data_file.h"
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

class Checker {
 public:
  explicit Checker(std::size_t per_kind) : per_kind_(per_kind) {}

  void Field(std::string_view text) {
    ++field_;
    if (line_ == 1) ++result_.columns;
    if (line_ > 1 && field_ > result_.columns) {
      return;  // ignored by the run; the line is reported once as long
    }
    const std::string where =
        "line " + std::to_string(line_) + ", field " + std::to_string(field_) + ": ";
    if (text.find_first_of("\t;") != std::string_view::npos) {
      Add(kSeparator, where + Shown(text) + " holds a " +
                          (text.find('\t') != std::string_view::npos ? "tab" : "semicolon") +
                          "; only commas separate fields here");
    }
    std::string_view trimmed = text;
    while (!trimmed.empty() && IsRemovedCharacter(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && IsRemovedCharacter(trimmed.back())) trimmed.remove_suffix(1);
    double value = 0;
    if (ScanLeadingNumber(text, value) == LeadingNumberStatus::kOverflow) {
      Add(kOverflow, where + Shown(text) + " lies beyond the double range (the run stops here)");
      return;
    }
    if (!IsWholeNumber(trimmed)) {
      if (line_ == 1 && !trimmed.empty()) header_like_ = true;
      Add(kNotPlain,
          where + Shown(text) + " is not a plain number; it reads as " + FormatDouble(value));
    }
    if (value < 0) {
      Add(kNegative, where + FormatDouble(value) +
                         " is negative (its share counts as 0, its value in the total)");
    }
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
    } else if (line_ > 1 && field_ > result_.columns) {
      Add(kLongLine, "line " + std::to_string(line_) + " has " + std::to_string(field_) +
                         " fields where the first line has " + std::to_string(result_.columns) +
                         "; the fields after field " + std::to_string(result_.columns) +
                         " are ignored");
    }
    if (line_ == 1 && header_like_) {  // first: it explains the findings of line 1
      ++counts_[kHeader];
      result_.findings.insert(result_.findings.begin(),
                              "line 1 looks like a header: it is read as the first row of "
                              "data, its words as 0");
    }
    ++line_;
    field_ = 0;
  }

  DataFileCheck Finish(bool empty) {
    result_.rows = line_ - 1;
    if (empty)
      result_.findings.push_back("the file is empty (the run stops: input past end of file)");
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

  std::size_t per_kind_;
  DataFileCheck result_;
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
  std::string field;
  constexpr std::size_t kLongestKept = std::size_t{1} << 16;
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
      if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    }
    for (const char ch : text) {
      any_byte = true;
      if (after_cr) {
        after_cr = false;
        if (ch == '\n') {
          checker.EndLine(true, false, lone_line_feed);
          lone_line_feed = false;
          continue;
        }
        checker.EndLine(false, true, lone_line_feed);
        lone_line_feed = false;
      }
      if (ch == '\r') {
        if (line_open) checker.Field(field);
        field.clear();
        line_open = false;
        after_cr = true;
        continue;
      }
      if (!line_open) line_open = true;
      if (ch == ',') {
        checker.Field(field);
        field.clear();
        continue;
      }
      if (ch == '\n') lone_line_feed = true;
      if (field.size() < kLongestKept) field += ch;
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
