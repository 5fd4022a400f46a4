// Whole-number division and rounding for sizes, counts and strides, and the cache line's size.
#pragma once

#include <cstddef>

namespace coldiv {

/// a / b rounded up; b > 0.
constexpr std::size_t CeilDiv(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

/// a rounded up to a multiple of b; b > 0.
constexpr std::size_t RoundUp(std::size_t a, std::size_t b) { return CeilDiv(a, b) * b; }

/// Doubles in a cache line: the step of a loop that asks for data ahead, a line at a time.
constexpr std::size_t kCacheLineDoubles = 64 / sizeof(double);

}  // namespace coldiv
