#include "input/leading_number.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "common/run_error.h"

namespace coldiv {
namespace {

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool IsExponentLetter(char ch) { return ch == 'e' || ch == 'E' || ch == 'd' || ch == 'D'; }

// Where the walk of a number's text stopped.
struct NumberWalk {
  const char* accepted;  // just past the longest prefix that is a number; null: none is
  const char* viable;    // just past the longest prefix that some number's text starts with
  bool gave_up;          // the sink stopped the walk (its reading needs the general way)
};

// The number syntax, written once: an optional sign, digits with at most one point (at least
// one digit), and an optional exponent of E or D (either case) with an optional sign and
// digits. Walks the longest prefix of [p, end) that can still become a number, telling the
// sink each part; kSkipRemoved skips the characters the leading-number rule removes,
// wherever they stand. The sink's MantissaDigit and ExponentDigit may return false to give up.
// Every reading of a number (the fast one, the general one, the prefix tests) is a sink.
template <bool kSkipRemoved, typename Sink>
inline NumberWalk WalkNumber(const char* p, const char* end, Sink& sink) {
  const auto skip = [&] {
    if constexpr (kSkipRemoved) {
      while (p < end && IsRemovedCharacter(*p)) ++p;
    }
  };
  NumberWalk walk{nullptr, p, false};
  const auto take = [&](bool completes) {
    ++p;
    walk.viable = p;
    if (completes) {
      walk.accepted = p;
      sink.Accept();
    }
    skip();
  };
  skip();
  if (p < end && (*p == '+' || *p == '-')) {
    sink.Sign(*p == '-');
    take(false);
  }
  bool digits = false;
  for (; p < end && IsDigit(*p); digits = true) {
    if (!sink.MantissaDigit(*p, false)) return {walk.accepted, walk.viable, true};
    take(true);
  }
  if (p < end && *p == '.') {
    sink.Point();
    take(digits);
    for (; p < end && IsDigit(*p); digits = true) {
      if (!sink.MantissaDigit(*p, true)) return {walk.accepted, walk.viable, true};
      take(true);
    }
  }
  // An exponent may follow only digits: "+." can still become a number, "+.e" cannot.
  if (!digits || p == end || !IsExponentLetter(*p)) return walk;
  sink.ExponentLetter();
  take(false);
  if (p < end && (*p == '+' || *p == '-')) {
    sink.ExponentSign(*p == '-');
    take(false);
  }
  for (; p < end && IsDigit(*p);) {
    if (!sink.ExponentDigit(*p)) return {walk.accepted, walk.viable, true};
    take(true);
  }
  return walk;
}

// A sink that only walks: for the prefix tests.
struct NoSink {
  void Sign(bool) {}
  bool MantissaDigit(char, bool) { return true; }
  void Point() {}
  void ExponentLetter() {}
  void ExponentSign(bool) {}
  bool ExponentDigit(char) { return true; }
  void Accept() {}
};

// The common number in one pass: the digits without the point as an integer m of at most 19
// significant digits and the decimal exponent e; gives up on more digits or a huge exponent.
struct CommonNumberSink {
  std::uint64_t mantissa = 0;
  int significant_digits = 0;  // leading zeros not counted
  int exponent = 0;            // from the digits after the point
  int explicit_exponent = 0;
  bool negative = false;
  bool exponent_negative = false;

  void Sign(bool minus) { negative = minus; }
  bool MantissaDigit(char ch, bool after_point) {
    if (mantissa != 0 || ch != '0') {
      if (++significant_digits > 19) return false;
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (after_point) --exponent;
    return true;
  }
  void Point() {}
  void ExponentLetter() {}
  void ExponentSign(bool minus) { exponent_negative = minus; }
  bool ExponentDigit(char ch) {
    if (explicit_exponent > 1000) return false;
    explicit_exponent = explicit_exponent * 10 + (ch - '0');
    return true;
  }
  void Accept() {}
};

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

// The longest prefix of the field, without its removed characters, that forms a number; a
// dangling point, exponent letter or sign is dropped at the end.
struct PrefixSink {
  PrefixBuffer text;  // digits, point, 'e' and the exponent's sign and digits
  std::size_t accepted = 0;
  bool negative = false;

  void Sign(bool minus) { negative = minus; }
  bool MantissaDigit(char ch, bool) {
    text.Push(ch);
    return true;
  }
  void Point() { text.Push('.'); }
  void ExponentLetter() { text.Push('e'); }
  void ExponentSign(bool minus) { text.Push(minus ? '-' : '+'); }
  bool ExponentDigit(char ch) {
    text.Push(ch);
    return true;
  }
  void Accept() { accepted = text.size(); }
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

// The correctly rounded value of a prefix that has digits. from_chars reports overflow and
// underflow alike as out of range; the leading digit's exponent tells them apart.
LeadingNumberStatus ConvertNumberPrefix(const PrefixSink& prefix, double& value) {
  double magnitude = 0.0;
  const char* first = prefix.text.data();
  const char* last = first + prefix.accepted;
  auto [end, error] = std::from_chars(first, last, magnitude, std::chars_format::general);
  (void)end;
  if (error == std::errc::result_out_of_range) {
    if (LeadingDigitExponent(first, prefix.accepted) > 0) return LeadingNumberStatus::kOverflow;
    magnitude = 0.0;  // below the smallest subnormal: the nearest double is zero
  }
  value = prefix.negative ? -magnitude : magnitude;
  return LeadingNumberStatus::kOk;
}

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

LeadingNumberStatus ScanLeadingNumberOutOfLine(std::string_view field, double& value) {
  if (TryFastPath(field, value)) return LeadingNumberStatus::kOk;
  value = 0.0;
  PrefixSink prefix;
  const NumberWalk walk = WalkNumber<true>(field.data(), field.data() + field.size(), prefix);
  if (walk.accepted == nullptr) return LeadingNumberStatus::kOk;  // no number: reads as 0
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

const char* ScanCommonNumberOutOfLine(const char* p, const char* end, double& value) {
  using leading_number_detail::kQuickBytes;
  if (end - p < kQuickBytes && end > p) {
    // A short field, or the end of a buffer: its bytes before zeros, which end any number.
    char padded[kQuickBytes] = {};
    std::memcpy(padded, p, static_cast<std::size_t>(end - p));
    if (const char* q = leading_number_detail::QuickDecimal(padded, value)) {
      return p + (q - padded);
    }
  }
  CommonNumberSink number;
  const NumberWalk walk = WalkNumber<false>(p, end, number);
  if (walk.gave_up || walk.accepted == nullptr) return nullptr;
  // The exponent's digits may follow a blank, which the general reading removes.
  if (walk.viable != walk.accepted && walk.viable < end && IsRemovedCharacter(*walk.viable)) {
    return nullptr;
  }
  const int exponent = number.exponent + (number.exponent_negative ? -number.explicit_exponent
                                                                   : number.explicit_exponent);
  if (number.mantissa > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) {
    return nullptr;
  }
  const auto m = static_cast<double>(number.mantissa);
  using leading_number_detail::kExactPowersOfTen;
  const double magnitude =
      exponent >= 0 ? m * kExactPowersOfTen[exponent] : m / kExactPowersOfTen[-exponent];
  value = number.negative ? -magnitude : magnitude;
  return walk.accepted;
}

std::size_t NumberPrefixLength(std::string_view text) {
  NoSink walk_only;
  const NumberWalk walk = WalkNumber<false>(text.data(), text.data() + text.size(), walk_only);
  return static_cast<std::size_t>(walk.viable - text.data());
}

bool IsWholeNumber(std::string_view text) {
  NoSink walk_only;
  const char* end = text.data() + text.size();
  return !text.empty() && WalkNumber<false>(text.data(), end, walk_only).accepted == end;
}

}  // namespace coldiv
