// The two result files of a run: the results file and its empty companion.
#pragma once

#include <filesystem>
#include <string_view>

namespace coldiv {

/// A result file opened for appending. Every append goes straight to the file with a checked
/// write, so the lines of finished columns are in the file even if the run fails later.
class ResultFile {
 public:
  ResultFile() = default;
  ResultFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ResultFile(ResultFile&& other) noexcept;
  ResultFile& operator=(ResultFile&& other) noexcept;
  ~ResultFile();

  /// Appends `text` whole or not at all: when a write fails part-way (disk full, file size
  /// limit) the part that got in is cut off again, then "disk full" or another system error
  /// is raised.
  void Append(std::string_view text);
  /// Closes the file, checking the close; raises on failure. Closing twice is harmless.
  void Close();
  bool is_open() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  std::size_t size_ = 0;  // bytes appended so far; the file was created empty
  std::filesystem::path path_;
};

/// Deletes `companion_path` if it exists, then `results_path` if it exists, then creates
/// `results_path` empty and returns it open for appending.
///
/// Before anything is deleted both paths are checked: a path that is a folder, a FIFO, a
/// device or another non-file, or a file without write permission (read-only), raises an
/// error and nothing is deleted. A symbolic link is deleted as a link; what it points to is
/// never touched. The file is created exclusively and without following links, so anything
/// planted at the path after the deletion is refused. A missing folder raises "path not found".
ResultFile PrepareResultFiles(const std::filesystem::path& results_path,
                              const std::filesystem::path& companion_path);

/// Creates the companion file empty, open for appending; it receives nothing.
ResultFile OpenCompanionFile(const std::filesystem::path& companion_path);

/// Closes the results file, checking that everything reached it.
void CloseResultFiles(ResultFile& results);

}  // namespace coldiv
