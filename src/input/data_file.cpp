#include "input/data_file.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/path_text.h"
#include "common/run_error.h"
#include "common/worker_pool.h"
#include "input/column_values.h"
#include "input/data_file_syntax.h"
#include "input/leading_number.h"
#include "input/read_in_parts.h"

namespace coldiv {
namespace {

constexpr std::size_t kFirstLineBlockSize = std::size_t{1} << 20;

std::string Where(const std::filesystem::path& path, std::size_t line) {
  return PathText(path) + " line " + std::to_string(line);
}

// Reads until `size` bytes are in or the file ends, so that a short read cannot split
// the byte-order mark.
std::size_t ReadFully(DataFileReader& file, char* buffer, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    std::size_t got = file.Read(buffer + total, size - total);
    if (got == 0) break;
    total += got;
  }
  return total;
}

// Bytes to read a file of `file_size` bytes in one go, with room to see its end; unbounded
// when the size is unknown (reported as 0), so the caller's own limit applies.
std::size_t BlockFor(std::size_t file_size) {
  return file_size == 0 ? std::numeric_limits<std::size_t>::max() : file_size + 16;
}

// Why a piece of the file failed, with the line counted within the piece; the reader adds
// the lines of the pieces before it.
struct ParseFailure {
  ErrorKind kind;
  std::size_t line;   // one-based within the piece
  std::size_t field;  // one-based, 0 when the whole line is meant
  std::string detail;
};

// Turns whole lines of the data file into rows. A piece starts at the start of a line; only
// the file's last piece may end inside a line.
class RowParser {
 public:
  explicit RowParser(std::size_t columns) : columns_(columns) {}
  // Rows straight into a matrix by columns: the piece's row i goes to row first_row + i of
  // `matrix`, which holds `rows` rows a column; a row past them is never written.
  RowParser(std::size_t columns, double* matrix, std::size_t rows, std::size_t first_row)
      : columns_(columns), matrix_(matrix), matrix_rows_(rows), first_row_(first_row) {}

  // False when a line failed; failure() then says why. Stops at the first failure.
  bool Parse(const char* data, std::size_t size, bool last_piece) {
    if (!Consume(data, size)) return false;
    if (last_piece && line_has_bytes_) return EndField(carry_) && EndLine();
    return true;
  }

  std::size_t rows() const { return line_ - 1; }
  bool lines_hold_line_feeds() const { return lines_hold_line_feeds_; }
  bool saw_carriage_return() const { return saw_carriage_return_; }
  const ParseFailure& failure() const { return failure_; }
  LargeDoubles& values() { return values_; }

 private:
  bool Consume(const char* data, std::size_t size) {
    const char* pos = data;
    const char* end = data + size;
    while (pos < end) {
      // A plain number that runs up to the comma or the line end is the whole field: read
      // once, without first looking for the field's end (a plain number holds no line feed).
      double value;
      const char* number_end = ReadLoneDigit(pos, end, kFieldSeparator, kLineEnd, value)
                                   ? pos + 1
                                   : ScanCommonNumber(pos, end, value);
      const bool plain = number_end != nullptr && number_end < end &&
                         (*number_end == kFieldSeparator || *number_end == kLineEnd);
      const char* delimiter = plain ? number_end : FindFieldEnd(pos, end, lines_hold_line_feeds_);
      if (delimiter == end) {
        // Only the last piece of the file ends inside a line; its last field waits here.
        carry_.assign(pos, end);
        if (pos < end) line_has_bytes_ = true;
        return true;
      }
      std::string_view field(pos, static_cast<std::size_t>(delimiter - pos));
      if (!field.empty()) line_has_bytes_ = true;
      const auto end_field = [&] {
        if (!plain) return EndField(field);
        StoreField(value);
        return true;
      };
      if (*delimiter == kFieldSeparator) {
        line_has_bytes_ = true;
        if (!end_field()) return false;
        pos = delimiter + 1;
      } else {
        saw_carriage_return_ = true;
        if (line_has_bytes_ && !end_field()) return false;
        if (!EndLine()) return false;
        pos = PastLineEnd(delimiter, end);
      }
    }
    return true;
  }

  bool Fail(ErrorKind kind, std::size_t field, std::string detail) {
    failure_ = {kind, line_, field, std::move(detail)};
    return false;
  }

  // Fields go straight into the row's place in `values_`; a line that then turns out short
  // fails the whole piece, so its half-written row is never used.
  bool EndField(std::string_view field) {
    double value = 0.0;
    if (field_ < columns_ && ScanLeadingNumber(field, value) == LeadingNumberStatus::kOverflow) {
      return Fail(ErrorKind::kOverflow, field_ + 1, "the number lies beyond the double range");
    }
    StoreField(value);
    return true;
  }

  // The field's value in its row's place (a field past the first line's count is dropped).
  void StoreField(double value) {
    if (field_ == 0 && matrix_ == nullptr) values_.resize(values_.size() + columns_);
    if (field_ < columns_) {
      if (matrix_ == nullptr) {
        values_[values_.size() - columns_ + field_] = value;
      } else if (const std::size_t row = first_row_ + line_ - 1; row < matrix_rows_) {
        matrix_[field_ * matrix_rows_ + row] = value;
      }
    }
    ++field_;
  }

  bool EndLine() {
    if (columns_ == 0) {
      return Fail(ErrorKind::kSubscriptOutOfRange, 0,
                  "the first line is empty, so the data file has no columns");
    }
    if (field_ < columns_) {
      return Fail(ErrorKind::kSubscriptOutOfRange, 0,
                  "field " + std::to_string(field_ + 1) + " is missing (the line has " +
                      std::to_string(field_) + (field_ == 1 ? " field" : " fields") +
                      ", the first line has " + std::to_string(columns_) + ")");
    }
    ++line_;
    field_ = 0;
    line_has_bytes_ = false;
    return true;
  }

  std::size_t columns_;
  LargeDoubles values_;       // row-major, since n is known only at the end
  double* matrix_ = nullptr;  // or the matrix by columns, when n is known before
  std::size_t matrix_rows_ = 0;
  std::size_t first_row_ = 0;
  std::string carry_;
  std::size_t line_ = 1;
  std::size_t field_ = 0;
  bool line_has_bytes_ = false;
  bool lines_hold_line_feeds_ = false;
  bool saw_carriage_return_ = false;
  ParseFailure failure_{};
};

// Ends of pieces: just past a line end (CR, or CR LF), near equal shares of [0, size).
std::vector<std::size_t> PieceEnds(const char* data, std::size_t size, std::size_t pieces) {
  std::vector<std::size_t> ends;
  std::size_t previous = 0;
  for (std::size_t i = 1; i < pieces; ++i) {
    std::size_t at = std::max(previous, size / pieces * i);
    const char* cr = FindLineEnd(data + at, data + size);
    if (cr == nullptr) break;
    at = static_cast<std::size_t>(PastLineEnd(cr, data + size) - data);
    if (at >= size) break;
    ends.push_back(at);
    previous = at;
  }
  ends.push_back(size);
  return ends;
}

}  // namespace

std::size_t CountColumns(const std::filesystem::path& path) {
  DataFileReader file(path);
  // A small file needs no more than its size (plus room to see its end); a file whose size
  // is not reported (0, as procfs gives) gets the full block.
  std::vector<char> block(std::min(kFirstLineBlockSize, BlockFor(file.file_size())));
  std::size_t size = ReadFully(file, block.data(), block.size());
  std::size_t start = ByteOrderMarkLength(std::string_view(block.data(), size));
  if (size == start) {
    throw RunError(ErrorKind::kInputPastEndOfFile, PathText(path),
                   "the data file is empty, so there is no first line");
  }
  if (block[start] == kLineEnd) return 0;
  std::size_t commas = 0;
  bool passed_line_feed = false;  // a character of its field, like any other
  for (;;) {
    const char* end = block.data() + size;
    for (const char* p = FindFieldEnd(block.data() + start, end, passed_line_feed); p < end;
         p = FindFieldEnd(p + 1, end, passed_line_feed)) {
      if (*p == kLineEnd) return commas + 1;
      ++commas;
    }
    size = file.Read(block.data(), block.size());
    if (size == 0) return commas + 1;
    start = 0;
  }
}

const char* WideTextEncoding(std::string_view start) {
  // UTF-32 first: its little-endian mark begins with UTF-16's.
  if (start.starts_with(std::string_view("\xFF\xFE\0\0", 4))) return "UTF-32 (little-endian)";
  if (start.starts_with(std::string_view("\0\0\xFE\xFF", 4))) return "UTF-32 (big-endian)";
  if (start.starts_with("\xFF\xFE")) return "UTF-16 (little-endian)";
  if (start.starts_with("\xFE\xFF")) return "UTF-16 (big-endian)";
  // Without a mark: in the first few characters, every second (or fourth) byte is zero.
  if (start.size() < 8) return nullptr;
  const auto zeros_at = [&](std::size_t offset, std::size_t step) {
    for (std::size_t i = offset; i < 8; i += step) {
      if (start[i] != '\0') return false;
    }
    return true;
  };
  const auto no_zeros_at = [&](std::size_t offset, std::size_t step) {
    for (std::size_t i = offset; i < 8; i += step) {
      if (start[i] == '\0') return false;
    }
    return true;
  };
  if (no_zeros_at(0, 4) && zeros_at(1, 4) && zeros_at(2, 4) && zeros_at(3, 4)) {
    return "UTF-32 (little-endian)";
  }
  if (zeros_at(0, 4) && zeros_at(1, 4) && zeros_at(2, 4) && no_zeros_at(3, 4)) {
    return "UTF-32 (big-endian)";
  }
  if (no_zeros_at(0, 2) && zeros_at(1, 2)) return "UTF-16 (little-endian)";
  if (zeros_at(0, 2) && no_zeros_at(1, 2)) return "UTF-16 (big-endian)";
  return nullptr;
}

RunError WithEncodingNote(const RunError& error, const std::filesystem::path& path) {
  std::string start(16, '\0');
  try {
    DataFileReader file(path);
    start.resize(ReadFully(file, start.data(), start.size()));
  } catch (const RunError&) {
    return error;
  }
  const char* encoding = WideTextEncoding(start);
  if (encoding == nullptr) return error;
  const std::string note = std::string("the data file is ") + encoding +
                           " text, as Notepad's \"Unicode\" and PowerShell's \">\" write it; "
                           "save it as UTF-8 or ANSI";
  // The encoding first: what follows is only what reading its bytes as they stand gave.
  return RunError(error.kind(), error.where(),
                  error.detail().empty() ? note : note + " (read as bytes: " + error.detail() + ")")
      .At(error.column(), error.rows());
}

RunError WithLineFeedNote(const RunError& error, const LineEndNotes& line_ends) {
  if (!line_ends.lone_line_feeds) return error;
  if (!line_ends.carriage_returns) {
    std::string lead =
        "the data file's lines end with a lone line feed (LF), which does not end a line here "
        "(lines end with CR or CR LF), so the whole file was read as one line";
    std::string then = error.where();
    if (!error.detail().empty()) then += (then.empty() ? "" : ": ") + error.detail();
    return RunError(error.kind(), "", then.empty() ? lead : lead + "; then, at " + then);
  }
  constexpr const char* kNote =
      "note: the data file holds lone line feeds (LF), which do not end a line here; lines "
      "must end with CR or CR LF, so LF-separated lines were read as one long line";
  std::string detail = error.detail().empty() ? kNote : error.detail() + " (" + kNote + ")";
  return RunError(error.kind(), error.where(), detail);
}

namespace {

// Where a block's whole lines end: just past its last CR (and the LF after it, when the
// block holds it), or `start` when the block holds no CR. The rest carries over.
std::size_t WholeLinesEnd(const char* block, std::size_t start, std::size_t filled) {
  return static_cast<std::size_t>(PastLastLineEnd(block + start, block + filled) - block);
}

// Removes the blanks, tabs and line feeds of an unfinished field, which its leading number
// ignores, keeping one blank when nothing else is left so that the field still exists.
// Returns the field's new size. Its line feeds are lone ones: the field holds no CR.
std::size_t DropRemovedCharacters(char* field, std::size_t size, LineEndNotes& line_ends) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const char ch = field[i];
    if (IsRemovedCharacter(ch)) {
      line_ends.lone_line_feeds |= ch == '\n';
      continue;
    }
    field[kept++] = ch;
  }
  if (kept == 0 && size > 0) field[kept++] = ' ';
  return kept;
}

// The rows of the file in file order, from parsers of its pieces, straight into the
// matrix's columns: a block's rows are counted before it is parsed (one per line end, and one
// for any text after the file's last), so each piece writes its rows in their place, with no
// row-major copy of the file and no transposition of it (whose fresh pages cost more than the
// parsing). Raises the first failing line's error, counted in the whole file.
class RowCollector {
 public:
  RowCollector(std::size_t columns, std::size_t file_size, WorkerPool& pool,
               const std::filesystem::path& path, LineEndNotes& line_ends)
      : columns_(columns),
        file_size_(file_size),
        pool_(pool),
        path_(path),
        line_ends_(line_ends),
        values_(columns) {}

  std::size_t rows() const { return rows_; }

  // Takes the rows of a parser that has ended, or raises the failure of its first failing
  // line. A parser with rows of its own (a line longer than a block) says how many bytes of
  // the file they took and whether they end it, for the columns' room.
  void Collect(RowParser& parser, bool succeeded, std::size_t own_bytes = 0,
               bool own_rows_end_file = false) {
    line_ends_.lone_line_feeds |= parser.lines_hold_line_feeds();
    line_ends_.carriage_returns |= parser.saw_carriage_return();
    if (!succeeded) {
      const ParseFailure& failure = parser.failure();
      std::string where = Where(path_, rows_ + failure.line);
      if (failure.field > 0) where += " field " + std::to_string(failure.field);
      throw WithLineFeedNote(RunError(failure.kind, where, failure.detail), line_ends_);
    }
    // A parser with rows of its own: they go to their place, the room made as for a block of
    // lines, so that a file of such lines is not grown into by halves (two copies at once).
    if (const LargeDoubles& own = parser.values(); !own.empty()) {
      const std::size_t rows = own.size() / columns_;
      MakeRoom(rows, own_bytes, own_rows_end_file);
      CopyRowsToColumns(own.data(), columns_, rows, columns_, values_.Column(0), values_.capacity(),
                        rows_);
    }
    rows_ += parser.rows();
  }

  // Parses the whole lines `data[0, size)` in pieces on the pool's threads.
  void ParseLines(const char* data, std::size_t size, bool ends_file) {
    const std::vector<std::size_t> ends = PieceEnds(data, size, pool_.threads() * 4);
    std::vector<std::size_t> first_row(ends.size() + 1, 0);
    pool_.ParallelFor(ends.size(), [&](std::size_t i) {
      first_row[i + 1] = CountLineEnds(data + (i == 0 ? 0 : ends[i - 1]), data + ends[i]);
    });
    for (std::size_t i = 0; i < ends.size(); ++i) first_row[i + 1] += first_row[i];
    // Text after the file's last line end is a last line, as the parser ends the file.
    const std::size_t rows =
        first_row.back() + (ends_file && WholeLinesEnd(data, 0, size) < size ? 1 : 0);
    MakeRoom(rows, size, ends_file);

    std::vector<RowParser> parsers;
    parsers.reserve(ends.size());
    for (std::size_t i = 0; i < ends.size(); ++i) {
      parsers.emplace_back(columns_, values_.Column(0), values_.capacity(), rows_ + first_row[i]);
    }
    std::vector<char> succeeded(ends.size(), 1);
    pool_.ParallelFor(ends.size(), [&](std::size_t i) {
      const std::size_t begin = i == 0 ? 0 : ends[i - 1];
      succeeded[i] =
          parsers[i].Parse(data + begin, ends[i] - begin, ends_file && i + 1 == ends.size());
    });
    const std::size_t expected = rows_ + rows;
    for (std::size_t i = 0; i < parsers.size(); ++i) Collect(parsers[i], succeeded[i]);
    if (rows_ != expected) {
      throw std::logic_error("the data file's rows were not counted as the parser reads them");
    }
  }

  // The matrix, its columns closed up in place.
  DataMatrix TakeMatrix() {
    DataMatrix matrix;
    matrix.columns = columns_;
    matrix.rows = rows_;
    matrix.values = values_.TakeColumns(0, rows_);
    return matrix;
  }

 private:
  // Room for `rows` rows of `bytes` (a block's lines, or a long line) after those taken.
  void MakeRoom(std::size_t rows, std::size_t bytes, bool ends_file) {
    parsed_bytes_ += bytes;
    values_.MakeRoom(rows_ + rows, rows_, parsed_bytes_, file_size_, ends_file);
  }

  std::size_t columns_;
  std::size_t file_size_;  // 0 when not known
  WorkerPool& pool_;
  const std::filesystem::path& path_;
  LineEndNotes& line_ends_;
  ColumnValues values_;
  std::size_t rows_ = 0;
  std::size_t parsed_bytes_ = 0;  // of the lines taken so far
};

// The file a block at a time: the block's bytes, where its text starts (past a byte-order
// mark, or the LF of a line end split between blocks), and the part of the last block that
// carries over into the next.
class BlockBuffer {
 public:
  // Reading stops when a block comes back short, so a buffer just larger than the file reads
  // it whole; a file that grows meanwhile only takes more blocks. The file is read from its
  // start, each block in parts on the threads of `pool`.
  BlockBuffer(DataFileReader& file, std::size_t block_bytes, WorkerPool& pool)
      : file_(file),
        pool_(pool),
        bytes_(std::max<std::size_t>(std::min(block_bytes, BlockFor(file.file_size())), 16)) {
    filled_ = ReadNext(bytes_.data(), bytes_.size());
    start_ = ByteOrderMarkLength(std::string_view(bytes_.data(), filled_));
    bytes_read_ = filled_;
  }

  char* data() { return bytes_.data(); }
  std::size_t start() const { return start_; }
  std::size_t filled() const { return filled_; }
  std::size_t bytes_read() const { return bytes_read_; }
  // The block came back short: the file ends in it.
  bool at_end() const { return filled_ < bytes_.size(); }

  // Where the block's byte `at` stands in the file (near enough once a lone field shrank).
  std::size_t FileOffset(std::size_t at) const { return bytes_read_ - filled_ + at; }
  // The last comma in (from, filled], just past it; `from` when there is none.
  std::size_t PastLastComma(std::size_t from) const {
    std::size_t comma = filled_;
    while (comma > from && bytes_[comma - 1] != kFieldSeparator) --comma;
    return comma;
  }

  // One field fills the whole block: drops what the leading-number rule removes anyway,
  // and once its leading number has ended, all but the character that ended it, rather than
  // grow the block (a field of digits still grows it).
  void ShrinkLoneField(LineEndNotes& line_ends) {
    filled_ = DropRemovedCharacters(bytes_.data(), filled_, line_ends);
    const std::size_t number = NumberPrefixLength(std::string_view(bytes_.data(), filled_));
    if (number < filled_) filled_ = number + 1;
  }

  // Keeps [cut, filled) at the front, doubling the block when that already fills it, and
  // reads the next bytes after it.
  void CarryOverFrom(std::size_t cut) {
    // A CR that ends the block may have the LF of the same line end in the next block; an LF
    // that ends it has been taken already, and an LF that follows it is a lone one.
    const bool cut_after_carriage_return =
        cut == filled_ && cut > start_ && bytes_[cut - 1] == kLineEnd;
    const std::size_t rest = filled_ - cut;
    std::memmove(bytes_.data(), bytes_.data() + cut, rest);
    if (rest == bytes_.size()) bytes_.resize(bytes_.size() * 2);
    const std::size_t got = ReadNext(bytes_.data() + rest, bytes_.size() - rest);
    bytes_read_ += got;
    filled_ = rest + got;
    start_ = cut_after_carriage_return && filled_ > 0 && bytes_[0] == '\n' ? 1 : 0;
  }

 private:
  // `size` bytes after those read so far, fewer only where the file ends.
  std::size_t ReadNext(char* to, std::size_t size) {
    return ReadInParts(to, size, bytes_read_, &pool_,
                       [this](char* part, std::size_t part_size, std::uint64_t offset) {
                         return file_.ReadAt(part, part_size, offset);
                       });
  }

  DataFileReader& file_;
  WorkerPool& pool_;
  std::vector<char, LargeArrayAllocator<char>> bytes_;
  std::size_t filled_ = 0;
  std::size_t start_ = 0;
  std::size_t bytes_read_ = 0;
};

}  // namespace

DataMatrix ReadDataMatrix(DataFileReader& file, std::size_t columns, const ReadOptions& options) {
  std::optional<WorkerPool> own_pool;
  WorkerPool& pool = options.pool != nullptr ? *options.pool : own_pool.emplace(options.threads);
  file.line_ends_ = {};
  BlockBuffer block(file, options.block_bytes, pool);
  RowCollector rows(columns, file.file_size(), pool, file.path(), file.line_ends_);
  // A line longer than a block is parsed on its own, a block at a time up to the block's
  // last comma, so that only its unfinished field is carried over, not the whole line.
  std::optional<RowParser> long_line;
  std::size_t long_line_start = 0;  // where it starts in the file

  for (;;) {
    const bool at_end = block.at_end();
    // Before the last block is parsed, so that a truncated file is reported as such rather
    // than as a short last line.
    if (at_end) file.RequireUnchanged(block.bytes_read());
    const char* data = block.data();
    std::size_t begin = block.start();
    if (long_line) {
      const char* cr = FindLineEnd(data + begin, data + block.filled());
      if (cr != nullptr || at_end) {  // the long line ends in this block, or with the file
        const std::size_t line_end =
            cr != nullptr ? static_cast<std::size_t>(PastLineEnd(cr, data + block.filled()) - data)
                          : block.filled();
        const bool ends_file = cr == nullptr;
        rows.Collect(*long_line, long_line->Parse(data + begin, line_end - begin, ends_file),
                     block.FileOffset(line_end) - long_line_start, ends_file);
        long_line.reset();
        begin = line_end;
      }
    }
    std::size_t cut = begin;
    if (!long_line) {
      cut = at_end ? block.filled() : WholeLinesEnd(data, begin, block.filled());
      if (cut > begin) rows.ParseLines(data + begin, cut - begin, at_end);
      if (cut == begin && begin < block.filled()) {  // no CR left
        long_line.emplace(columns);
        long_line_start = block.FileOffset(cut);
      }
    }
    if (long_line && !at_end) {
      // Its complete fields: up to and including the block's last comma.
      if (const std::size_t comma = block.PastLastComma(cut); comma > cut) {
        if (!long_line->Parse(data + cut, comma - cut, false)) rows.Collect(*long_line, false);
        cut = comma;
      } else if (cut == 0) {
        block.ShrinkLoneField(file.line_ends_);
      }
    }
    if (options.progress) options.progress(block.bytes_read(), rows.rows());
    if (at_end) break;
    block.CarryOverFrom(cut);
  }
  return rows.TakeMatrix();
}

}  // namespace coldiv
