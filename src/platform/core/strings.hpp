// Text helpers: UTF-8 decoding, Unicode white space, ASCII case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace brivel::platform {

// Decodes the UTF-8 character at the start of `s`: its code point and length,
// or length 0 for an invalid sequence (truncated, overlong, surrogate, above
// U+10FFFF) or empty input.
std::pair<char32_t, std::size_t> DecodeUtf8(std::string_view s);

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0, U+1680, U+2000
// to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsUnicodeSpace(char32_t c);

// Removes leading and trailing Unicode white space; invalid bytes count as text.
std::string_view TrimSpace(std::string_view s);

// Lowers A-Z only.
std::string ToLowerAscii(std::string_view s);

// Compares two texts with A-Z and a-z taken as equal.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimAsciiSpace(std::string_view s);

// Removes leading and trailing HTTP optional white space (space and \t).
std::string_view TrimHttpSpace(std::string_view s);

// An HTTP token (RFC 9110 section 5.6.2): one or more of A-Z a-z 0-9 and
// !#$%&'*+-.^_`|~ (method names, header field names, transfer codings).
bool IsHttpToken(std::string_view s);

// Replaces every run of bytes that is not valid UTF-8 with `replacement`.
std::string ToValidUtf8(std::string_view s, std::string_view replacement);

// Splits on runs of Unicode white space and joins the pieces with one blank.
std::string CollapseSpace(std::string_view s);

}  // namespace brivel::platform
