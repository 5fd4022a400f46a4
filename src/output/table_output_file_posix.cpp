// The table output file on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/path_text.h"
#include "common/run_error.h"
#include "output/table_output.h"

namespace coldiv {
namespace {

// A hidden name in `folder` for the output until it takes the target's place: short, so
// that any target name that fits the system fits this too.
std::filesystem::path TemporaryName(const std::filesystem::path& folder, unsigned attempt) {
  return folder / (".coldiv-output-" + std::to_string(::getpid()) + "-" + std::to_string(attempt));
}

// Writes all of [data, data + size) to `fd`, again after an interruption; false, with errno
// set, when the system refuses.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// The folder that holds `file` ("." for a bare name).
std::filesystem::path FolderOf(const std::filesystem::path& file) {
  return file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
}

}  // namespace

TableOutputFile::TableOutputFile(const std::filesystem::path& path) {
  if (path == "-") return;
  path_ = path;
  target_ = path;
  const std::string name = PathText(path);
  struct stat link_status {};
  if (::lstat(path.c_str(), &link_status) == 0 && S_ISLNK(link_status.st_mode)) {
    // Followed, as other tools write through a link: the link stays, its target is replaced.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
      throw RunError(ErrorKind::kPathFileAccess, name,
                     "the output path is a symbolic link to nothing that can be written");
    }
    target_ = resolved;
    std::free(resolved);
  }
  struct stat status {};
  bool exists = false;
  if (::stat(target_.c_str(), &status) == 0) {
    exists = true;
    if (S_ISDIR(status.st_mode)) {
      throw RunError(ErrorKind::kPathFileAccess, name,
                     "a folder stands at the output path; give a file name");
    }
    if (!S_ISREG(status.st_mode)) {
      // A FIFO, a device or a socket: written to straight, never replaced by a file.
      handle_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
      if (handle_ < 0) throw SystemError(errno, name, "opening the output");
      direct_ = true;
      return;
    }
    if ((status.st_mode & 0222) == 0) {
      throw RunError(ErrorKind::kPermissionDenied, name,
                     "the output file is read-only; make it writable or give another name");
    }
    if (::access(target_.c_str(), W_OK) != 0) {
      throw SystemError(errno, name, "checking that the output file can be replaced");
    }
    in_place_ = status.st_nlink > 1;
  }
  // Beside the target, so that the rename stays on one file system; created with the mode
  // any new file gets (the umask applies). Where the system allows, the file has no name
  // until Commit links it in, so that a run interrupted or killed leaves nothing behind.
  const std::filesystem::path folder = FolderOf(target_);
#ifdef O_TMPFILE
  handle_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  unnamed_ = handle_ >= 0;
#endif
  // Otherwise a name of its own, never following a link planted at it.
  for (unsigned attempt = 0; !unnamed_; ++attempt) {
    std::filesystem::path candidate = TemporaryName(folder, attempt);
    handle_ = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (handle_ >= 0) {
      temporary_ = std::move(candidate);
      break;
    }
    if (errno != EEXIST || attempt == 100) {
      throw SystemError(errno, name, "creating the output file");
    }
  }
  if (exists) {
    // The replacement keeps the permissions (and, where allowed, the owner) of the file.
    const int fd = static_cast<int>(handle_);
    if (::fchown(fd, status.st_uid, status.st_gid) != 0) {
      // Only the owner's own group or root may keep them; the mode still applies.
    }
    if (::fchmod(fd, status.st_mode & 07777) != 0) {
      throw SystemError(errno, name, "keeping the output's mode");
    }
  }
}

TableOutputFile::~TableOutputFile() {
  if (path_.empty()) return;  // standard output
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  if (!temporary_.empty()) ::unlink(temporary_.c_str());  // a failed run's output
}

void TableOutputFile::Write(std::string_view text) {
  if (!WriteAll(static_cast<int>(handle_), text.data(), text.size())) {
    const int error = errno;
    throw SystemError(error, path_.empty() ? std::string("standard output") : PathText(path_),
                      "writing");
  }
}

void TableOutputFile::Commit() {
  if (path_.empty()) return;
  const std::string name = PathText(path_);
  if (direct_) {
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    if (::close(fd) != 0) throw SystemError(errno, name, "writing");
    return;
  }
  if (::fsync(static_cast<int>(handle_)) != 0) throw SystemError(errno, name, "writing");
  if (in_place_) {
    // Other hard links share the file: the complete output is copied into it, so that
    // every one of its names shows the table (a rename would leave them the old one).
    const int target = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (target < 0) throw SystemError(errno, name, "replacing");
    const int source = static_cast<int>(handle_);
    int error = ::lseek(source, 0, SEEK_SET) == 0 ? 0 : errno;
    char buffer[1 << 16];
    while (error == 0) {
      const ssize_t got = ::read(source, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) error = errno;
      if (got <= 0) break;
      if (!WriteAll(target, buffer, static_cast<std::size_t>(got))) error = errno;
    }
    if (error == 0 && ::fsync(target) != 0) error = errno;
    if (::close(target) != 0 && error == 0) error = errno;
    if (error != 0) throw SystemError(error, name, "writing");
    return;  // the destructor removes the temporary file
  }
#ifdef O_TMPFILE
  if (unnamed_) {
    // Named now, for the rename below (through /proc, or as root by the descriptor itself).
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(handle_);
    for (unsigned attempt = 0; temporary_.empty(); ++attempt) {
      std::filesystem::path candidate = TemporaryName(FolderOf(target_), attempt);
      if (::linkat(AT_FDCWD, by_descriptor.c_str(), AT_FDCWD, candidate.c_str(),
                   AT_SYMLINK_FOLLOW) == 0 ||
          (errno != EEXIST && ::linkat(static_cast<int>(handle_), "", AT_FDCWD, candidate.c_str(),
                                       AT_EMPTY_PATH) == 0)) {
        temporary_ = std::move(candidate);
      } else if (errno != EEXIST || attempt == 100) {
        throw SystemError(errno, name, "naming the output file");
      }
    }
  }
#endif
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary_.c_str());
    temporary_.clear();
    throw SystemError(error, name, "writing");
  }
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary_.c_str());
    temporary_.clear();
    throw SystemError(error, name, "replacing");
  }
  temporary_.clear();
}

}  // namespace coldiv
