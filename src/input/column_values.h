// The values of a file's lines as they are read, column by column.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "common/large_array_allocator.h"

namespace coldiv {

/// The values of the lines read so far, column by column, each column with room for
/// `capacity` lines: a block of parsed lines goes to its place in every column while it is
/// still in the cache, and the matrix is made from this array in place, with no second array
/// of the whole table (whose fresh pages cost more than the parsing of its numbers).
class ColumnValues {
 public:
  explicit ColumnValues(std::size_t columns) : columns_(columns) {}

  std::size_t columns() const { return columns_; }
  std::size_t capacity() const { return capacity_; }
  double* Column(std::size_t c) { return values_.data() + c * capacity_; }
  const double* Column(std::size_t c) const { return values_.data() + c * capacity_; }

  /// Room for at least `lines` lines, keeping the first `kept` of each column. Grown by half
  /// again at least, so that lines added one at a time copy the columns only a few times.
  void Reserve(std::size_t lines, std::size_t kept) {
    if (lines <= capacity_) return;
    SetCapacity(std::max(lines, capacity_ + capacity_ / 2), kept);
  }
  /// Room for at least `lines` lines, keeping the first `kept`, where `taken` bytes of a text
  /// of `total` bytes (0 when not known) gave them: for the rest of the text at the lines'
  /// length so far and a tenth more (room never written costs no pages), so that the room is
  /// sized once and moved again only where later lines are shorter; exactly `lines` when they
  /// end the text; half again (Reserve) when the size is not known or fewer than 1 MiB have
  /// been seen to judge by (a few short lines before a field of megabytes would otherwise
  /// take room for millions).
  void MakeRoom(std::size_t lines, std::size_t kept, std::size_t taken, std::size_t total,
                bool ends_text) {
    constexpr std::size_t kFewestBytesToJudge = std::size_t{1} << 20;
    if (lines <= capacity_) return;
    if (ends_text) {
      SetCapacity(lines, kept);
      return;
    }
    if (total > taken && taken >= kFewestBytesToJudge) {
      const double lines_a_byte = static_cast<double>(lines) / static_cast<double>(taken);
      const std::size_t estimate =
          lines +
          static_cast<std::size_t>(static_cast<double>(total - taken) * lines_a_byte * 1.1) + 1;
      // The estimate is room, not a need: where later lines are much longer (a field of
      // junk that runs for megabytes), it may ask for far more than the file holds. Where
      // the system refuses it (a limit on the address space), the room grows as lines come.
      try {
        SetCapacity(estimate, kept);
        return;
      } catch (const std::bad_alloc&) {
      }
    }
    Reserve(lines, kept);
  }
  /// Room for exactly `lines` lines (the expected count), keeping the first `kept`.
  void SetCapacity(std::size_t lines, std::size_t kept) {
    LargeDoubles grown = MakeLargeDoubles(columns_ * lines, Paging::kOrdinary);
    for (std::size_t c = 0; c < columns_; ++c) {
      std::copy_n(Column(c), kept, grown.data() + c * lines);
    }
    values_.swap(grown);
    capacity_ = lines;
  }

  /// Columns [first, columns) of the first `lines` lines, column after column, `lines` apart:
  /// moved down in place (each column lands at or before where it stood), leaving this empty.
  LargeDoubles TakeColumns(std::size_t first, std::size_t lines) {
    if (lines > 0 && (first > 0 || lines < capacity_)) {
      for (std::size_t c = first; c < columns_; ++c) {
        std::memmove(values_.data() + (c - first) * lines, Column(c), lines * sizeof(double));
      }
    }
    values_.resize((columns_ - first) * lines);
    // The columns' spare room, now past the matrix: where it sat in 2 MiB pages it is
    // resident (a tenth of the matrix), and the matrix never grows into it.
    ReleaseRoomPastSize(values_);
    capacity_ = 0;
    return std::move(values_);
  }
  /// Frees the columns (once copied elsewhere).
  void Clear() {
    LargeDoubles().swap(values_);
    capacity_ = 0;
  }

 private:
  std::size_t columns_;
  std::size_t capacity_ = 0;
  LargeDoubles values_;
};

}  // namespace coldiv
