#include "common/utf8_text.h"

namespace coldiv {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed sequence at the start of `text` (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0.
std::size_t SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!IsContinuation(byte(i))) return 0;
  }
  return length;
}

}  // namespace

std::optional<std::string> ReplaceInvalidUtf8(std::string_view text) {
  // The length of the valid text from `i`, up to the first byte to replace.
  const auto valid_run = [&](std::size_t i) {
    const std::size_t start = i;
    while (i < text.size()) {
      const auto lead = static_cast<unsigned char>(text[i]);
      const std::size_t length = lead != 0 && lead < 0x80 ? 1
                                 : lead == 0              ? 0
                                                          : SequenceLength(text.substr(i));
      if (length == 0) break;
      i += length;
    }
    return i - start;
  };
  std::size_t i = valid_run(0);
  if (i == text.size()) return std::nullopt;
  std::string valid(text.substr(0, i));
  while (i < text.size()) {
    valid += kReplacement;  // the byte at i starts no valid sequence
    ++i;
    const std::size_t run = valid_run(i);
    valid.append(text.substr(i, run));
    i += run;
  }
  return valid;
}

}  // namespace coldiv
