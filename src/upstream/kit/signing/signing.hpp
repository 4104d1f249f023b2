// The request-signing pieces the cloud DNS services share: RFC 3986
// percent-encoding with upper-case hex, the sorted canonical query, canonical
// header lines, and hex SHA-256 / HMAC-SHA256. Each adapter builds its own
// string to sign from these; no adapter writes its own encoder.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/crypto.hpp"

namespace brivel::provider::signing {

// Every byte except A-Z a-z 0-9 '-' '_' '.' '~' becomes '%' and two upper-case
// hex digits (a space is "%20", never '+').
std::string PercentEncode(std::string_view text);

// A path with each segment percent-encoded and the '/' separators kept.
std::string EncodePath(std::string_view path);

// One query parameter, decoded.
using Param = std::pair<std::string, std::string>;

// The parameters percent-encoded as name=value, sorted (by encoded name, then
// encoded value) and joined with '&'. An empty list gives an empty text.
std::string CanonicalQuery(std::span<const Param> params);

// How a service writes header values in its canonical headers. Names are
// always lower-cased and values trimmed of surrounding white space.
enum class HeaderValues {
  kAsSent,          // value as sent (after trimming)
  kLowerCase,       // value lower-cased too
  kPercentEncoded,  // name and value percent-encoded
};

// One header to sign: name and value as sent.
using Header = std::pair<std::string, std::string>;

struct CanonicalHeaders {
  std::vector<std::string> lines;  // "name:value", sorted
  std::string signed_names;        // the names in the same order, joined with ';'

  // Every line followed by a line feed.
  [[nodiscard]] std::string Terminated() const;
  // The lines joined with line feeds, none after the last.
  [[nodiscard]] std::string Joined() const;
};

CanonicalHeaders Canonicalize(std::span<const Header> headers, HeaderValues values);

// Lower-case hex of SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);
// Lower-case hex of HMAC-SHA256 keyed with `key` over `data`.
std::string HmacSha256Hex(std::string_view key, std::string_view data);
// The raw HMAC-SHA256 as text bytes, for key chains that feed one MAC into the next.
std::string HmacSha256Raw(std::string_view key, std::string_view data);

}  // namespace brivel::provider::signing
