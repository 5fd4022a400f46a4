// An allocator for the program's large arrays: new elements are left uninitialised when no
// value is given, and the arrays the analysis reads over and over are backed by transparent
// huge pages where the system offers them.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace coldiv {

/// How a large array's memory is paged.
///
/// kHuge: 2 MiB pages from 2 MiB on, for what the dense pair loops stream over and over: the
/// batches' shares (n x 64 bytes a batch, once per row) and the distance strips. Their
/// addresses then stay in the translation buffers and the prefetchers are not stopped at
/// every 4 KiB: 100,000 x 100 took 170 s with 4 KiB pages and 122 s with huge ones.
///
/// kOrdinary: everything else (the data file's text, the parsed rows, the matrix, the strips
/// of sparse data, whose pair loops read scattered cells of one row), which gained at most
/// 1 % from huge pages. A huge page is cleared whole at its first touch, and on virtual
/// machines that hand freed memory back to their host (free page reporting), fresh huge
/// pages come at 0.5 to 1.3 GB/s against 2.8 GB/s for 4 KiB pages: there 8000 x 200 sparse
/// data took 0.143 s with every array in huge pages and 0.114 s with these (medians of 6,
/// each run after 2.5 s idle).
///
/// Whether fresh huge pages pay for the other arrays too depends on the machine, not on what
/// the array holds: on one virtual machine they fault in at 0.8-1.5 GB/s against 0.3-0.4 GB/s
/// for 4 KiB pages (sparse 8000 x 200 a quarter faster with every array in huge pages), on
/// another at 0.5-1.3 against 2.8 GB/s. So the first ordinary array of 4 MiB or more
/// measures both on its own first pages, which it was about to fault in anyway, and the
/// ordinary arrays from 2 MiB on take huge pages from then on where they came in clearly
/// faster.
enum class Paging { kOrdinary, kHuge };

/// Memory for a large array of `bytes` bytes, paged as asked (see Paging); throws
/// std::bad_alloc. Freed by FreeLargeArray with the same size and paging.
void* AllocateLargeArray(std::size_t bytes, Paging paging);
void FreeLargeArray(void* memory, std::size_t bytes, Paging paging) noexcept;

/// resize(n) without a value default-initialises, so doubles are left unset: every user
/// either gives a value (assign(n, 0.0)) or writes each element before reading it. The
/// paging travels with the array when it is moved or swapped.
template <typename T>
class LargeArrayAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  explicit LargeArrayAllocator(Paging paging = Paging::kOrdinary) noexcept : paging_(paging) {}
  template <typename U>
  LargeArrayAllocator(const LargeArrayAllocator<U>& other) noexcept : paging_(other.paging()) {}

  Paging paging() const noexcept { return paging_; }

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(AllocateLargeArray(count * sizeof(T), paging_));
  }

  void deallocate(T* pointer, std::size_t count) noexcept {
    FreeLargeArray(pointer, count * sizeof(T), paging_);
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
  bool operator==(const LargeArrayAllocator<U>& other) const noexcept {
    return paging_ == other.paging();
  }

 private:
  Paging paging_;
};

/// A large array of doubles.
using LargeDoubles = std::vector<double, LargeArrayAllocator<double>>;

/// Hands the pages of `bytes` from `memory` back to the system, whole pages only, leaving
/// the range's contents unset (zeros where a page went): for room an array keeps but will
/// not use, without moving the array. Does nothing where the system offers no such call.
void ReleasePages(void* memory, std::size_t bytes) noexcept;

/// The pages of an array's room past its size (its capacity stays; what grows into that
/// room is unset, as resize leaves it anyway).
inline void ReleaseRoomPastSize(LargeDoubles& array) {
  ReleasePages(array.data() + array.size(), (array.capacity() - array.size()) * sizeof(double));
}

/// Hands the pages of freed blocks back to the system: the allocator keeps a phase's freed
/// working room for later blocks, resident, where the phases after it need none of it. Does
/// nothing where the allocator offers no such call.
void ReleaseFreedMemory() noexcept;

/// `count` doubles, left unset, paged as asked.
inline LargeDoubles MakeLargeDoubles(std::size_t count, Paging paging) {
  LargeDoubles array{LargeArrayAllocator<double>(paging)};
  array.resize(count);
  return array;
}

}  // namespace coldiv
