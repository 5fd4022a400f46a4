// Whole-number division and rounding for sizes, counts and strides.
#pragma once

#include <cstddef>

namespace coldiv {

/// a / b rounded up; b > 0.
constexpr std::size_t CeilDiv(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

/// a rounded up to a multiple of b; b > 0.
constexpr std::size_t RoundUp(std::size_t a, std::size_t b) { return CeilDiv(a, b) * b; }

}  // namespace coldiv
