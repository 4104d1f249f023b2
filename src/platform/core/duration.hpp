// Durations in the unit-suffixed syntax: "90s", "1h30m", "1.5h", "-2m", "0".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace brivel::platform {

using Duration = std::chrono::nanoseconds;

// An optional sign, then one or more decimal numbers each with an optional
// fraction and a unit of ns, us (or µs), ms, s, m or h. A bare "0" is zero; a
// number without a unit is refused. An error quotes the text and says what
// is wrong with it (a missing or unknown unit, or no valid number).
Result<Duration> ParseDuration(std::string_view text);

// The canonical form: 1h30m0s, 5m0s, 168h0m0s, 0s, 1.5s, 250ms, -2m0s.
std::string FormatDuration(Duration d);

}  // namespace brivel::platform
