#include "input/table_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/large_array_allocator.h"
#include "common/run_error.h"
#include "common/sizes.h"
#include "common/worker_pool.h"
#include "input/column_values.h"
#include "input/leading_number.h"
#include "input/read_in_parts.h"
#include "input/table_layout.h"

namespace coldiv {
namespace {

// Text from which plain lines are parsed on several threads.
constexpr std::size_t kPoolWorthBytes = std::size_t{512} << 10;

// Lines looked at to choose the separator.
constexpr int kSampleLines = 20;

bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != lower[i]) return false;
  }
  return true;
}

bool IsMissingWord(std::string_view text) {
  if (text.empty()) return true;
  for (std::string_view word : {"na", "n/a", "#n/a", "nan", "null"}) {
    if (EqualsIgnoringCase(text, word)) return true;
  }
  if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
  return EqualsIgnoringCase(text, "inf") || EqualsIgnoringCase(text, "infinity");
}

// Chooses the separator from the first lines: the first of tab, semicolon and comma that
// stands the same number of times (at least once) on every sampled line, outside quotes.
// Failing that, the one most frequent on the first line; a single column reads as CSV.
char DetectSeparator(std::string_view sample, bool sample_is_whole_file) {
  constexpr std::array<char, 3> kCandidates = {'\t', ';', ','};
  std::vector<std::array<std::size_t, 3>> lines;
  std::array<std::size_t, 3> counts{};
  bool quoted = false;
  bool line_has_text = false;
  // Comment lines before the header say nothing about the separator.
  while (sample.starts_with('#')) {
    const std::size_t end = sample.find_first_of("\r\n");
    if (end == std::string_view::npos) break;
    sample.remove_prefix(end + 1);
    while (!sample.empty() && (sample.front() == '\r' || sample.front() == '\n'))
      sample.remove_prefix(1);
  }
  for (std::size_t i = 0; i < sample.size() && lines.size() < kSampleLines; ++i) {
    const char ch = sample[i];
    if (ch == '"') quoted = !quoted;  // a doubled quote toggles twice
    if (!quoted && (ch == '\r' || ch == '\n')) {
      if (line_has_text) lines.push_back(counts);
      counts = {};
      line_has_text = false;
      continue;
    }
    line_has_text = true;
    if (quoted) continue;
    for (std::size_t k = 0; k < kCandidates.size(); ++k) counts[k] += ch == kCandidates[k];
  }
  // A last line cut off by the sample's end may be incomplete; one of a whole file is not.
  if (line_has_text && (sample_is_whole_file || lines.empty())) lines.push_back(counts);
  if (lines.empty()) return ',';
  for (std::size_t k = 0; k < kCandidates.size(); ++k) {
    const std::size_t first = lines.front()[k];
    const bool steady =
        std::all_of(lines.begin(), lines.end(), [&](const auto& line) { return line[k] == first; });
    if (first > 0 && steady) return kCandidates[k];
  }
  std::size_t best = 2;  // comma
  for (std::size_t k = 0; k < kCandidates.size(); ++k) {
    if (lines.front()[k] > lines.front()[best]) best = k;
  }
  return kCandidates[best];
}

// Packed files that are no table as they stand, by their first bytes.
constexpr std::pair<std::string_view, const char*> kPackedFormats[] = {
    {"\x1F\x8B", "gzip-compressed"},
    {"\x28\xB5\x2F\xFD", "zstd-compressed"},
    {"\xFD"
     "7zXZ",
     "xz-compressed"},
    {"PK\x03\x04", "a zip archive (an Excel workbook is one)"},
    {"", "bzip2-compressed"},  // told by its block magic instead
};

// The records of a table, one at a time: RFC 4180 fields, any of the three line ends.
class RecordReader {
 public:
  RecordReader(std::FILE* input, const std::string& source, std::size_t block_bytes,
               std::size_t size_hint, const std::function<void(std::size_t, std::size_t)>& progress)
      : input_(input),
        source_(source),
        block_bytes_(std::max<std::size_t>(block_bytes, 1)),
        progress_(progress) {
    // Room for what BufferedLines holds (a few blocks, and the one that tops them up) from
    // the start: grown by doubling, the buffer would copy itself into fresh pages twice over.
    // No more than a file of known size needs, so that a small file's buffer stays small
    // (the first large array measures how the machine's fresh pages come in; see Paging).
    std::size_t room = kBufferedBlocks * block_bytes_ + block_bytes_;
    if (size_hint > 0) room = std::min(room, size_hint + block_bytes_);
    buffer_.reserve(room);
#ifndef _WIN32
    // A regular file is read by offset from where the stream stands, a part of the next
    // blocks on each thread (ReadInParts).
    struct stat info {};
    const int descriptor = ::fileno(input);
    if (descriptor >= 0 && ::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)) {
      const off_t at = ::ftello(input);
      if (at >= 0) {
        descriptor_ = descriptor;
        file_offset_ = static_cast<std::uint64_t>(at);
      }
    }
#endif
  }

  // Blocks of text that BufferedLines gathers before handing them out.
  static constexpr std::size_t kBufferedBlocks = 4;

  // Reads the first block, skips a byte-order mark, and returns the start of the text for
  // separator detection.
  std::string_view Start() {
    // The same sample whatever the block size, so that detection never depends on it.
    constexpr std::size_t kSampleBytes = std::size_t{64} << 10;
    while (buffer_.size() < kSampleBytes && !end_of_input_) Fill();
    if (Starts("\xEF\xBB\xBF")) position_ = 3;
    // bzip2: "BZh", the block size's digit, then the block's magic.
    const std::string_view start = Text().substr(position_);
    const bool bzip2 =
        start.starts_with("BZh") && start.size() >= 10 && start.substr(4, 6) == "1AY&SY";
    for (const auto& [magic, what] : kPackedFormats) {
      if (magic.empty() ? bzip2 : Starts(magic)) {
        throw RunError(ErrorKind::kInvalidArgument, source_,
                       std::string("the file is ") + what + ", not text; " +
                           (std::string_view(what).starts_with("a zip")
                                ? "save the sheet as CSV"
                                : "unpack it first, or pipe it in: gzip -dc, zstd -dc, xz -dc or "
                                  "bzip2 -dc FILE | coldiv-cli -"));
      }
    }
    if (Starts("\xFF\xFE") || Starts("\xFE\xFF")) {
      throw RunError(ErrorKind::kInvalidArgument, source_,
                     "the file is UTF-16 text (Excel's \"Unicode text\"); save it as CSV "
                     "UTF-8 or as tab-separated UTF-8 text");
    }
    return Text().substr(position_);
  }
  bool at_end_of_input() const { return end_of_input_; }
  void set_separator(char separator) { separator_ = separator; }

  // The next non-blank record, or false at the end of the input. `fields` keeps its strings'
  // storage from one record to the next; `count` says how many are this record's.
  bool Next(std::vector<std::string>& fields, std::size_t& count) {
    for (;;) {
      count = 0;
      line_ = next_line_;
      bool any_text = false;
      if (!ReadRecord(fields, count, any_text)) return false;
      if (any_text || count > 1) {
        ++records_;
        return true;
      }
      ++blank_lines_;  // nothing but a line end: skipped, as pandas and R do
    }
  }
  std::size_t line() const { return line_; }
  std::size_t next_line() const { return next_line_; }
  std::size_t blank_lines() const { return blank_lines_; }
  // Bytes of the input taken so far.
  std::size_t offset() const { return consumed_ + position_; }

  // The buffered text from the current position to its last LF (to its end, at the end of
  // the input), after reading a few blocks more when fewer are buffered (on `pool`'s threads,
  // when given and the input is a regular file).
  std::string_view BufferedLines(WorkerPool* pool) {
    const std::size_t want = kBufferedBlocks * block_bytes_;
    while (buffer_.size() - position_ < want && !end_of_input_) {
      Fill(CeilDiv(want - (buffer_.size() - position_), block_bytes_), pool);
    }
    const std::string_view rest(buffer_.data() + position_, buffer_.size() - position_);
    if (end_of_input_) return rest;
    const std::size_t last = rest.rfind('\n');
    return last == std::string_view::npos ? std::string_view{} : rest.substr(0, last + 1);
  }
  // Takes `bytes` of BufferedLines, which held `lines` whole records.
  void SkipLines(std::size_t bytes, std::size_t lines) {
    position_ += bytes;
    next_line_ += lines;
    records_ += lines;
  }

 private:
  std::string_view Text() const { return {buffer_.data(), buffer_.size()}; }

  bool Starts(std::string_view prefix) const {
    return Text().substr(position_).starts_with(prefix);
  }

  // Reads `blocks` blocks more after the text not yet taken.
  void Fill(std::size_t blocks = 1, WorkerPool* pool = nullptr) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(position_));
    consumed_ += position_;
    position_ = 0;
    const std::size_t kept = buffer_.size();
    const std::size_t wanted = blocks * block_bytes_;
    buffer_.resize(kept + wanted);
    std::size_t got = 0;
    if (descriptor_ >= 0) {
      got = ReadInParts(buffer_.data() + kept, wanted, file_offset_, pool,
                        [this](char* to, std::size_t size, std::uint64_t offset) {
                          return ReadFileAt(descriptor_, to, size, offset, source_, "reading");
                        });
      file_offset_ += got;
#ifndef _WIN32
      // The stream then stands at the end, as if it had been read through.
      if (got < wanted) ::fseeko(input_, static_cast<off_t>(file_offset_), SEEK_SET);
#endif
    } else {
      got = std::fread(buffer_.data() + kept, 1, wanted, input_);
      if (got < wanted && std::ferror(input_)) throw SystemError(errno, source_, "reading");
    }
    buffer_.resize(kept + got);
    if (got < wanted) end_of_input_ = true;
    if (progress_) progress_(consumed_ + buffer_.size(), records_);
  }

  // The next byte without taking it, or -1 at the end of the input.
  int Peek() {
    if (position_ == buffer_.size()) {
      if (end_of_input_) return -1;
      Fill();
      if (position_ == buffer_.size()) return -1;
    }
    return static_cast<unsigned char>(buffer_[position_]);
  }
  // The next byte, taken, or -1 at the end of the input.
  int Get() {
    const int ch = Peek();
    if (ch >= 0) ++position_;
    return ch;
  }

  // Consumes the LF of a CR LF pair after a CR, and counts the line.
  void EndOfLine(int ch) {
    if (ch == '\r' && Peek() == '\n') ++position_;
    ++next_line_;
  }

  std::string& NewField(std::vector<std::string>& fields, std::size_t& count) {
    if (count == fields.size()) fields.emplace_back();
    std::string& field = fields[count++];
    field.clear();
    return field;
  }

  bool ReadRecord(std::vector<std::string>& fields, std::size_t& count, bool& any_text) {
    int ch = Get();
    if (ch < 0) return false;
    std::string* field = &NewField(fields, count);
    for (;;) {
      if (ch < 0) return true;
      if (ch == separator_) {
        field = &NewField(fields, count);
      } else if (ch == '\r' || ch == '\n') {
        EndOfLine(ch);
        return true;
      } else if (ch == '"' && TrimBlanks(*field).empty()) {
        any_text = true;
        ReadQuoted(*field);
      } else {
        any_text = true;
        field->push_back(static_cast<char>(ch));
        // The rest of an unquoted field at once, up to the next byte that means something.
        const char* at = buffer_.data() + position_;
        const char* end = buffer_.data() + buffer_.size();
        const char* stop = at;
        while (stop != end && *stop != separator_ && *stop != '\r' && *stop != '\n' &&
               *stop != '"') {
          ++stop;
        }
        field->append(at, stop);
        position_ += static_cast<std::size_t>(stop - at);
        RequireFieldFits(*field);
      }
      ch = Get();
    }
  }

  // A field longer than any table holds (the bytes of /dev/zero, a file without line ends)
  // would grow without bound: an error naming its line instead.
  void RequireFieldFits(const std::string& field) const {
    constexpr std::size_t kLongestField = std::size_t{64} << 20;
    if (field.size() <= kLongestField) return;
    throw RunError(ErrorKind::kInvalidArgument, source_ + " line " + std::to_string(next_line_),
                   "a field of more than 64 MiB: is it a table? (a binary file or a device reads "
                   "as one endless field)");
  }

  // From after an opening quote to after the closing one and any blanks after it.
  void ReadQuoted(std::string& field) {
    const std::size_t opened_on = next_line_;
    field.clear();  // blanks before the opening quote
    for (;;) {
      int ch = Get();
      if (ch < 0) {
        throw RunError(ErrorKind::kInputPastEndOfFile,
                       source_ + " line " + std::to_string(opened_on),
                       "a quoted field is never closed (a quote mark missing)");
      }
      if (ch == '"') {
        if (Peek() == '"') {
          ++position_;
          field.push_back('"');
          continue;
        }
        break;
      }
      if (ch == '\r' || ch == '\n') {
        if (ch == '\r' && Peek() == '\n') {
          ++position_;
          field.push_back('\r');
          ch = '\n';
        }
        ++next_line_;
      }
      field.push_back(static_cast<char>(ch));
      if (field.size() % 4096 == 0) RequireFieldFits(field);
    }
    for (;;) {
      const int ch = Peek();
      if (ch < 0 || ch == separator_ || ch == '\r' || ch == '\n') return;
      if (!IsBlank(static_cast<char>(ch))) {
        throw RunError(ErrorKind::kTypeMismatch, source_ + " line " + std::to_string(next_line_),
                       "text after the closing quote of " + QuotedField(field) +
                           " (a quote inside a quoted field is written twice)");
      }
      ++position_;
    }
  }

  std::FILE* input_;
  int descriptor_ = -1;  // of a regular file, read by offset; -1 for a stream
  std::uint64_t file_offset_ = 0;
  const std::string& source_;
  std::size_t block_bytes_;
  const std::function<void(std::size_t, std::size_t)>& progress_;
  std::size_t records_ = 0;  // read so far, for the progress
  // Grown a block at a time and left unset until read into: a string would clear each block
  // before the read fills it.
  std::vector<char, LargeArrayAllocator<char>> buffer_;
  std::size_t position_ = 0;
  std::size_t consumed_ = 0;
  bool end_of_input_ = false;
  int separator_ = ',';
  std::size_t line_ = 1;       // where the current record starts
  std::size_t next_line_ = 1;  // where the next one starts
  std::size_t blank_lines_ = 0;
};

// Lines of plain numbers, the common case, read without the record reader's care for quotes
// and line ends: each line ends with LF (after an optional CR), its fields are split at the
// separator, and every field must read as a number. Parsing stops before the first line
// that needs more (a quote, a blank line, a lone CR, another number of fields, a field that
// is not a number): the record reader takes it, with its messages.
struct PlainLines {
  LargeDoubles values;  // paged as the matrix is
  std::vector<std::string> names;
  std::size_t lines = 0;
  std::size_t bytes = 0;  // of the whole lines taken
};

// One field of the common kind (ScanCommonNumber), blanks around it allowed, from p up to
// the separator or `end` (the line's): leaves p there and gives the value ParseTableField
// gives; false for anything else, which ParseTableField then reads. The text may be read up
// to `readable_end`, past the line: the quick reading then takes the line's last fields too
// (a number ends at the line end, which is no digit), rather than a padded copy of them.
bool ParseCommonField(const char*& p, const char* end, const char* readable_end, char separator,
                      double& value) {
  const char* q = p;
  while (q != end && IsBlank(*q)) ++q;
  q = ScanCommonNumber(q, end, readable_end, value);
  if (q == nullptr) return false;
  while (q != end && IsBlank(*q)) ++q;
  if (q != end && *q != separator) return false;
  p = q;
  return true;
}

bool HoldsQuoteOrCarriageReturn(std::string_view field) {
  return std::any_of(field.begin(), field.end(), [](char ch) { return ch == '"' || ch == '\r'; });
}

// What ParsePlainLines needs of the layout.
struct LineShape {
  const std::vector<FieldRole>& roles;
  std::size_t values;  // fields of the value role
  char separator;
  char decimal;
};

// Parses into `parsed`, whose arrays are emptied but keep their room: the pieces of every
// block reuse the same pages rather than fault in fresh ones.
void ParsePlainLines(std::string_view text, const LineShape& shape, PlainLines& parsed) {
  parsed.values.clear();
  parsed.names.clear();
  parsed.lines = 0;
  parsed.bytes = 0;
  // At most one value for every two bytes (a digit and a separator): room reserved once
  // costs only the pages the values fill, where growing would copy them into fresh ones.
  parsed.values.reserve(text.size() / 2 + shape.values);
  const std::size_t width = shape.roles.size();
  std::vector<double> line_values(shape.values);
  const char* text_end = text.data() + text.size();
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A quote or a CR within the line is left to the record reader. Only a name or a skipped
    // field can hold one here: a value field is plain only as a number, which holds neither.
    if (line.empty()) break;
    const char* p = line.data();
    const char* line_end = p + line.size();
    std::string_view name;
    bool plain = true;
    std::size_t v = 0;
    for (std::size_t i = 0; i < width && plain; ++i) {
      if (i > 0) {
        if (p == line_end) {  // fewer fields than the first line
          plain = false;
          break;
        }
        ++p;  // the separator
      }
      const FieldRole role = shape.roles[i];
      // A field of one digit before a separator (20,000 x 500 counts: the reading's CPU 35
      // against 150 ms).
      if (role == FieldRole::kValue &&
          ReadLoneDigit(p, line_end, shape.separator, shape.separator, line_values[v])) {
        ++v;
        ++p;
        continue;
      }
      // Straight into its place: a local that the slower reading below also takes by
      // reference lives on the stack, and going through it cost up to 8 of 20 ns a number.
      if (role == FieldRole::kValue &&
          ParseCommonField(p, line_end, text_end, shape.separator, line_values[v])) {
        ++v;
        continue;
      }
      double value = 0;
      const char* field_end = std::find(p, line_end, shape.separator);
      const std::string_view field(p, static_cast<std::size_t>(field_end - p));
      p = field_end;
      switch (role) {
        case FieldRole::kValue:
          if (ParseTableValue(field, shape.decimal, value) == FieldKind::kNumber) {
            line_values[v++] = value;
          } else {
            plain = false;
          }
          break;
        case FieldRole::kRowName:
          name = TrimBlanks(field);
          plain = !HoldsQuoteOrCarriageReturn(field);
          break;
        case FieldRole::kSkipped:
          plain = !HoldsQuoteOrCarriageReturn(field);
          break;
        case FieldRole::kTrailing:
          plain = TrimBlanks(field).empty();
          break;
      }
    }
    if (!plain || p != line_end) break;  // a field to look at, or more fields than the first
    parsed.values.insert(parsed.values.end(), line_values.begin(), line_values.end());
    if (shape.roles.front() == FieldRole::kRowName) parsed.names.emplace_back(name);
    ++parsed.lines;
    parsed.bytes = next;
    at = next;
  }
}

// ParsePlainLines over each block's text cut at line ends into a piece per thread of the
// pool (one piece without it), the pieces' values and names appended in order up to the
// first line that stopped one.
class PlainLineTaker {
 public:
  explicit PlainLineTaker(const LineShape& shape) : shape_(shape) {}

  // Returns the lines and bytes of `text` taken; their values go to `values` from line
  // `first_line` on. `text` starts `offset` bytes into an input of `size` bytes (0 when not
  // known), which sizes the values' room for the lines to come.
  std::pair<std::size_t, std::size_t> Take(std::string_view text, WorkerPool* pool,
                                           ColumnValues& values, std::size_t first_line,
                                           std::vector<std::string>& names, std::size_t offset,
                                           std::size_t size) {
    constexpr std::size_t kPieceBytes = std::size_t{256} << 10;
    const std::size_t threads = pool != nullptr ? pool->threads() : 1;
    const std::size_t wanted =
        std::max<std::size_t>(1, std::min<std::size_t>(threads, text.size() / kPieceBytes));
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t k = 1; k < wanted; ++k) {
      const std::size_t cut = text.find('\n', text.size() * k / wanted);
      if (cut == std::string_view::npos || cut + 1 <= start) continue;
      pieces.push_back(text.substr(start, cut + 1 - start));
      start = cut + 1;
    }
    pieces.push_back(text.substr(start));
    if (parsed_.size() < pieces.size()) parsed_.resize(pieces.size());
    const auto parse = [&](std::size_t k) { ParsePlainLines(pieces[k], shape_, parsed_[k]); };
    if (pieces.size() > 1) {
      pool->ParallelFor(pieces.size(), parse);
    } else {
      parse(0);
    }
    // The pieces that count, and the line where each one's values go.
    std::size_t lines = 0;
    std::size_t bytes = 0;
    std::size_t taken = 0;
    std::vector<std::size_t> first_lines;
    while (taken < pieces.size()) {
      const PlainLines& piece = parsed_[taken];
      first_lines.push_back(first_line + lines);
      for (std::string& name : parsed_[taken].names) names.push_back(std::move(name));
      lines += piece.lines;
      bytes += piece.bytes;
      ++taken;
      if (piece.bytes != pieces[taken - 1].size()) break;  // stopped before its end
    }
    values.MakeRoom(first_line + lines, first_line, offset + bytes, size, false);
    const auto place = [&](std::size_t k) {
      CopyRowsToColumns(parsed_[k].values.data(), values.columns(), parsed_[k].lines,
                        values.columns(), values.Column(0), values.capacity(), first_lines[k]);
    };
    if (taken > 1) {
      pool->ParallelFor(taken, place);
    } else {
      place(0);
    }
    return {lines, bytes};
  }

 private:
  const LineShape& shape_;
  std::vector<PlainLines> parsed_;  // each piece's, kept from block to block
};

// Whether the first column counts the lines from 0 or 1 (an index written as data): the rows
// then get its numbers as names.
bool HoldsLineNumbers(const double* first_column, std::size_t lines) {
  constexpr std::size_t kFewestLines = 5;  // fewer could be values by chance
  if (lines < kFewestLines) return false;
  const double start = first_column[0];
  if (start != 0 && start != 1) return false;
  for (std::size_t r = 0; r < lines; ++r) {
    if (first_column[r] != start + static_cast<double>(r)) return false;
  }
  return true;
}

}  // namespace

void RowLines::Add(std::size_t row, std::size_t line) {
  if (jumps_.empty() || line - row != jumps_.back().second - jumps_.back().first) {
    jumps_.emplace_back(row, line);
  }
}

std::size_t RowLines::LineOf(std::size_t row) const {
  auto after = std::upper_bound(jumps_.begin(), jumps_.end(), row,
                                [](std::size_t r, const auto& jump) { return r < jump.first; });
  if (after == jumps_.begin()) return 0;
  --after;
  return after->second + (row - after->first);
}

FieldKind ParseTableField(std::string_view field, double& value) {
  const std::string_view text = TrimBlanks(field);
  if (!IsWholeNumber(text))
    return IsMissingWord(text) ? FieldKind::kMissing : FieldKind::kNotANumber;
  return ScanLeadingNumber(text, value) == LeadingNumberStatus::kOk ? FieldKind::kNumber
                                                                    : FieldKind::kOverflow;
}

namespace {

// The first records, which decide the layout: comments, the header, and some lines of data
// (one of a wide table, whose records take tens of bytes a field).
struct FirstRecords {
  std::vector<TableRecord> records;
  std::vector<std::size_t> ends;  // byte offsets: the start, then each record's end
};

FirstRecords ReadFirstRecords(RecordReader& reader) {
  constexpr std::size_t kLayoutLines = 20;
  constexpr std::size_t kLayoutFields = std::size_t{1} << 16;
  constexpr std::size_t kMostComments = 1000;
  FirstRecords first;
  first.ends.push_back(reader.offset());
  std::vector<std::string> fields;
  std::size_t count = 0;
  std::size_t comments = 0;
  std::size_t kept_fields = 0;
  while (first.records.size() < comments + kLayoutLines + 1 &&
         (first.records.size() < comments + 2 || kept_fields < kLayoutFields) &&
         reader.Next(fields, count)) {
    kept_fields += count;
    // Moved, not copied: the reader starts the next record's fields afresh.
    fields.resize(count);
    first.records.push_back({reader.line(), std::move(fields)});
    fields.clear();
    first.ends.push_back(reader.offset());
    if (comments + 1 == first.records.size() && comments < kMostComments &&
        IsCommentRecord(first.records.back())) {
      ++comments;
    }
  }
  return first;
}

// The table's values as its lines give them, line by line, with the lines' names and where
// each line stands in the file.
struct LineValues {
  explicit LineValues(std::size_t per_line) : values(per_line) {}

  ColumnValues values;
  std::size_t first_column = 0;  // 1 once a column of line numbers has become the names
  std::vector<std::string> names;
  std::size_t lines = 0;
  RowLines row_lines;
};

// Takes the records of the data lines by the layout's roles, with the messages of every
// field that is not a value.
class RecordValues {
 public:
  RecordValues(const TableLayout& layout, char separator, const TableOptions& options,
               const std::string& source, LineValues& out)
      : layout_(layout),
        separator_(separator),
        options_(options),
        source_(source),
        out_(out),
        // A line of one field fewer than the first is one without the separator that ends
        // the others.
        shortest_(layout.roles.back() == FieldRole::kTrailing ? layout.width - 1 : layout.width) {}

  void Take(std::size_t line, const std::vector<std::string>& fields, std::size_t count) {
    if (count < shortest_ || count > layout_.width) {
      throw RunError(ErrorKind::kSubscriptOutOfRange, Line(line),
                     "the line has " + std::to_string(count) + " fields where " +
                         (layout_.width_from_header ? "the header has " : "the first line has ") +
                         std::to_string(layout_.width));
    }
    out_.values.Reserve(out_.lines + 1, out_.lines);
    std::size_t v = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& text = fields[i];
      switch (layout_.roles[i]) {
        case FieldRole::kRowName:
          out_.names.emplace_back(TrimBlanks(text));
          continue;
        case FieldRole::kSkipped:
          continue;
        case FieldRole::kTrailing:
          if (!TrimBlanks(text).empty()) {
            throw RunError(
                ErrorKind::kSubscriptOutOfRange, Line(line),
                QuotedField(text) + " stands after the separator that ends the other lines");
          }
          continue;
        case FieldRole::kValue:
          break;
      }
      out_.values.Column(v)[out_.lines] = Value(line, v, text);
      ++v;
    }
    out_.row_lines.Add(out_.lines++, line);
  }

 private:
  std::string Line(std::size_t line) const { return source_ + " line " + std::to_string(line); }

  std::string Cell(std::size_t line, std::size_t v) const {
    return Line(line) + ", column " +
           (layout_.header ? "\"" + layout_.column_names[v] + "\""
                           : std::to_string(layout_.column_numbers[v]));
  }

  double Value(std::size_t line, std::size_t v, const std::string& text) const {
    double value = 0;
    switch (ParseTableValue(text, layout_.decimal, value)) {
      case FieldKind::kNumber:
        return value;
      case FieldKind::kMissing:
        if (options_.missing == MissingValues::kError) {
          throw RunError(ErrorKind::kInvalidArgument, Cell(line, v),
                         "missing value " + QuotedField(TrimBlanks(text)) +
                             " (give --missing zero to read missing values as 0)");
        }
        return 0;
      case FieldKind::kNotANumber: {
        std::string detail = QuotedField(text) + " is not a number";
        if (separator_ == ',' && text.find(';') != std::string::npos) {
          detail += " (if the file is separated by semicolons, give --sep ';')";
        } else if (separator_ != ',' && layout_.decimal == '.' &&
                   text.find(',') != std::string::npos) {
          detail += " (if it is a decimal comma, give --decimal ,)";
        } else if (v == 0 && !layout_.row_names) {
          detail += " (if the first field names the row, give --row-names)";
        } else if (layout_.header) {
          detail += " (to leave the column out, give --drop " +
                    QuotedField(layout_.column_names[v]) + ")";
        }
        throw RunError(ErrorKind::kTypeMismatch, Cell(line, v), detail);
      }
      case FieldKind::kOverflow:
        break;
    }
    throw RunError(ErrorKind::kOverflow, Cell(line, v),
                   QuotedField(TrimBlanks(text)) + " lies beyond the double range");
  }

  const TableLayout& layout_;
  char separator_;
  const TableOptions& options_;
  const std::string& source_;
  LineValues& out_;
  std::size_t shortest_;
};

// The threads of a reading: the options' pool, or one of its own once there is enough to
// read for it to pay.
class ReadingPool {
 public:
  explicit ReadingPool(const TableOptions& options) : options_(options) {}

  WorkerPool* For(std::size_t bytes) {
    if (options_.pool != nullptr) return options_.pool;
    if (!own_ && bytes >= kPoolWorthBytes) own_.emplace(options_.threads);
    return own_ ? &*own_ : nullptr;
  }

 private:
  const TableOptions& options_;
  std::optional<WorkerPool> own_;
};

// Every data line's values: the first records' first, then the rest of the input, plain
// lines in bulk (on threads once the text is worth them) and any other record by record.
LineValues ReadLineValues(RecordReader& reader, FirstRecords first, const TableLayout& layout,
                          char separator, const TableOptions& options, const std::string& source,
                          ReadingPool& pool) {
  const std::size_t values_per_line = layout.column_names.size();
  LineValues out(values_per_line);
  if (options.size_hint > 0) {
    // Room for the whole file at the first lines' length: the columns then never grow by
    // copying, whose fresh pages cost more than the parsing (room that stays unused costs
    // no pages). At most one value for every two bytes.
    const std::size_t data_records = first.records.size() - layout.first_data;
    const std::size_t line_bytes = std::max<std::size_t>(
        1, (first.ends.back() - first.ends[layout.first_data]) / data_records);
    const std::size_t expected = options.size_hint / line_bytes * 11 / 10 + 1;
    out.values.SetCapacity(
        std::min(expected, options.size_hint / 2 / std::max<std::size_t>(values_per_line, 1) + 1),
        0);
  }
  RecordValues records(layout, separator, options, source, out);
  for (std::size_t k = layout.first_data; k < first.records.size(); ++k) {
    records.Take(first.records[k].line, first.records[k].fields, first.records[k].fields.size());
  }
  std::vector<TableRecord>().swap(first.records);

  const LineShape shape{layout.roles, values_per_line, separator, layout.decimal};
  PlainLineTaker plain_lines(shape);
  std::vector<std::string> fields;
  std::size_t count = 0;
  for (;;) {
    // Threads for the reading where what is left of a regular file is worth them.
    const std::size_t left =
        options.size_hint > reader.offset() ? options.size_hint - reader.offset() : 0;
    const std::string_view text = reader.BufferedLines(pool.For(left));
    if (!text.empty()) {
      const auto [taken_lines, taken_bytes] =
          plain_lines.Take(text, pool.For(text.size()), out.values, out.lines, out.names,
                           reader.offset(), options.size_hint);
      if (taken_lines > 0) {
        out.row_lines.Add(out.lines, reader.next_line());  // plain lines follow one another
        out.lines += taken_lines;
        reader.SkipLines(taken_bytes, taken_lines);
        continue;
      }
    }
    if (!reader.Next(fields, count)) break;
    records.Take(reader.line(), fields, count);
  }
  return out;
}

// An index written as data (pandas without index_col, R's "X"): when the first value of every
// line counts the lines, those numbers name the lines and leave the values. Returns the guess
// to tell the user, or "" when the first column is data.
std::string TakeLineNumbersAsNames(LineValues& lines, std::size_t& per_line,
                                   std::vector<std::string>& unit_names) {
  const double* numbers = lines.values.Column(0);
  if (!HoldsLineNumbers(numbers, lines.lines)) return "";
  const std::string guess = "column " + QuotedField(unit_names.front()) + " counts the lines (" +
                            (numbers[0] == 0 ? "0, 1, 2, ..." : "1, 2, 3, ...") +
                            "), so it names the rows; give --no-row-names to analyse it";
  for (std::size_t r = 0; r < lines.lines; ++r) {
    lines.names.push_back(std::to_string(static_cast<long long>(numbers[r])));
  }
  lines.first_column = 1;
  --per_line;
  unit_names.erase(unit_names.begin());
  return guess;
}

// The matrix of units from the values, and the units' names: each column a unit, or under
// transpose each line.
void ToUnits(LineValues& lines, std::size_t per_line, std::vector<std::string> column_names,
             bool row_names, bool transpose, ReadingPool& pool, Table& table) {
  DataMatrix& m = table.matrix;
  if (!transpose) {
    m.columns = per_line;
    m.rows = lines.lines;
    m.values = lines.values.TakeColumns(lines.first_column, lines.lines);
    table.unit_names = std::move(column_names);
    return;
  }
  m.columns = lines.lines;
  m.rows = per_line;
  m.values.resize(per_line * lines.lines);
  // Bands of lines side by side, each writing its own units, read from the columns where
  // they stand (`capacity` apart): no need to close them up first.
  const double* columns = lines.values.Column(lines.first_column);
  const std::size_t column_stride = lines.values.capacity();
  constexpr std::size_t kBandLines = 4096;
  const std::size_t bands = CeilDiv(lines.lines, kBandLines);
  const auto copy_band = [&](std::size_t band) {
    const std::size_t first = band * kBandLines;
    const std::size_t count = std::min(kBandLines, lines.lines - first);
    CopyRowsToColumns(columns + first, column_stride, per_line, count,
                      m.values.data() + first * per_line, per_line, 0);
  };
  WorkerPool* threads = pool.For(m.values.size() * sizeof(double));
  if (threads != nullptr && bands > 1) {
    threads->ParallelFor(bands, copy_band);
  } else {
    for (std::size_t band = 0; band < bands; ++band) copy_band(band);
  }
  lines.values.Clear();
  if (row_names) {
    table.unit_names = std::move(lines.names);
  } else {
    for (std::size_t u = 0; u < lines.lines; ++u) table.unit_names.push_back(std::to_string(u + 1));
  }
}

// How the file was read, in words, for the run's note.
std::string DescribeTable(const TableLayout& layout, bool row_numbers_as_names, std::size_t lines,
                          std::size_t per_line, bool transpose, std::size_t blank_lines) {
  std::string description = layout.description;
  if (row_numbers_as_names) description += ", row numbers in the first field";
  description += ", " + std::to_string(lines) + (lines == 1 ? " row" : " rows") + " of " +
                 std::to_string(per_line) + (per_line == 1 ? " value" : " values");
  if (transpose) description += ", each row a unit";
  if (blank_lines > 0) {
    description += ", " + std::to_string(blank_lines) + " blank line" +
                   (blank_lines == 1 ? "" : "s") + " skipped";
  }
  return description;
}

}  // namespace

Table ReadTable(std::FILE* input, const std::string& source, const TableOptions& options) {
  // The shape: separator, then the layout from the first records.
  RecordReader reader(input, source, options.block_bytes, options.size_hint, options.progress);
  const std::string_view sample = reader.Start();
  const char separator = options.separator != 0 ? options.separator
                                                : DetectSeparator(sample, reader.at_end_of_input());
  reader.set_separator(separator);
  FirstRecords first = ReadFirstRecords(reader);
  TableLayout layout = DecideTableLayout(first.records, separator, options, source);

  // The values, line by line.
  ReadingPool pool(options);
  LineValues lines =
      ReadLineValues(reader, std::move(first), layout, separator, options, source, pool);

  // The matrix of units.
  Table table;
  table.guesses = layout.guesses;
  table.lines = std::move(lines.row_lines);
  std::size_t per_line = layout.column_names.size();
  std::vector<std::string> unit_names = std::move(layout.column_names);  // held once
  bool row_numbers_as_names = false;
  if (layout.may_hold_row_numbers) {
    std::string guess = TakeLineNumbersAsNames(lines, per_line, unit_names);
    row_numbers_as_names = !guess.empty();
    if (row_numbers_as_names) table.guesses.push_back(std::move(guess));
  }
  ToUnits(lines, per_line, std::move(unit_names), layout.row_names || row_numbers_as_names,
          options.transpose, pool, table);

  table.layout = DescribeTable(layout, row_numbers_as_names, lines.lines, per_line,
                               options.transpose, reader.blank_lines());
  return table;
}

}  // namespace coldiv
