#include "input/leading_number.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "common/run_error.h"

namespace coldiv {
namespace {

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// The number prefix, collected without the removed characters: mantissa digits and point,
// then the exponent with 'e' as its letter, ready for std::from_chars (which takes neither
// a leading '+' nor the letter D). The sign is kept apart.
class PrefixBuffer {
 public:
  void Push(char ch) {
    if (size_ < inline_.size()) {
      inline_[size_] = ch;
    } else {
      if (size_ == inline_.size()) spill_.assign(inline_.data(), size_);
      spill_.push_back(ch);
    }
    ++size_;
  }
  void Truncate(std::size_t size) {
    size_ = size;
    if (size_ >= inline_.size()) spill_.resize(size_);
  }
  std::size_t size() const { return size_; }
  const char* data() const { return size_ <= inline_.size() ? inline_.data() : spill_.data(); }

 private:
  std::array<char, 256> inline_;  // left uninitialised: only the first size_ chars are read
  std::string spill_;
  std::size_t size_ = 0;
};

// Decimal exponent of the leading digit of the prefix, for telling an overflow from an
// underflow when from_chars reports the value out of range. Saturates far beyond the
// double range, which is all the comparison needs.
std::int64_t LeadingDigitExponent(const char* text, std::size_t size) {
  std::int64_t digits_before_point = 0;
  std::int64_t leading_zeros_after_point = 0;
  bool seen_point = false;
  bool seen_nonzero = false;
  std::size_t i = 0;
  for (; i < size && text[i] != 'e'; ++i) {
    char ch = text[i];
    if (ch == '.') {
      seen_point = true;
    } else if (!seen_nonzero && ch == '0') {
      if (seen_point) ++leading_zeros_after_point;
    } else {
      seen_nonzero = true;
      if (!seen_point && digits_before_point < 1'000'000'000) ++digits_before_point;
    }
  }
  std::int64_t exponent = 0;
  if (i < size) {
    ++i;
    bool negative = false;
    if (i < size && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    for (; i < size; ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  std::int64_t lead =
      digits_before_point > 0 ? digits_before_point - 1 : -(leading_zeros_after_point + 1);
  return lead + exponent;
}

}  // namespace

namespace {

// Powers of ten that are exact doubles.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A field of the common kind: the number from its first character, and nothing after it
// that a blank could join to it.
bool TryFastPath(std::string_view field, double& value) {
  const char* end = field.data() + field.size();
  const char* rest = ScanCommonNumber(field.data(), end, value);
  if (rest == nullptr) return false;
  // A blank, tab or line feed after the number may join more digits to it.
  for (; rest < end; ++rest) {
    if (IsRemovedCharacter(*rest)) return false;
  }
  return true;
}

}  // namespace

namespace {

// The longest prefix of the field, without its removed characters, that forms a number.
struct NumberPrefix {
  PrefixBuffer text;  // digits, point, 'e' and the exponent's sign and digits
  bool negative = false;
  bool has_digits = false;  // false: the field has no leading number
};

// Scans the field as a small state machine; `accepted` is the length of the text that forms
// a number so far, so that a dangling point, exponent letter or sign is dropped at the end.
NumberPrefix CollectNumberPrefix(std::string_view field) {
  enum class State { kStart, kSign, kMantissa, kExponentLetter, kExponentSign, kExponent };
  NumberPrefix prefix;
  State state = State::kStart;
  bool seen_point = false;
  std::size_t accepted = 0;
  for (char ch : field) {
    if (IsRemovedCharacter(ch)) continue;
    bool consumed = false;
    switch (state) {
      case State::kStart:
        if (ch == '+' || ch == '-') {
          prefix.negative = ch == '-';
          state = State::kSign;
          consumed = true;
          break;
        }
        [[fallthrough]];
      case State::kSign:
      case State::kMantissa:
        if (IsDigit(ch)) {
          prefix.text.Push(ch);
          prefix.has_digits = true;
          state = State::kMantissa;
          accepted = prefix.text.size();
          consumed = true;
        } else if (ch == '.' && !seen_point) {
          prefix.text.Push(ch);
          seen_point = true;
          state = State::kMantissa;
          if (prefix.has_digits) accepted = prefix.text.size();
          consumed = true;
        } else if ((ch == 'e' || ch == 'E' || ch == 'd' || ch == 'D') && prefix.has_digits) {
          prefix.text.Push('e');
          state = State::kExponentLetter;
          consumed = true;
        }
        break;
      case State::kExponentLetter:
        if (ch == '+' || ch == '-') {
          prefix.text.Push(ch);
          state = State::kExponentSign;
          consumed = true;
          break;
        }
        [[fallthrough]];
      case State::kExponentSign:
      case State::kExponent:
        if (IsDigit(ch)) {
          prefix.text.Push(ch);
          state = State::kExponent;
          accepted = prefix.text.size();
          consumed = true;
        }
        break;
    }
    if (!consumed) break;
  }
  prefix.text.Truncate(accepted);
  return prefix;
}

// The correctly rounded value of a prefix that has digits. from_chars reports overflow and
// underflow alike as out of range; the leading digit's exponent tells them apart.
LeadingNumberStatus ConvertNumberPrefix(const NumberPrefix& prefix, double& value) {
  double magnitude = 0.0;
  const char* first = prefix.text.data();
  const char* last = first + prefix.text.size();
  auto [end, error] = std::from_chars(first, last, magnitude, std::chars_format::general);
  (void)end;
  if (error == std::errc::result_out_of_range) {
    if (LeadingDigitExponent(first, prefix.text.size()) > 0) return LeadingNumberStatus::kOverflow;
    magnitude = 0.0;  // below the smallest subnormal: the nearest double is zero
  }
  value = prefix.negative ? -magnitude : magnitude;
  return LeadingNumberStatus::kOk;
}

}  // namespace

LeadingNumberStatus ScanLeadingNumberOutOfLine(std::string_view field, double& value) {
  if (TryFastPath(field, value)) return LeadingNumberStatus::kOk;
  value = 0.0;
  const NumberPrefix prefix = CollectNumberPrefix(field);
  if (!prefix.has_digits) return LeadingNumberStatus::kOk;  // no number: the field reads as 0
  return ConvertNumberPrefix(prefix, value);
}

double ParseLeadingNumber(std::string_view field) {
  double value = 0.0;
  if (ScanLeadingNumber(field, value) == LeadingNumberStatus::kOverflow) {
    throw RunError(ErrorKind::kOverflow, "field \"" + std::string(field.substr(0, 40)) + "\"",
                   "the number lies beyond the double range");
  }
  return value;
}

namespace {
bool IsAsciiDigit(char ch) { return ch >= '0' && ch <= '9'; }
}  // namespace

const char* ScanCommonNumber(const char* p, const char* end, double& value) {
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  std::uint64_t mantissa = 0;
  int digits = 0;  // significant digits in mantissa (leading zeros not counted)
  int exponent = 0;
  bool seen_digit = false;
  for (; p < end && IsDigit(*p); ++p) {
    seen_digit = true;
    if (mantissa != 0 || *p != '0') {
      if (++digits > 19) return nullptr;
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
    }
  }
  if (p < end && *p == '.') {
    for (++p; p < end && IsDigit(*p); ++p) {
      seen_digit = true;
      if (mantissa != 0 || *p != '0') {
        if (++digits > 19) return nullptr;
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
      }
      --exponent;
    }
  }
  if (!seen_digit) return nullptr;
  if (p < end && (*p == 'e' || *p == 'E' || *p == 'd' || *p == 'D')) {
    const char* q = p + 1;
    bool exponent_negative = false;
    if (q < end && (*q == '-' || *q == '+')) exponent_negative = *q++ == '-';
    if (q < end && IsDigit(*q)) {
      int explicit_exponent = 0;
      for (; q < end && IsDigit(*q); ++q) {
        if (explicit_exponent > 1000) return nullptr;
        explicit_exponent = explicit_exponent * 10 + (*q - '0');
      }
      exponent += exponent_negative ? -explicit_exponent : explicit_exponent;
      p = q;
    } else if (q < end && IsRemovedCharacter(*q)) {
      return nullptr;  // the exponent's digits may follow a blank
    }
  }
  if (mantissa > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) return nullptr;
  const auto m = static_cast<double>(mantissa);
  const double magnitude =
      exponent >= 0 ? m * kExactPowersOfTen[exponent] : m / kExactPowersOfTen[-exponent];
  value = negative ? -magnitude : magnitude;
  return p;
}

std::size_t NumberPrefixLength(std::string_view text) {
  std::size_t i = 0;
  const std::size_t size = text.size();
  const auto is_exponent = [](char ch) { return ch == 'e' || ch == 'E' || ch == 'd' || ch == 'D'; };
  if (i < size && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < size && IsAsciiDigit(text[i])) ++i, ++digits;
  if (i < size && text[i] == '.') {
    ++i;
    while (i < size && IsAsciiDigit(text[i])) ++i, ++digits;
  }
  // An exponent may follow only digits; "+." and "." can still become numbers, "+.e" cannot.
  if (i == size || digits == 0 || !is_exponent(text[i])) return i;
  ++i;
  if (i < size && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < size && IsAsciiDigit(text[i])) ++i;
  return i;
}

bool IsWholeNumber(std::string_view text) {
  // A number's text as a whole: nothing past its prefix, and it ends where a number may
  // end (a digit, or a point after a digit), not at a sign or an exponent letter.
  if (text.empty() || NumberPrefixLength(text) != text.size()) return false;
  const char last = text.back();
  return IsAsciiDigit(last) ||
         (last == '.' && text.size() >= 2 && IsAsciiDigit(text[text.size() - 2]));
}

}  // namespace coldiv
