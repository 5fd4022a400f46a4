#include "output/result_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "common/run_error.h"

namespace coldiv {
namespace {

// Raises unless the path is absent, a symbolic link or a writable regular file.
void RequireDeletable(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    if (errno == ENOTDIR) {
      throw RunError(ErrorKind::kPathNotFound, path.string(), "the folder does not exist");
    }
    throw SystemError(errno, path.string(), "checking the result file");
  }
  if (S_ISLNK(info.st_mode)) return;
  if (!S_ISREG(info.st_mode)) {
    throw RunError(ErrorKind::kPathFileAccess, path.string(),
                   S_ISDIR(info.st_mode)
                       ? "a folder stands where the result file goes; nothing was deleted"
                       : "something other than a file stands where the result file goes; "
                         "nothing was deleted");
  }
  if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    throw RunError(ErrorKind::kPermissionDenied, path.string(),
                   "the result file is read-only, so it cannot be replaced; nothing was deleted");
  }
}

void DeleteIfPresent(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw SystemError(errno, path.string(), "deleting the old result file");
  }
}

ResultFile CreateForAppending(const std::filesystem::path& path) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    int error = errno;
    if (error == ENOENT) {
      throw RunError(ErrorKind::kPathNotFound, path.parent_path().string(),
                     "the folder does not exist");
    }
    if (error == EEXIST) {
      throw RunError(ErrorKind::kPathFileAccess, path.string(),
                     "something appeared at the result path after it was cleared; it was left "
                     "alone");
    }
    throw SystemError(error, path.string(), "creating the result file");
  }
  return ResultFile(fd, path);
}

}  // namespace

ResultFile::ResultFile(ResultFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

ResultFile& ResultFile::operator=(ResultFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

ResultFile::~ResultFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ResultFile::Append(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t written = ::write(fd_, rest.data(), rest.size());
    if (written > 0) {
      rest.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    RunError error =
        written < 0 ? SystemError(errno, path_.string(), "writing the result file")
                    : RunError(ErrorKind::kDiskFull, path_.string(), "the write stored nothing");
    // Take back the part of the text that did get in, so the file ends with a whole line.
    if (rest.size() < text.size()) {
      [[maybe_unused]] int ignored = ::ftruncate(fd_, static_cast<off_t>(size_));
    }
    throw error;
  }
  size_ += text.size();
}

void ResultFile::Close() {
  if (fd_ < 0) return;
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) throw SystemError(errno, path_.string(), "closing the result file");
}

ResultFile PrepareResultFiles(const std::filesystem::path& results_path,
                              const std::filesystem::path& companion_path) {
  RequireDeletable(companion_path);
  RequireDeletable(results_path);
  DeleteIfPresent(companion_path);
  DeleteIfPresent(results_path);
  return CreateForAppending(results_path);
}

ResultFile OpenCompanionFile(const std::filesystem::path& companion_path) {
  return CreateForAppending(companion_path);
}

void CloseResultFiles(ResultFile& results) { results.Close(); }

}  // namespace coldiv
