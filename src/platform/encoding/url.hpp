// URLs (RFC 3986), query strings and form encoding: parsing, escaping and
// resolving references.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"

namespace brivel::platform {

// Query parameters: names sorted, values in order of appearance.
using QueryValues = std::map<std::string, std::vector<std::string>>;

struct Url {
  std::string scheme;                    // lowered
  std::string opaque;                    // "mailto:x@y" keeps "x@y" here, all else empty
  std::optional<std::string> user_info;  // decoded "user" or "user:password"
  std::string host;                      // decoded, without brackets for IPv6, without port
  std::string port;                      // empty when absent
  std::string path;                      // decoded
  std::string raw_path;      // the path as written when that differs from the default escaping
  bool omit_host = false;    // "scheme:/path" was written without "//"
  std::string raw_query;     // without "?"
  bool force_query = false;  // "?" present with an empty query
  std::string fragment;      // decoded, without "#"
  bool has_fragment = false;

  // host, or [host] for IPv6, plus ":port" when present.
  [[nodiscard]] std::string HostPort() const;
  // The path as it goes on the wire: raw_path when it still matches path,
  // else path escaped ("%XX" for every byte but letters, digits and
  // -_.~$&+,/:;=@).
  [[nodiscard]] std::string EscapedPath() const;
  // The URL written back out (path segments escaped as needed).
  [[nodiscard]] std::string String() const;
  [[nodiscard]] bool IsAbsolute() const { return !scheme.empty(); }
};

// Parses an absolute URL or a reference. Errors quote the text, then give the
// reason: `parse "x": missing protocol scheme`.
Result<Url> ParseUrl(std::string_view text);

// Resolves a reference (such as a redirect's Location) against a base URL.
Result<Url> ResolveUrl(const Url& base, std::string_view reference);

// Escapes text for one path segment ("%XX" for every byte but letters, digits
// and -_.~$&+:=@).
std::string PathEscape(std::string_view segment);
// Decodes every "%XX" of a path or path segment ('+' stays '+'); a '%' not
// followed by two hex digits is an error (`invalid URL escape "%zz"`).
Result<std::string> PathUnescape(std::string_view text);
// Escapes text for a query name or value: space as "+", "%XX" for every other
// byte but letters, digits and -_.~.
std::string QueryEscape(std::string_view text);
Result<std::string> QueryUnescape(std::string_view text);

// Parses a query string or form body ("a=1&b=2"); a bad escape is an error,
// and so is a ';' in a pair.
Result<QueryValues> ParseQuery(std::string_view query);

// Form encoding ("a=1&a=2&b=x+y") with names in sorted order, each value a
// pair of its own.
std::string EncodeQuery(const QueryValues& values);

}  // namespace brivel::platform
