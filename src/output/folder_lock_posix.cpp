#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/run_error.h"
#include "output/folder_lock.h"

namespace coldiv {

FolderLock::FolderLock(FolderLock&& other) noexcept
    : handle_(std::exchange(other.handle_, std::intptr_t{-1})) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, std::intptr_t{-1});
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (handle_ >= 0)
    ::close(static_cast<int>(handle_));  // closing the last descriptor releases the lock
}

FolderLock LockRunFolder(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder.empty() ? "." : folder;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      throw RunError(ErrorKind::kPathNotFound, path.string(), "the folder does not exist");
    }
    return FolderLock();
  }
  // flock, not fcntl: its lock belongs to this open folder, so two runs in one process (the
  // tests) exclude each other too, and it works on a descriptor opened for reading only.
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      throw RunError(ErrorKind::kPermissionDenied, path.string(),
                     "another run is using this folder (its result files are open); nothing was "
                     "deleted. Run again when it has ended, or run in another folder");
    }
    return FolderLock();
  }
  return FolderLock(fd);
}

}  // namespace coldiv
