// Reading the data file: one row per line, one column per comma-separated field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "analysis/data_matrix.h"
#include "common/run_error.h"

namespace coldiv {

struct ReadOptions;
class WorkerPool;

/// What reading noticed about the file's line ends, to explain a failure on a file whose
/// lines were meant to end with a lone line feed (LF).
struct LineEndNotes {
  bool lone_line_feeds = false;   // some line holds an LF that is not part of CR LF
  bool carriage_returns = false;  // some line ends with CR (or CR LF)
};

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
  /// Reads `size` bytes from `offset`, fewer only where the file ends, whatever Read has
  /// taken; several threads may read at once. Raises on a read error.
  std::size_t ReadAt(char* buffer, std::size_t size, std::uint64_t offset);
  /// The size of the file when it was opened, for progress estimates; 0 also for files whose
  /// size the system does not report (procfs).
  std::size_t file_size() const { return file_size_; }
  const std::filesystem::path& path() const { return path_; }
  /// The line ends ReadDataMatrix met, once it has read the file.
  const LineEndNotes& line_ends() const { return line_ends_; }

  /// Raises "device I/O error" when the file changed while it was read: `bytes_read` (the
  /// whole file was read) differs from its size at opening, or its size or modification
  /// time is not what it was then. A half-written file must not be analysed as if whole.
  void RequireUnchanged(std::size_t bytes_read) const;

 private:
  friend DataMatrix ReadDataMatrix(DataFileReader& file, std::size_t columns,
                                   const ReadOptions& options);
  std::filesystem::path path_;
  std::intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE
  std::size_t file_size_ = 0;
  std::int64_t modified_seconds_ = 0;
  std::int64_t modified_nanoseconds_ = 0;
  LineEndNotes line_ends_;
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
  /// The run's worker pool, when it has one; otherwise reading starts its own with `threads`.
  WorkerPool* pool = nullptr;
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
/// The file is read in blocks of several megabytes; the whole lines of a block are counted,
/// cut into pieces and parsed in parallel, each piece's rows straight into their place in the
/// matrix's columns. Memory: the matrix and about a tenth more (room sized from the first
/// megabytes' bytes a line), plus one block. A file that changes while it is read
/// raises "device I/O error" (DataFileReader::RequireUnchanged). Afterwards, and when it
/// fails, `file.line_ends()` tells what line ends it met.
DataMatrix ReadDataMatrix(DataFileReader& file, std::size_t columns,
                          const ReadOptions& options = {});

/// `error` with a note, when the data file held lone line feeds, that they did not end its
/// lines, since that is the likely cause of a failure on such a file. When the file held
/// no CR at all the note leads the message, as it is then surely the cause; otherwise it
/// trails it. Without lone line feeds the error is returned as it is.
RunError WithLineFeedNote(const RunError& error, const LineEndNotes& line_ends);

/// "UTF-16 (little-endian)" and the like when the text starting with `start` (a file's first
/// bytes) is UTF-16 or UTF-32, by its byte-order mark or, without one, by the zero bytes of
/// ASCII digits in those encodings; nullptr for any other text. The run reads such a file's
/// bytes as they stand, which gives nonsense; messages name the encoding instead.
const char* WideTextEncoding(std::string_view start);

/// `error` with a note naming the data file's encoding when it is UTF-16 or UTF-32 (the
/// likely cause of any reading or analysis error of such a file); `error` itself otherwise.
RunError WithEncodingNote(const RunError& error, const std::filesystem::path& path);

}  // namespace coldiv
