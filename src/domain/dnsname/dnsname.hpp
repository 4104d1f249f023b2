// DNS names: normalisation and validation of labels, full names and record
// prefixes, and the automatic record name built from a device host name.
//
// Names are ASCII only: there is no internationalised-domain-name conversion
// and any character at or above U+0080 (or any byte that is not valid UTF-8)
// is rejected. Lengths are counted in bytes. Every function is pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace brivel::dnsname {

// The longest label and the longest full name, in bytes.
inline constexpr std::size_t kMaxLabelLength = 63;
inline constexpr std::size_t kMaxNameLength = 253;

// Unicode lower-casing (simple case mapping) of UTF-8 text, the first step of
// every normaliser here. Bytes that are not valid UTF-8 become U+FFFD. Note
// that U+0130 and U+212A (Kelvin sign) lower to the ASCII 'i' and 'k'.
[[nodiscard]] std::string LowerCase(std::string_view s);
// The upper-casing counterpart of LowerCase.
[[nodiscard]] std::string UpperCase(std::string_view s);

// Turns free text (a device name) into one label: letters and digits kept,
// apostrophes dropped, every other run of ASCII separators one hyphen, no
// leading or trailing hyphen. Input without letters or digits gives the empty
// label (ValidateLabel rejects it); the label is never shortened.
[[nodiscard]] platform::Result<std::string> NormalizeLabel(std::string_view text);

// Lower-cases, trims and removes one trailing dot. Nothing else is checked
// beyond the ASCII rule; the empty name is returned without error.
[[nodiscard]] platform::Result<std::string> NormalizeFQDN(std::string_view name);

// 1..63 bytes of a-z, 0-9 and '-', not starting or ending with '-'.
[[nodiscard]] platform::Status ValidateLabel(std::string_view label);

// 1..253 bytes of dot-separated valid labels; no trailing dot.
[[nodiscard]] platform::Status ValidateFQDN(std::string_view name);

// Lower-cases, trims, removes one trailing dot and checks each label; the
// empty prefix means none.
[[nodiscard]] platform::Result<std::string> NormalizeRecordPrefix(std::string_view prefix);

// "<label>.<prefix>.<zone>" (or "<label>.<zone>" without a prefix), the label
// being NormalizeLabel(hostname).
[[nodiscard]] platform::Result<std::string> AutomaticRecordName(std::string_view hostname,
                                                                std::string_view zone_name,
                                                                std::string_view record_prefix);

}  // namespace brivel::dnsname
