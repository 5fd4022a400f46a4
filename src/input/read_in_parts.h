// Reading a large stretch of a file on several threads at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/worker_pool.h"

namespace coldiv {

/// `size` bytes of the open file `handle` (a descriptor, or a Windows HANDLE) from `offset`,
/// fewer only where the file ends, for `read_at` below: several threads may read one file at
/// once. Raises the system's error for `source` and `action` ("reading") on a failure.
std::size_t ReadFileAt(std::intptr_t handle, char* buffer, std::size_t size, std::uint64_t offset,
                       const std::string& source, const char* action);

/// The least a thread reads when several read one stretch side by side.
inline constexpr std::size_t kReadPartBytes = std::size_t{256} << 10;

/// Reads `bytes` bytes from `offset` into `to` with `read_at(to, size, offset)`, which returns
/// fewer than `size` only where the file ends: in a part per thread of `pool` (when given and
/// the stretch is large enough), since one thread copying blocks out of the system's cache
/// left the other idle for a sixth of a reading on two cores. Returns the bytes read; a part
/// that comes back short ends them, so that bytes a growing file adds meanwhile after it
/// never leave a gap.
template <typename ReadAt>
std::size_t ReadInParts(char* to, std::size_t bytes, std::uint64_t offset, WorkerPool* pool,
                        const ReadAt& read_at) {
  const std::size_t parts =
      pool == nullptr ? 1 : std::clamp<std::size_t>(bytes / kReadPartBytes, 1, pool->threads());
  if (parts == 1) return read_at(to, bytes, offset);
  std::vector<std::size_t> got(parts, 0);
  pool->ParallelFor(parts, [&](std::size_t k) {
    const std::size_t begin = bytes * k / parts;
    got[k] = read_at(to + begin, bytes * (k + 1) / parts - begin, offset + begin);
  });
  std::size_t total = 0;
  for (std::size_t k = 0; k < parts; ++k) {
    total += got[k];
    if (got[k] < bytes * (k + 1) / parts - bytes * k / parts) break;
  }
  return total;
}

}  // namespace coldiv
