// Reading the data file: one row per line, one column per comma-separated field.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>

#include "analysis/data_matrix.h"
#include "common/run_error.h"

namespace coldiv {

/// An open data file, read in large blocks. Only regular files are accepted, so a FIFO or a
/// device planted at the data path fails at once instead of blocking the run.
class DataFileReader {
 public:
  /// Opens `path` for reading; raises "file not found", "path not found",
  /// "permission denied" or "path/file access error" (a directory or other non-file).
  explicit DataFileReader(const std::filesystem::path& path);
  ~DataFileReader();
  DataFileReader(const DataFileReader&) = delete;
  DataFileReader& operator=(const DataFileReader&) = delete;

  /// Reads up to `size` bytes; returns 0 at the end of the file. Raises on a read error.
  std::size_t Read(char* buffer, std::size_t size);
  /// The size of the file when it was opened, for progress estimates.
  std::size_t file_size() const { return file_size_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::size_t file_size_ = 0;
};

/// The number of fields C of the data file's first line (0 when that line is empty).
/// Opens and closes the file itself. Raises "input past end of file" for an empty file.
/// A UTF-8 byte-order mark at the start is not data and is skipped.
std::size_t CountColumns(const std::filesystem::path& path);

/// Called after each block with the bytes consumed so far and the rows stored.
using ReadProgress = std::function<void(std::size_t bytes_read, std::size_t rows_read)>;

struct ReadOptions {
  /// Threads that parse lines; 0 means one per hardware thread. The matrix never depends on it.
  unsigned threads = 0;
  /// Bytes read at a time (at least 16); a longer line makes one block larger.
  std::size_t block_bytes = std::size_t{8} << 20;
  ReadProgress progress;
};

/// Reads every line of `file`, from its beginning, as one row of C values.
///
/// A line ends at CR or CR LF; a lone LF stays inside its line. An empty line has no fields;
/// a line with fewer than C fields raises "subscript out of range" naming the line and the
/// first missing field; fields beyond the first C are ignored; each field is read by the
/// leading-number rule, and a number beyond the double range raises "overflow" naming its
/// line and field. The last line needs no line end, and a line end at the end of the file
/// does not start a further line.
///
/// The file is read in blocks of several megabytes; the whole lines of a block are cut into
/// pieces that are parsed in parallel, then stored in file order. Memory: the matrix twice
/// (rows as read, then columns), plus one block.
DataMatrix ReadDataMatrix(DataFileReader& file, std::size_t columns,
                          const ReadOptions& options = {});

/// The same error with a note that the data file's lone line feeds did not end its lines,
/// since that is the likely cause of a failure on such a file.
RunError WithLineFeedNote(const RunError& error);

}  // namespace coldiv
