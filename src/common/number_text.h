// Locale-independent text of a double, as the results line and the error messages write it.
#pragma once

#include <string>

namespace coldiv {

/// At most 15 significant digits, the point as decimal separator whatever the locale, no
/// trailing zeros, no point for a whole number, an exponent only for magnitudes below 1e-4
/// or from 1e15 on ("1.5e-07", "1e+20"), and "0" for either zero.
///
/// **Example**: FormatDouble(1.0 / 3) == "0.333333333333333", FormatDouble(-0.0) == "0".
std::string FormatDouble(double value);

}  // namespace coldiv
