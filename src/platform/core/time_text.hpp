// The stored time text: UTC, RFC 3339, "Z", up to nine fraction digits with
// trailing zeros dropped (2026-08-28T07:22:43.5Z).
#pragma once

#include <string>
#include <string_view>

#include "platform/core/clock.hpp"
#include "platform/core/error.hpp"

namespace brivel::platform {

// The stored form of `t` (always UTC with "Z").
std::string FormatTime(Time t);

// `t` in RFC 3339 with up to nine fraction digits, trailing zeros dropped, and
// the local time zone's offset ("Z" when the offset is zero), as log lines show it.
std::string FormatTimeLocal(Time t);

// `t` in the local time zone as date and time to the second, without zone
// (2026-08-28 07:22:43).
std::string FormatTimeLocalPlain(Time t);

// Reads RFC 3339 text with an optional fraction (up to nine digits) and a
// "Z" or numeric offset. Errors name the text.
Result<Time> ParseTime(std::string_view text);

// The zero time written where a body must show an unset time.
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

}  // namespace brivel::platform
