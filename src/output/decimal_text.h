// Results written through the exact decimal type: 15 significant digits, plain notation.
#pragma once

#include <optional>
#include <string>

namespace coldiv {

/// The decimal type's largest magnitude, 2^96 - 1 at scale 0.
inline constexpr const char* kDecimalMaxText = "79228162514264337593543950335";
/// The decimal type keeps at most this many digits after the point.
inline constexpr int kDecimalMaxScale = 28;

/// The plain text of `value` held in the decimal type, or nothing when it does not fit.
///
/// The double is rounded to 15 significant digits (ties to even), then to at most 28 places
/// after the point (ties to even), and written in plain positional notation: no exponent, a
/// leading zero before the point, no trailing zeros, no point for a whole number, never
/// "-0". Infinite and NaN values, and magnitudes above 79228162514264337593543950335, do not
/// fit.
///
/// **Example**: DecimalText(1.5e-7) == "0.00000015", DecimalText(2.0 / 3) ==
/// "0.666666666666667", DecimalText(1e29) == std::nullopt.
std::optional<std::string> DecimalText(double value);

}  // namespace coldiv
