// The table output file on POSIX systems.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "common/path_text.h"
#include "common/run_error.h"
#include "output/table_output.h"

namespace coldiv {

TableOutputFile::TableOutputFile(const std::filesystem::path& path) {
  if (path == "-") return;
  path_ = path;
  // Beside the target, so that the rename stays on one file system; created with the mode
  // any new file gets (the umask applies), never following a link planted at the name.
  for (unsigned attempt = 0;; ++attempt) {
    std::filesystem::path candidate =
        path.parent_path() / ("." + path.filename().string() + ".coldiv-" +
                              std::to_string(::getpid()) + "-" + std::to_string(attempt));
    handle_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (handle_ >= 0) {
      temporary_ = std::move(candidate);
      return;
    }
    if (errno != EEXIST || attempt == 100) {
      throw SystemError(errno, PathText(path), "creating the output file");
    }
  }
}

TableOutputFile::~TableOutputFile() {
  if (temporary_.empty()) return;
  ::close(static_cast<int>(handle_));
  ::unlink(temporary_.c_str());
}

void TableOutputFile::Write(std::string_view text) {
  const std::string name = path_.empty() ? std::string("standard output") : PathText(path_);
  while (!text.empty()) {
    const ssize_t written = ::write(static_cast<int>(handle_), text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw SystemError(errno, name, "writing");
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void TableOutputFile::Commit() {
  if (temporary_.empty()) return;
  if (::fsync(static_cast<int>(handle_)) != 0) throw SystemError(errno, PathText(path_), "writing");
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary_.c_str());
    temporary_.clear();
    throw SystemError(error, PathText(path_), "writing");
  }
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary_.c_str());
    temporary_.clear();
    throw SystemError(error, PathText(path_), "replacing");
  }
  temporary_.clear();
}

}  // namespace coldiv
