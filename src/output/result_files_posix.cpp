#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>  // the file flags' ioctl
#include <sys/ioctl.h>
#endif

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "common/run_error.h"
#include "output/result_files.h"
#include "output/result_files_calls.h"

namespace coldiv {
namespace {

// What decides whether the entries of a folder can be deleted. Gathered once, before
// anything is deleted, so that a refused run deletes nothing.
struct FolderFacts {
  bool known = false;  // false when the folder itself could not be examined
  bool writable = true;
  bool read_only_file_system = false;
  bool sticky = false;
  bool immutable = false;  // immutable or append-only: no entry can be removed
  uid_t owner = 0;
};

// The file system's immutable and append-only flags of an open file, where it keeps them.
bool HasUndeletableFlags(int fd) {
#if defined(__linux__)
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;  // no such flags here
  return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
#elif defined(UF_IMMUTABLE)  // the BSDs and macOS keep them in the file's status
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  return (info.st_flags & (UF_IMMUTABLE | SF_IMMUTABLE | UF_APPEND | SF_APPEND)) != 0;
#else
  (void)fd;
  return false;  // a system without such flags: the folder's write permission decides
#endif
}

FolderFacts ExamineFolder(const std::filesystem::path& folder) {
  FolderFacts facts;
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return facts;
  facts.known = true;
  facts.sticky = (info.st_mode & S_ISVTX) != 0;
  facts.owner = info.st_uid;
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    facts.writable = false;
    facts.read_only_file_system = errno == EROFS;
  }
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    facts.immutable = HasUndeletableFlags(fd);
    ::close(fd);
  }
  return facts;
}

[[noreturn]] void RefuseDeletion(const std::filesystem::path& path, const std::string& why) {
  throw RunError(ErrorKind::kPermissionDenied, path.string(),
                 why + ", so the old result file cannot be deleted; nothing was deleted");
}

// What the checks before any deletion share between the two result paths: the data file's
// identity, and the facts of a folder, gathered once.
struct DeletionChecks {
  std::optional<struct stat> data;  // absent when there is no data file to protect
  std::filesystem::path examined_folder;
  FolderFacts folder;

  explicit DeletionChecks(const std::filesystem::path& data_path) {
    struct stat info {};
    if (!data_path.empty() && ::stat(data_path.c_str(), &info) == 0) data = info;
  }

  const FolderFacts& Folder(const std::filesystem::path& path) {
    if (!folder.known || path != examined_folder) {
      folder = ExamineFolder(path);
      examined_folder = path;
    }
    return folder;
  }
};

}  // namespace

namespace result_file_calls {

namespace {

// Raises unless the path is absent, or a symbolic link or writable regular file that this
// process may delete from its folder.
void RequireOneDeletable(const std::filesystem::path& path, const std::filesystem::path& data_path,
                         DeletionChecks& checks) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    if (errno == ENOTDIR) {
      throw RunError(ErrorKind::kPathNotFound, path.string(), "the folder does not exist");
    }
    throw SystemError(errno, path.string(), "checking the result file");
  }
  if (checks.data && checks.data->st_dev == info.st_dev && checks.data->st_ino == info.st_ino) {
    throw RunError(ErrorKind::kPathFileAccess, data_path.string(),
                   "the data file is the same file as " + path.filename().string() +
                       " (a link), which a run deletes first; nothing was deleted");
  }
  if (!S_ISLNK(info.st_mode) && !S_ISREG(info.st_mode)) {
    throw RunError(ErrorKind::kPathFileAccess, path.string(),
                   S_ISDIR(info.st_mode)
                       ? "a folder stands where the result file goes; nothing was deleted"
                       : "something other than a file stands where the result file goes; "
                         "nothing was deleted");
  }
  if (S_ISREG(info.st_mode)) {
    if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
      RefuseDeletion(path, "the result file is read-only");
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      const bool undeletable = HasUndeletableFlags(fd);
      ::close(fd);
      if (undeletable) RefuseDeletion(path, "the result file is marked immutable or append-only");
    }
  }
  const FolderFacts& folder = checks.Folder(path.parent_path().empty() ? "." : path.parent_path());
  if (!folder.known) return;  // the deletion itself reports what is wrong
  if (folder.read_only_file_system)
    RefuseDeletion(path, "the folder is on a read-only file system");
  if (!folder.writable) RefuseDeletion(path, "the folder is not writable");
  if (folder.immutable) RefuseDeletion(path, "the folder is marked immutable or append-only");
  // In a sticky folder such as /tmp only the owner of an entry or of the folder (or root)
  // may delete it.
  const uid_t self = ::geteuid();
  if (folder.sticky && self != 0 && info.st_uid != self && folder.owner != self) {
    RefuseDeletion(path,
                   "the result file belongs to another user in a folder where only an entry's "
                   "owner may delete it");
  }
}

}  // namespace

void RequireDeletable(std::initializer_list<std::filesystem::path> paths,
                      const std::filesystem::path& data_path) {
  DeletionChecks checks(data_path);
  for (const std::filesystem::path& path : paths) RequireOneDeletable(path, data_path, checks);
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
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    throw SystemError(error, path.string(), "examining the new result file");
  }
  return ResultFile(fd, path,
                    FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                                 static_cast<std::uint64_t>(info.st_ino)});
}

}  // namespace result_file_calls

ResultFile::ResultFile(ResultFile&& other) noexcept
    : handle_(std::exchange(other.handle_, std::intptr_t{-1})),
      size_(other.size_),
      path_(std::move(other.path_)),
      identity_(other.identity_) {}

ResultFile& ResultFile::operator=(ResultFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, std::intptr_t{-1});
    size_ = other.size_;
    path_ = std::move(other.path_);
    identity_ = other.identity_;
  }
  return *this;
}

ResultFile::~ResultFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void ResultFile::Append(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t written = ::write(static_cast<int>(handle_), rest.data(), rest.size());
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
      [[maybe_unused]] int ignored =
          ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size_));
    }
    throw error;
  }
  size_ += text.size();
}

void ResultFile::RequireInPlace() const {
  struct stat open_file {};
  struct stat at_path {};
  const bool same_file = ::fstat(static_cast<int>(handle_), &open_file) == 0 &&
                         ::lstat(path_.c_str(), &at_path) == 0 &&
                         static_cast<std::uint64_t>(at_path.st_dev) == identity_.device &&
                         static_cast<std::uint64_t>(at_path.st_ino) == identity_.inode;
  if (!same_file) {
    throw RunError(ErrorKind::kPathFileAccess, path_.string(),
                   "another program deleted or replaced the file while this run wrote it, so "
                   "what it wrote is not there");
  }
  if (static_cast<std::size_t>(open_file.st_size) != size_) {
    throw RunError(ErrorKind::kPathFileAccess, path_.string(),
                   "another program changed the file while this run wrote it (it holds " +
                       std::to_string(open_file.st_size) + " bytes, this run wrote " +
                       std::to_string(size_) + ")");
  }
}

void ResultFile::Close() {
  if (handle_ < 0) return;
  const int fd = static_cast<int>(std::exchange(handle_, std::intptr_t{-1}));
  if (::close(fd) != 0) throw SystemError(errno, path_.string(), "closing the result file");
}

}  // namespace coldiv
