// One run at a time in a folder: the result files of a running run are never deleted by a
// second one.
#pragma once

#include <cstdint>
#include <filesystem>

namespace coldiv {

/// An exclusive advisory lock on the run's folder itself, held from before the result files
/// are prepared until the run has checked and closed them. It adds no file to the folder
/// and ends with the process, however the process ends.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  friend FolderLock LockRunFolder(const std::filesystem::path& folder);
  explicit FolderLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE
};

/// Takes the folder's lock without waiting. Raises "permission denied" when another run
/// holds it, and "path not found" when the folder does not exist. Where the folder cannot be
/// locked at all (it cannot be opened for reading, or its file system has no locks) the run
/// goes ahead unlocked, as it would without this protection.
FolderLock LockRunFolder(const std::filesystem::path& folder);

}  // namespace coldiv
