// Number formatting shared by the text and JSON forms of log values.
#pragma once

#include <string>

namespace brivel::platform::log_internal {

// The shortest text that reads back as `value`: exponent notation when the
// decimal exponent is below -4 or at least 6 ("1e+06", "1.5e-05"), plain
// decimals otherwise. NaN and infinities as "NaN", "+Inf", "-Inf".
std::string FormatFloatText(double value);

// The shortest JSON number that reads back as `value`: plain decimals unless
// the magnitude is below 1e-6 or at least 1e21 ("1e-7", "1e+21"). Not for NaN
// or infinities, which JSON cannot express.
std::string FormatFloatJson(double value);

}  // namespace brivel::platform::log_internal
