#include "common/large_array_allocator.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>

#ifdef _WIN32
#include <malloc.h>  // _aligned_malloc
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>  // malloc_trim
#endif

namespace coldiv {
namespace {

constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

#if defined(__linux__) && defined(MADV_HUGEPAGE)

// The first ordinary array this large measures whether huge pages pay (see Paging): the
// table reader's buffer of text for any but a small file.
constexpr std::size_t kMeasuredFrom = std::size_t{4} << 20;
// Of it, one huge page against this much in 4 KiB pages, per byte.
constexpr std::size_t kSmallPagesMeasured = std::size_t{512} << 10;

enum Verdict : int { kUnknown, kMeasuring, kHugePagesPay, kSmallPagesPay };
std::atomic<int> ordinary_verdict{kUnknown};

std::size_t RoundedToHugePages(std::size_t bytes) {
  return (bytes + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
}

void* AllocateHugePaged(std::size_t rounded) {
  void* memory = std::aligned_alloc(kHugePageSize, rounded);
  if (memory == nullptr) throw std::bad_alloc();
  ::madvise(memory, rounded, MADV_HUGEPAGE);  // a hint: failure only costs speed
  return memory;
}

// Seconds to fault in [begin, begin + bytes), a write to every 4 KiB.
double FirstTouchSeconds(char* begin, std::size_t bytes) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < bytes; at += 4096) {
    *static_cast<volatile char*>(begin + at) = 0;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An ordinary array that measures on its first pages whether huge pages fault in faster:
// its first 2 MiB as one huge page, then 512 KiB in 4 KiB pages. Huge pages are taken when
// they come in at least one and a half times as fast a byte; the rest of this array follows
// the verdict. (Where the system gives no huge pages, both come in alike: no.)
void* AllocateMeasuring(std::size_t bytes) {
  const std::size_t rounded = RoundedToHugePages(bytes);
  char* memory = static_cast<char*>(std::aligned_alloc(kHugePageSize, rounded));
  if (memory == nullptr) {
    ordinary_verdict.store(kUnknown);
    throw std::bad_alloc();
  }
  ::madvise(memory, kHugePageSize, MADV_HUGEPAGE);
  ::madvise(memory + kHugePageSize, rounded - kHugePageSize, MADV_NOHUGEPAGE);
  const double huge = FirstTouchSeconds(memory, kHugePageSize);
  const double small = FirstTouchSeconds(memory + kHugePageSize, kSmallPagesMeasured);
  const bool huge_pays = huge / kHugePageSize * 1.5 < small / kSmallPagesMeasured;
  if (huge_pays) ::madvise(memory + kHugePageSize, rounded - kHugePageSize, MADV_HUGEPAGE);
  ordinary_verdict.store(huge_pays ? kHugePagesPay : kSmallPagesPay);
  return memory;
}

#endif

}  // namespace

void* AllocateLargeArray(std::size_t bytes, Paging paging) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Everything here comes from malloc's family and goes back with free, whichever way it
  // was paged, so that the verdict may change between an array's allocation and its release.
  if (bytes >= kHugePageSize) {
    int verdict = ordinary_verdict.load(std::memory_order_relaxed);
    if (paging == Paging::kHuge || verdict == kHugePagesPay) {
      return AllocateHugePaged(RoundedToHugePages(bytes));
    }
    if (verdict == kUnknown && bytes >= kMeasuredFrom &&
        ordinary_verdict.compare_exchange_strong(verdict, kMeasuring)) {
      return AllocateMeasuring(bytes);
    }
  }
  void* memory = std::malloc(bytes == 0 ? 1 : bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
#elif defined(_WIN32)
  if (paging == Paging::kHuge && bytes >= kHugePageSize) {
    void* memory = ::_aligned_malloc(bytes, kHugePageSize);  // no aligned_alloc there
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
  }
  return ::operator new(bytes);
#else
  (void)paging;
  return ::operator new(bytes);
#endif
}

void ReleasePages(void* memory, std::size_t bytes) noexcept {
#if defined(__linux__)
  constexpr std::uintptr_t kPage = 4096;
  const auto begin = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t first = (begin + kPage - 1) / kPage * kPage;
  const std::uintptr_t last = (begin + bytes) / kPage * kPage;
  // Advice that fails only keeps the pages.
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#else
  (void)memory;
  (void)bytes;
#endif
}

void FreeLargeArray(void* memory, std::size_t bytes, Paging paging) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  (void)bytes;
  (void)paging;
  std::free(memory);
#elif defined(_WIN32)
  if (paging == Paging::kHuge && bytes >= kHugePageSize) {
    ::_aligned_free(memory);
  } else {
    ::operator delete(memory);
  }
#else
  (void)bytes;
  (void)paging;
  ::operator delete(memory);
#endif
}

void ReleaseFreedMemory() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace coldiv
