// The leading-number rule: how one field of the data file becomes a double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace coldiv {

/// Whether the leading-number rule removes `ch` from a field before reading it: a blank, a
/// tab or a line feed, wherever it stands.
constexpr bool IsRemovedCharacter(char ch) { return ch == ' ' || ch == '\t' || ch == '\n'; }

/// Outcome of reading a field's leading number.
enum class LeadingNumberStatus {
  kOk,        // the value is the field's number (0 when the field has no leading number)
  kOverflow,  // the number lies beyond the double range
};

/// Reads the field's leading number into `value` without throwing.
///
/// Blanks, tabs and line feeds are removed wherever they stand; then the longest prefix that
/// forms a number is read: an optional sign, digits with at most one decimal point (at least
/// one digit), and an optional exponent of E or D (either case), an optional sign and digits.
/// The point is always the decimal separator. A field without such a prefix reads as 0.
/// The value is correctly rounded; a number too small for a double reads as 0 or a subnormal.
/// Does not allocate for fields of up to a few hundred characters.
///
/// A field of one digit (the zeros of sparse data, small counts) is read in place, without
/// a call: reading 216 MB of sparse lines took 0.63 s with the call and 0.52 s without.
inline LeadingNumberStatus ScanLeadingNumber(std::string_view field, double& value);

/// ScanLeadingNumber for any field but a single digit.
LeadingNumberStatus ScanLeadingNumberOutOfLine(std::string_view field, double& value);

inline LeadingNumberStatus ScanLeadingNumber(std::string_view field, double& value) {
  if (field.size() == 1 && field[0] >= '0' && field[0] <= '9') {
    value = field[0] - '0';
    return LeadingNumberStatus::kOk;
  }
  return ScanLeadingNumberOutOfLine(field, value);
}

/// The common number at the start of [begin, end), read in one pass: an optional sign,
/// digits with at most one point, an optional exponent of E or D with an optional sign and
/// digits (a letter without digits ends the number before it), where the digits without the
/// point form an integer m <= 2^53 (at most 19 significant digits) and the decimal exponent
/// e has |e| <= 22. Both m and 10^|e| are exact doubles, so the one rounding of m * 10^e or
/// m / 10^-e gives the correctly rounded value (Clinger, 1990): the value the general
/// reading gives the same text. Returns the position after the number, or nullptr when it
/// needs the general reading (no digit, more digits, a larger exponent, an exponent letter
/// followed by a blank that may join digits to it).
inline const char* ScanCommonNumber(const char* begin, const char* end, double& value);

/// The same where the text may be read up to `readable_end`, past `end` (a line's end inside
/// a larger buffer): a number near the line's end is still read inline, since whatever
/// follows the line ends it.
inline const char* ScanCommonNumber(const char* begin, const char* end, const char* readable_end,
                                    double& value);

/// ScanCommonNumber for what its inline quick path leaves.
const char* ScanCommonNumberOutOfLine(const char* begin, const char* end, double& value);

namespace leading_number_detail {

// The run of ASCII digits that starts the 8 bytes at p: its length (8 when all are digits)
// and, in `digits`, its value. No branch depends on the length, which varies from one field
// to the next: a loop that stops at the first non-digit mispredicts its exit on most fields.
inline unsigned LeadingDigits(const char* p, std::uint64_t& digits) {
  std::uint64_t bytes;
  std::memcpy(&bytes, p, sizeof bytes);
  constexpr std::uint64_t kZeros = 0x3030303030303030;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  // A byte's high bit marks it as below '0' (the subtraction borrows) or above '9' (the
  // addition reaches 0x80). Borrows and carries run only upwards from a non-digit, so the
  // first non-digit and the digits before it are marked and converted exactly.
  const std::uint64_t values = bytes - kZeros;
  const std::uint64_t non_digits = (values | (bytes + 0x4646464646464646)) & kHighBits;
  const unsigned length =
      non_digits == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(non_digits)) / 8;
  // The digits moved to the top bytes (the first character is the lowest byte, the leading
  // digit of the number), zeros before them; then bytes into pairs, fours and eight.
  std::uint64_t v = length == 0 ? 0 : values << (8 * (8 - length));
  v = ((v & 0x0F0F0F0F0F0F0F0F) * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FF) * 6553601) >> 16;
  digits = ((v & 0x0000FFFF0000FFFF) * 42949672960001) >> 32;
  return length;
}

// The value of the `length` ASCII digits that start the 8 bytes at p, for a length of 0 to 7
// known beforehand (any other length gives some value, never undefined behaviour): as
// LeadingDigits, without its look for the first non-digit. Reading 100,000 x 100 decimals
// took 12 % less time a number than with LeadingDigits for each side.
inline std::uint64_t DigitsValue(const char* p, unsigned length) {
  std::uint64_t bytes;
  std::memcpy(&bytes, p, sizeof bytes);
  // The digits' values moved to the top bytes, zeros below them: the bytes after the digits,
  // where the subtraction may borrow, are shifted out. (Two shifts: no digits shift by 64.)
  std::uint64_t v = ((bytes - 0x3030303030303030) << ((8 * (7 - length)) & 63)) << 8;
  v = (v * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FF) * 6553601) >> 16;
  return ((v & 0x0000FFFF0000FFFF) * 42949672960001) >> 32;
}

inline constexpr std::uint64_t kPowersOfTenInteger[] = {1,      10,      100,      1000,     10000,
                                                        100000, 1000000, 10000000, 100000000};
// Powers of ten that are exact doubles: m * 10^k or m / 10^k for m <= 2^53 is then one
// correctly rounded operation (Clinger, 1990).
inline constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Bytes the quick reading may look at from the number's start.
inline constexpr std::ptrdiff_t kQuickBytes = 18;

// A plain decimal of fewer than 8 digits a side ("1.432873", "-12", "0") at p, where
// kQuickBytes bytes can be read: its value, and the position after it; nullptr for anything
// else, which the general reading then reads alike.
inline const char* QuickDecimal(const char* p, double& value) {
  const char* q = p;
  const bool negative = *q == '-';
  if (*q == '-' || *q == '+') ++q;
#if defined(__SSE2__)
  // Where the number ends, from one 16-byte look at its digits and point: the next field
  // starts there, so the reader's loop waits on this and not on the digits' values.
  const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m128i offsets = _mm_sub_epi8(text, _mm_set1_epi8('0'));
  const __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(offsets, _mm_set1_epi8(9)), offsets);
  const auto points =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, _mm_set1_epi8('.'))));
  const auto digit_bits = static_cast<unsigned>(_mm_movemask_epi8(digits));
  const unsigned length = static_cast<unsigned>(__builtin_ctz(~(digit_bits | points)));
  const unsigned point_bits = points & ((1u << length) - 1);
  const unsigned whole_digits =
      point_bits == 0 ? length : static_cast<unsigned>(__builtin_ctz(point_bits));
  const unsigned after_point = point_bits == 0 ? 0 : length - whole_digits - 1;
  // Both sides' lengths are known here, so their values need no look for their ends.
  const std::uint64_t whole = DigitsValue(q, whole_digits);
  // (From the point when the whole part is short enough to count; within kQuickBytes.)
  const std::uint64_t fraction =
      DigitsValue(q + (whole_digits < 8 ? whole_digits + 1 : 0), after_point);
  // (The power's index stays in its table whatever the text; the result counts only where
  // the number fits.)
  const std::uint64_t mantissa = whole * kPowersOfTenInteger[after_point & 7] + fraction;
  q += length;
  // One point at most, fewer than 8 digits a side, at least one digit.
  const bool fits = (point_bits & (point_bits - 1)) == 0 && whole_digits < 8 && after_point < 8 &&
                    whole_digits + after_point > 0;
#else
  std::uint64_t whole;
  const unsigned whole_digits = LeadingDigits(q, whole);
  q += whole_digits;
  std::uint64_t mantissa = whole;
  unsigned after_point = 0;
  bool fits = whole_digits < 8;
  if (fits && *q == '.') {
    std::uint64_t fraction;
    after_point = LeadingDigits(q + 1, fraction);
    fits = after_point < 8;
    mantissa = whole * kPowersOfTenInteger[after_point] + fraction;
    q += 1 + after_point;
  }
  fits = fits && whole_digits + after_point > 0;
#endif
  const char letter = static_cast<char>(*q | 0x20);  // the exponent letters in either case
  if (fits && letter != 'e' && letter != 'd') {
    // (mantissa < 10^14 where it counts: a signed conversion, one instruction.)
    const double magnitude =
        static_cast<double>(static_cast<std::int64_t>(mantissa)) / kExactPowersOfTen[after_point];
    value = negative ? -magnitude : magnitude;
    return q;
  }
  return nullptr;
}

}  // namespace leading_number_detail

// Most fields are plain decimals of a few digits a side: read inline in the readers' loops,
// each side 8 bytes at once; anything else, and a number too near the end to read that way,
// goes out of line, which reads those alike, so the value is the same either way.
inline const char* ScanCommonNumber(const char* p, const char* end, const char* readable_end,
                                    double& value) {
  if (readable_end - p >= leading_number_detail::kQuickBytes) {
    if (const char* q = leading_number_detail::QuickDecimal(p, value)) return q;
  }
  return ScanCommonNumberOutOfLine(p, end, value);
}

inline const char* ScanCommonNumber(const char* p, const char* end, double& value) {
  return ScanCommonNumber(p, end, end, value);
}

/// A field of one digit at p, followed (before `end`) by `follower` or `other_follower`: its
/// value at once, without the general look at a number (the zeros of sparse data, small
/// counts: a count table's reading in a quarter of the time). The follower is looked at
/// first: a decimal's second character is a digit or its point, so it costs the others one
/// comparison. False, with value untouched, for any other field.
inline bool ReadLoneDigit(const char* p, const char* end, char follower, char other_follower,
                          double& value) {
  if (!(p + 1 < end && (p[1] == follower || p[1] == other_follower))) return false;
  const auto digit = static_cast<unsigned char>(*p - '0');
  if (digit >= 10) return false;
  value = digit;
  return true;
}

/// Whether `text` is one number as a whole, by the rule's syntax: an optional sign, digits
/// with at most one point (at least one digit), an optional exponent of E or D (either case)
/// with an optional sign and digits; nothing before or after it, not even a blank.
bool IsWholeNumber(std::string_view text);

/// The length of the longest prefix of `text` (a field with its removed characters dropped)
/// that the text of some number starts with. When it is shorter than `text`, the field's
/// leading number is decided by its first NumberPrefixLength(text) + 1 characters, whatever
/// follows: a reader may stop holding the rest of a long field of junk.
///
/// **Example**: NumberPrefixLength("12kg") == 2, NumberPrefixLength("1e") == 2 (it may still
/// become 1e5), NumberPrefixLength("abc") == 0.
std::size_t NumberPrefixLength(std::string_view text);

/// The field's value by the leading-number rule; raises an overflow RunError for a number
/// beyond the double range.
///
/// **Example**: ParseLeadingNumber(" 1 5") == 15, ParseLeadingNumber("2.5D1x") == 25,
/// ParseLeadingNumber("abc") == 0.
double ParseLeadingNumber(std::string_view field);

}  // namespace coldiv
