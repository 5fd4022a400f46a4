// An allocator for the program's large arrays: backed by transparent huge pages where the
// system offers them, and leaving new elements uninitialised when no value is given.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <malloc.h>  // _aligned_malloc
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace coldiv {

/// Large matrices are touched page by page the first time they are written, and each 4 KiB
/// page fault costs microseconds: with 2 MiB pages a matrix of hundreds of megabytes faults
/// a few hundred times instead of a hundred thousand times. The pair loops read the shares
/// and the distance strips (megabytes) over and over, and with 2 MiB pages their addresses
/// stay in the processor's translation buffers: 8000 x 200 ran 14 % faster with every array
/// from 2 MiB on in huge pages than with only those from 32 MiB on. Arrays below
/// kHugePageThreshold use the ordinary heap: a huge page is resident whole, so each array's
/// rounding up costs at most 2 MiB, a few arrays of a run.
///
/// resize(n) without a value default-initialises, so doubles are left unset: every user
/// either gives a value (assign(n, 0.0)) or writes each element before reading it.
template <typename T>
class HugePageAllocator {
 public:
  using value_type = T;
  static constexpr std::size_t kHugePageSize = std::size_t{2} << 20;
  static constexpr std::size_t kHugePageThreshold = kHugePageSize;

  HugePageAllocator() noexcept = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kHugePageThreshold) return static_cast<T*>(::operator new(bytes));
    const std::size_t rounded = (bytes + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
#ifdef _WIN32
    void* memory = ::_aligned_malloc(rounded, kHugePageSize);  // no aligned_alloc there
#else
    void* memory = std::aligned_alloc(kHugePageSize, rounded);
#endif
    if (memory == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    ::madvise(memory, rounded, MADV_HUGEPAGE);  // a hint: failure only costs speed
#endif
    return static_cast<T*>(memory);
  }

  void deallocate(T* pointer, std::size_t count) noexcept {
    if (count * sizeof(T) < kHugePageThreshold) {
      ::operator delete(pointer);
    } else {
#ifdef _WIN32
      ::_aligned_free(pointer);
#else
      std::free(pointer);
#endif
    }
  }

  template <typename U>
  void construct(U* pointer) noexcept {
    // Nothing to do for doubles and chars: leaving the loop over the elements empty lets the
    // compiler drop it even in instrumented builds.
    if constexpr (!std::is_trivially_default_constructible_v<U>)
      ::new (static_cast<void*>(pointer)) U;
  }
  template <typename U, typename... Args>
  void construct(U* pointer, Args&&... args) {
    ::new (static_cast<void*>(pointer)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

/// A vector of doubles for the large arrays.
using LargeDoubles = std::vector<double, HugePageAllocator<double>>;

}  // namespace coldiv
