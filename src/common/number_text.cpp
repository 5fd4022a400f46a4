#include "common/number_text.h"

#include <array>
#include <charconv>

namespace coldiv {

std::string FormatDouble(double value) {
  if (value == 0) return "0";
  std::array<char, 64> buffer;
  // to_chars never consults the locale, unlike printf, which a GUI toolkit may have switched.
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                              std::chars_format::general, 15);
  return std::string(buffer.data(), result.ptr);
}

}  // namespace coldiv
