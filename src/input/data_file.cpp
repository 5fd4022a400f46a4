#include "input/data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_error.h"
#include "input/leading_number.h"

namespace coldiv {
namespace {

constexpr std::size_t kBlockSize = std::size_t{1} << 20;
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

std::string Where(const std::filesystem::path& path, std::size_t line) {
  return path.string() + " line " + std::to_string(line);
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

std::size_t SkipByteOrderMark(const char* data, std::size_t size) {
  if (std::string_view(data, size).starts_with(kUtf8ByteOrderMark)) {
    return kUtf8ByteOrderMark.size();
  }
  return 0;
}

// Turns the bytes of the data file into rows, one block at a time. A field split by a
// block boundary is gathered in `carry_`; all other fields are read in place.
class RowParser {
 public:
  RowParser(const std::filesystem::path& path, std::size_t columns)
      : path_(path), columns_(columns), row_(columns, 0.0) {}

  void Consume(const char* data, std::size_t size) {
    const char* pos = data;
    const char* end = data + size;
    if (after_carriage_return_ && pos < end) {
      if (*pos == '\n') ++pos;
      after_carriage_return_ = false;
    }
    while (pos < end) {
      const char* delimiter = pos;
      while (delimiter < end && *delimiter != ',' && *delimiter != '\r') {
        if (*delimiter == '\n') lines_hold_line_feeds_ = true;
        ++delimiter;
      }
      if (delimiter == end) {
        carry_.append(pos, end);
        if (pos < end) line_has_bytes_ = true;
        return;
      }
      std::string_view field(pos, static_cast<std::size_t>(delimiter - pos));
      if (!carry_.empty()) {
        carry_.append(pos, delimiter);
        field = carry_;
      }
      if (!field.empty()) line_has_bytes_ = true;
      if (*delimiter == ',') {
        line_has_bytes_ = true;
        EndField(field);
      } else {
        if (line_has_bytes_) EndField(field);
        EndLine();
      }
      carry_.clear();
      pos = delimiter + 1;
      if (*delimiter == '\r') {
        if (pos == end) {
          after_carriage_return_ = true;
        } else if (*pos == '\n') {
          ++pos;
        }
      }
    }
  }

  // The last line needs no line end.
  void Finish() {
    if (line_has_bytes_) {
      EndField(carry_);
      EndLine();
    }
  }

  std::size_t rows() const { return line_ - 1; }
  bool lines_hold_line_feeds() const { return lines_hold_line_feeds_; }
  std::vector<double>& row_major_values() { return values_; }

 private:
  void EndField(std::string_view field) {
    if (field_ < columns_) {
      double value = 0.0;
      if (ScanLeadingNumber(field, value) == LeadingNumberStatus::kOverflow) {
        throw RunError(ErrorKind::kOverflow,
                       Where(path_, line_) + " field " + std::to_string(field_ + 1),
                       "the number lies beyond the double range");
      }
      row_[field_] = value;
    }
    ++field_;
  }

  void EndLine() {
    if (columns_ == 0) {
      throw RunError(ErrorKind::kSubscriptOutOfRange, Where(path_, line_),
                     "the first line is empty, so the data file has no columns");
    }
    if (field_ < columns_) {
      std::string detail = "field " + std::to_string(field_ + 1) + " is missing (the line has " +
                           std::to_string(field_) + (field_ == 1 ? " field" : " fields") +
                           ", the first line has " + std::to_string(columns_) + ")";
      throw RunError(ErrorKind::kSubscriptOutOfRange, Where(path_, line_), detail);
    }
    values_.insert(values_.end(), row_.begin(), row_.end());
    ++line_;
    field_ = 0;
    line_has_bytes_ = false;
  }

  const std::filesystem::path& path_;
  std::size_t columns_;
  std::vector<double> row_;
  std::vector<double> values_;  // row-major while reading, since n is known only at the end
  std::string carry_;
  std::size_t line_ = 1;   // one-based number of the line being read
  std::size_t field_ = 0;  // zero-based index of the field being read
  bool line_has_bytes_ = false;
  bool after_carriage_return_ = false;
  bool lines_hold_line_feeds_ = false;
};

}  // namespace

DataFileReader::DataFileReader(const std::filesystem::path& path) : path_(path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is rejected below.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    int error = errno;
    if (error == ENOENT && !std::filesystem::is_directory(path.parent_path())) {
      throw RunError(ErrorKind::kPathNotFound, path.string(), "the folder does not exist");
    }
    throw SystemError(error, path.string(), "opening the data file");
  }
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw RunError(
        ErrorKind::kPathFileAccess, path.string(),
        S_ISDIR(info.st_mode) ? "this is a folder, not a data file" : "this is not a regular file");
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  file_size_ = static_cast<std::size_t>(info.st_size);
}

DataFileReader::~DataFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t DataFileReader::Read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = ::read(fd_, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw SystemError(errno, path_.string(), "reading the data file");
  }
}

std::size_t CountColumns(const std::filesystem::path& path) {
  DataFileReader file(path);
  std::vector<char> block(kBlockSize);
  std::size_t size = ReadFully(file, block.data(), block.size());
  std::size_t start = SkipByteOrderMark(block.data(), size);
  if (size == start) {
    throw RunError(ErrorKind::kInputPastEndOfFile, path.string(),
                   "the data file is empty, so there is no first line");
  }
  if (block[start] == '\r') return 0;
  std::size_t commas = 0;
  for (;;) {
    for (std::size_t i = start; i < size; ++i) {
      if (block[i] == '\r') return commas + 1;
      if (block[i] == ',') ++commas;
    }
    size = file.Read(block.data(), block.size());
    if (size == 0) return commas + 1;
    start = 0;
  }
}

RunError WithLineFeedNote(const RunError& error) {
  constexpr const char* kNote =
      "note: the data file holds lone line feeds (LF), which do not end a line here; lines "
      "must end with CR or CR LF, so LF-separated lines were read as one long line";
  std::string detail = error.detail().empty() ? kNote : error.detail() + " (" + kNote + ")";
  return RunError(error.kind(), error.where(), detail);
}

DataMatrix ReadDataMatrix(DataFileReader& file, std::size_t columns, ReadProgress progress,
                          void* progress_context) {
  RowParser parser(file.path(), columns);
  std::vector<char> block(kBlockSize);
  std::size_t size = ReadFully(file, block.data(), block.size());
  std::size_t start = SkipByteOrderMark(block.data(), size);
  std::size_t bytes_read = 0;
  try {
    while (size > 0) {
      parser.Consume(block.data() + start, size - start);
      bytes_read += size;
      if (progress != nullptr) progress(progress_context, bytes_read, parser.rows());
      size = file.Read(block.data(), block.size());
      start = 0;
    }
    parser.Finish();
  } catch (const RunError& error) {
    if (!parser.lines_hold_line_feeds()) throw;
    throw WithLineFeedNote(error);
  }

  DataMatrix matrix;
  matrix.columns = columns;
  matrix.rows = parser.rows();
  matrix.lines_hold_line_feeds = parser.lines_hold_line_feeds();
  std::vector<double>& row_major = parser.row_major_values();
  matrix.values.resize(row_major.size());
  for (std::size_t r = 0; r < matrix.rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      matrix.values[c * matrix.rows + r] = row_major[r * columns + c];
    }
  }
  return matrix;
}

}  // namespace coldiv
