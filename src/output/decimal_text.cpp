#include "output/decimal_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace coldiv {
namespace {

constexpr int kSignificantDigits = 15;

// Rounds the digit string `digits` (most significant first) to its first `keep` digits,
// ties to even. Returns the kept digits, one longer when the rounding carries out
// (999 -> 1000).
std::string RoundDigits(std::string_view digits, std::size_t keep) {
  std::string kept(digits.substr(0, keep));
  if (keep >= digits.size()) return kept;
  std::string_view rest = digits.substr(keep);
  bool above_half =
      rest[0] > '5' || (rest[0] == '5' && rest.find_first_not_of('0', 1) != std::string_view::npos);
  bool exactly_half = rest[0] == '5' && !above_half;
  bool last_odd = !kept.empty() && ((kept.back() - '0') % 2 == 1);
  if (!(above_half || (exactly_half && last_odd))) return kept;
  std::size_t i = kept.size();
  while (i > 0) {
    --i;
    if (kept[i] != '9') {
      ++kept[i];
      return kept;
    }
    kept[i] = '0';
  }
  kept.insert(kept.begin(), '1');
  return kept;
}

// A value's significant digits, most significant first, with the decimal exponent of the
// first one: the value is d0.d1d2... * 10^exponent.
struct DecimalDigits {
  std::string digits;
  int exponent = 0;
};

// The correctly rounded 15 significant digits of |value| (finite, non-zero).
DecimalDigits SignificantDigits(double value) {
  std::array<char, 64> buffer;  // d.dddddddddddddde±x
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value),
                              std::chars_format::scientific, kSignificantDigits - 1);
  std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  const std::size_t e_pos = text.find('e');
  DecimalDigits out;
  out.digits += text[0];
  if (e_pos > 2) out.digits.append(text.substr(2, e_pos - 2));
  std::from_chars(text.data() + e_pos + (text[e_pos + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  out.exponent);
  return out;
}

// Rounds away the digits below the decimal type's last place (the 28th after the point),
// ties to even, and drops trailing zeros; "0" when nothing is left.
DecimalDigits RoundToLastPlace(DecimalDigits value) {
  // Digit i (from 0) has place value 10^(exponent - i).
  const long long keep = static_cast<long long>(value.exponent) + kDecimalMaxScale + 1;
  if (keep <= 0) {
    // Every digit lies below the last place: the value rounds to 0 or to one unit there.
    const bool rounds_up = keep == 0 && RoundDigits("0" + value.digits, 1) == "1";
    if (!rounds_up) return {"0", 0};
    return {"1", -kDecimalMaxScale};
  }
  if (static_cast<std::size_t>(keep) < value.digits.size()) {
    std::string rounded = RoundDigits(value.digits, static_cast<std::size_t>(keep));
    if (rounded.size() > static_cast<std::size_t>(keep)) ++value.exponent;  // 99 -> 100
    value.digits = std::move(rounded);
  }
  while (value.digits.size() > 1 && value.digits.back() == '0') value.digits.pop_back();
  if (value.digits == "0") value.exponent = 0;
  return value;
}

}  // namespace

std::optional<std::string> DecimalText(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  if (value == 0) return "0";
  const DecimalDigits rounded = RoundToLastPlace(SignificantDigits(value));
  const std::string& digits = rounded.digits;
  if (digits == "0") return "0";

  // Integer part: the digits with place value 10^0 and above, padded with zeros.
  std::string integer_part;
  std::string fraction_part;
  if (rounded.exponent >= 0) {
    const auto integer_digits = static_cast<std::size_t>(rounded.exponent) + 1;
    integer_part = digits.substr(0, std::min(integer_digits, digits.size()));
    if (integer_part.size() < integer_digits) {
      integer_part.append(integer_digits - integer_part.size(), '0');
    }
    if (digits.size() > integer_digits) fraction_part = digits.substr(integer_digits);
  } else {
    integer_part = "0";
    fraction_part = std::string(static_cast<std::size_t>(-rounded.exponent - 1), '0') + digits;
  }
  std::string_view max_text = kDecimalMaxText;
  if (integer_part.size() > max_text.size() ||
      (integer_part.size() == max_text.size() &&
       (integer_part > max_text || (integer_part == max_text && !fraction_part.empty())))) {
    return std::nullopt;
  }

  std::string out = value < 0 ? "-" : "";
  out += integer_part;
  if (!fraction_part.empty()) out += "." + fraction_part;
  return out;
}

}  // namespace coldiv
