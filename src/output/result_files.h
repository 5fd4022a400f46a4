// The two result files of a run: the results file and its empty companion.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace coldiv {

/// Which file an open result file is, so that a replaced one can be told apart.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

/// A result file opened for appending. Every append goes straight to the file with a checked
/// write, so the lines of finished columns are in the file even if the run fails later.
class ResultFile {
 public:
  ResultFile() = default;
  ResultFile(std::intptr_t handle, std::filesystem::path path, FileIdentity identity)
      : handle_(handle), path_(std::move(path)), identity_(identity) {}
  ResultFile(ResultFile&& other) noexcept;
  ResultFile& operator=(ResultFile&& other) noexcept;
  ~ResultFile();

  /// Appends `text` whole or not at all: when a write fails part-way (disk full, file size
  /// limit) the part that got in is cut off again, then "disk full" or another system error
  /// is raised.
  void Append(std::string_view text);
  /// Raises "path/file access error" unless the file at the path is still the one this
  /// run created, holding exactly what it appended: another program may have deleted or
  /// replaced it, and a run must not report success for lines that are not there.
  /// Call while the file is open.
  void RequireInPlace() const;
  /// Closes the file, checking the close; raises on failure. Closing twice is harmless.
  void Close();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE
  std::size_t size_ = 0;       // bytes appended so far; the file was created empty
  std::filesystem::path path_;
  FileIdentity identity_;
};

/// The results file's lines on their way to it, handed over a block at a time: one write a
/// line made the run of a wide table spend a quarter of its time in the system (200,000
/// columns), and 2 x 10,000,000 most of its half-minute. A block goes when it holds 64 KiB,
/// when half a second has passed since the last one went, and at `Flush`, which the run
/// calls however it ends, so the lines of the finished columns are in the file before a
/// failure is reported.
class ResultLines {
 public:
  explicit ResultLines(ResultFile& file) : file_(file) {}
  ResultLines(const ResultLines&) = delete;
  ResultLines& operator=(const ResultLines&) = delete;

  /// Takes one whole line (which may go to the file at once, and raise as Flush does).
  void Add(std::string_view line);
  /// Appends every line taken. Where the block does not fit, its lines go one by one, so
  /// the file holds each line that fits, whole, and the error of the first that does not is
  /// raised, as had every line gone on its own.
  void Flush();

 private:
  static constexpr std::size_t kBlockBytes = std::size_t{64} << 10;

  ResultFile& file_;
  std::string block_;
  std::vector<std::size_t> line_ends_;  // where each line of the block ends
  std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::now();
};

/// Deletes `companion_path` if it exists, then `results_path` if it exists, then creates
/// `results_path` empty and returns it open for appending.
///
/// Before anything is deleted both paths are checked, so that a refused run deletes
/// nothing: a path that is a folder, a FIFO, a device or another non-file raises "path/file
/// access error", as does a result path that is the data file `data_path` itself (a link);
/// a file this process may not delete raises "permission denied": read-only, immutable or
/// append-only, in a folder that is not writable, immutable or on a read-only file system,
/// or another user's file in a sticky folder such as /tmp. A symbolic link is deleted as a link;
/// what it points to is never touched. The file is created exclusively and without following links,
/// so anything planted at the path after the deletion is refused. A missing folder raises "path not
/// found".
ResultFile PrepareResultFiles(const std::filesystem::path& results_path,
                              const std::filesystem::path& companion_path,
                              const std::filesystem::path& data_path = {});

/// Creates the companion file empty, open for appending; it receives nothing.
ResultFile OpenCompanionFile(const std::filesystem::path& companion_path);

/// Closes the results file, checking that everything reached it.
void CloseResultFiles(ResultFile& results);

}  // namespace coldiv
