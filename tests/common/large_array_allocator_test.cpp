// Large arrays keep what is written to them whichever way they are paged, including the array
// that measures which paging pays, and go back to the allocator they came from.
#include "common/large_array_allocator.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace coldiv {
namespace {

TEST(LargeArrayAllocatorTest, ArraysOfEverySizeAndPagingHoldTheirValues) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Sizes around a huge page and beyond the measuring size, ordinary ones twice, so that
  // arrays come both before and after the verdict.
  const std::size_t sizes[] = {0, 1, 2 * kMiB - 8, 2 * kMiB, 9 * kMiB + 24, 3 * kMiB + 8, 9 * kMiB};
  std::vector<LargeDoubles> kept;
  for (const Paging paging : {Paging::kOrdinary, Paging::kHuge, Paging::kOrdinary}) {
    for (const std::size_t bytes : sizes) {
      SCOPED_TRACE(std::to_string(bytes) + (paging == Paging::kHuge ? " huge" : " ordinary"));
      LargeDoubles array = MakeLargeDoubles(bytes / sizeof(double), paging);
      for (std::size_t i = 0; i < array.size(); ++i) array[i] = static_cast<double>(i) + 0.5;
      // Grown, moved and swapped across pagings: each block goes back where it came from.
      array.push_back(-1.0);
      LargeDoubles other =
          MakeLargeDoubles(3, paging == Paging::kHuge ? Paging::kOrdinary : Paging::kHuge);
      array.swap(other);
      std::swap(array, other);
      ASSERT_EQ(array.size(), bytes / sizeof(double) + 1);
      for (std::size_t i = 0; i + 1 < array.size(); ++i) {
        ASSERT_EQ(array[i], static_cast<double>(i) + 0.5) << "at " << i;
      }
      ASSERT_EQ(array.back(), -1.0);
      kept.push_back(std::move(array));
    }
  }
}

TEST(LargeArrayAllocatorTest, ReleasingTheRoomPastTheSizeKeepsEveryValue) {
  // Sizes that end inside a page, on a page's end and on a huge page's end; the room past
  // them goes back to the system, and the array is used and grown afterwards.
  constexpr std::size_t kPageDoubles = 4096 / sizeof(double);
  const std::size_t sizes[] = {1, kPageDoubles - 1, kPageDoubles, 3 * kPageDoubles + 5,
                               (std::size_t{2} << 20) / sizeof(double)};
  for (const Paging paging : {Paging::kOrdinary, Paging::kHuge}) {
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(std::to_string(size) + (paging == Paging::kHuge ? " huge" : " ordinary"));
      LargeDoubles array = MakeLargeDoubles(size + 3 * (std::size_t{1} << 20), paging);
      for (std::size_t i = 0; i < array.size(); ++i) array[i] = static_cast<double>(i) + 0.5;
      array.resize(size);
      ReleaseRoomPastSize(array);
      for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(array[i], static_cast<double>(i) + 0.5);
      array.resize(size + kPageDoubles, -2.0);
      ASSERT_EQ(array[size - 1], static_cast<double>(size - 1) + 0.5);
      ASSERT_EQ(array.back(), -2.0);
    }
  }
}

}  // namespace
}  // namespace coldiv
