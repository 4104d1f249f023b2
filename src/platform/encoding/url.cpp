#include "platform/encoding/url.hpp"

#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "platform/core/quote.hpp"
#include "platform/encoding/netaddr.hpp"

namespace brivel::platform {
namespace {

// Which part of a URL a text belongs to; each escapes a different set.
enum class Encoding {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment,
};

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool In(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether byte `c` must be written as "%XX" in the given part of a URL.
bool ShouldEscape(unsigned char c, Encoding mode) {
  if (IsAlnum(c)) return false;
  // Hosts also allow the sub-delimiters, ':' and '[' ']' for ports and IPv6
  // literals, and '<' '>' '"' (which a parser would refuse escaped).
  if ((mode == Encoding::kHost || mode == Encoding::kZone) && In("!$&'()*+,;=:[]<>\"", c)) {
    return false;
  }
  if (In("-_.~", c)) return false;  // unreserved marks
  if (In("$&+,/:;=?@", c)) {        // reserved: allowed unescaped in some parts
    switch (mode) {
      case Encoding::kPath:
        return c == '?';
      case Encoding::kPathSegment:
        return In("/;,?", c);
      case Encoding::kUserPassword:
        return In("@/?:", c);
      case Encoding::kQueryComponent:
        return true;
      case Encoding::kFragment:
        return false;
      case Encoding::kHost:
      case Encoding::kZone:
        break;
    }
  }
  if (mode == Encoding::kFragment && In("!()*", c)) return false;
  return true;
}

std::string Escape(std::string_view s, Encoding mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Encoding::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Decodes one part of a URL: every '%' must start a two-digit escape; hosts may
// escape only non-ASCII bytes (and "%25" for a zone); '+' is a space in query
// components.
Result<std::string> Unescape(std::string_view s, Encoding mode) {
  const bool host_like = mode == Encoding::kHost || mode == Encoding::kZone;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      const std::string_view esc = s.substr(i, 3);
      if (mode == Encoding::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") {
        return Fail("invalid URL escape " + Quote(esc));
      }
      if (mode == Encoding::kZone) {
        // An escape in a zone may stand only for a byte that could also be
        // written as it is (non-ASCII included, as String() escapes those),
        // or for "%" or a space.
        const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && v < 0x80 && ShouldEscape(v, Encoding::kHost)) {
          return Fail("invalid URL escape " + Quote(esc));
        }
      }
      i += 3;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (host_like && c < 0x80 && ShouldEscape(c, mode)) {
      return Fail("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Encoding::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// May `s` stand as the escaped form of a path?
bool ValidEncoded(std::string_view s, Encoding mode) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!In("!$&'()*+,;=:@[]%", c) && ShouldEscape(c, mode)) return false;
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!IsAlnum(c) && !In("-._:~!$&'()*+,;=%@", c)) return false;
  }
  return true;
}

Status SetPath(Url& url, std::string_view raw) {
  auto path = Unescape(raw, Encoding::kPath);
  if (!path) return Fail(path.error());
  url.path = std::move(*path);
  if (Escape(url.path, Encoding::kPath) == raw) {
    url.raw_path.clear();
  } else {
    url.raw_path = std::string(raw);
  }
  return Ok();
}

// The host and port of an authority, the port being the digits after the last
// colon (after the ']' of an IPv6 literal). Brackets are removed from IPv6
// literals, so only an IPv6 address may stand in them: anything else would
// lose its meaning (and String() could not write it back).
Status ParseHost(Url& url, std::string_view raw) {
  if (!raw.empty() && raw[0] == '[') {
    const std::size_t close = raw.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    const std::string_view colon_port = raw.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fail("invalid port " + Quote(colon_port) + " after host");
    }
    const std::string_view inner = raw.substr(1, close - 1);
    // RFC 6874: "%25" introduces a zone, which may use escapes of its own.
    const std::size_t zone = inner.find("%25");
    auto host = Unescape(inner.substr(0, zone), Encoding::kHost);
    if (!host) return Fail(host.error());
    if (auto ip = IpAddress::Parse(*host); !ip || !ip->Is6()) {
      return Fail("invalid IPv6 host " + Quote(*host));
    }
    if (zone != std::string_view::npos) {
      auto zone_text = Unescape(inner.substr(zone), Encoding::kZone);
      if (!zone_text) return Fail(zone_text.error());
      *host += *zone_text;
    }
    url.host = std::move(*host);
    url.port = colon_port.empty() ? std::string() : std::string(colon_port.substr(1));
    return Ok();
  }
  std::string_view name = raw;
  std::string_view port;
  if (const std::size_t colon = raw.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = raw.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Fail("invalid port " + Quote(colon_port) + " after host");
    }
    name = raw.substr(0, colon);
    port = colon_port.substr(1);
  }
  // A colon belongs to an IPv6 address, which must be in brackets.
  if (name.find(':') != std::string_view::npos) {
    return Fail("invalid character " + Quote(":") + " in host name");
  }
  auto host = Unescape(name, Encoding::kHost);
  if (!host) return Fail(host.error());
  url.host = std::move(*host);
  url.port = std::string(port);
  return Ok();
}

Status ParseAuthority(Url& url, std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  const std::string_view host_part =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (auto st = ParseHost(url, host_part); !st) return st;
  if (at == std::string_view::npos) return Ok();
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  const std::size_t colon = userinfo.find(':');
  auto user = Unescape(userinfo.substr(0, colon), Encoding::kUserPassword);
  if (!user) return Fail(user.error());
  if (colon == std::string_view::npos) {
    url.user_info = std::move(*user);
    return Ok();
  }
  auto password = Unescape(userinfo.substr(colon + 1), Encoding::kUserPassword);
  if (!password) return Fail(password.error());
  url.user_info = *user + ":" + *password;
  return Ok();
}

// Splits a leading "scheme:"; a text that cannot start with a scheme has none.
Result<std::pair<std::string_view, std::string_view>> GetScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    return std::pair{std::string_view(), raw};
  }
  return std::pair{std::string_view(), raw};
}

// Parses a URL or a reference without its fragment.
Result<Url> ParseWithoutFragment(std::string_view raw) {
  for (const char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Fail("net/url: invalid control character in URL");
    }
  }
  Url url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  auto scheme = GetScheme(raw);
  if (!scheme) return Fail(scheme.error());
  for (const char c : scheme->first) {
    url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = scheme->second;

  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos && question == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (question != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme is opaque (RFC 3986).
      url.opaque = std::string(rest);
      return url;
    }
    // "a:b/c" without a scheme would read as one; RFC 3986 section 4.2.
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = ParseAuthority(url, authority); !st) return Fail(st.error());
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omit_host = true;
  }
  if (auto st = SetPath(url, rest); !st) return Fail(st.error());
  return url;
}

Error ParseError(std::string_view url, const Error& reason) {
  return Error::WithCause("parse " + Quote(url) + ": " + reason.Message(), reason);
}

// Merges a reference path into a base path and removes dot segments. Kept
// linear with a stack of segments.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    const std::size_t slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += ref;
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return {};

  // The output is "/" followed by the segments joined by "/". An empty stack
  // means nothing has been written since the start (or since ".." climbed
  // back to it); a lone "" stands for a leading "." having been seen.
  std::vector<std::string_view> stack;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    const std::size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      if (stack.empty()) stack.emplace_back();
      continue;
    }
    if (elem == "..") {
      if (stack.size() <= 1) {
        stack.clear();
      } else {
        stack.pop_back();
      }
      continue;
    }
    stack.push_back(elem);
  }
  std::string out = "/";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out += '/';
    out += stack[i];
  }
  if (elem == "." || elem == "..") out += '/';
  if (out.size() > 1 && out[1] == '/') out.erase(0, 1);
  return out;
}

}  // namespace

std::string Url::HostPort() const {
  std::string out;
  if (host.find(':') != std::string::npos) {
    out = "[" + host + "]";
  } else {
    out = host;
  }
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string Url::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Encoding::kPath)) {
    auto decoded = Unescape(raw_path, Encoding::kPath);
    if (decoded && *decoded == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Encoding::kPath);
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  const bool has_host = !host.empty() || !port.empty();
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool wrote_authority = false;
    if (!scheme.empty() || has_host || user_info) {
      if (!(omit_host && !has_host && !user_info)) {
        if (has_host || !path.empty() || user_info) {
          out += "//";
          wrote_authority = true;
        }
        if (user_info) {
          const std::size_t colon = user_info->find(':');
          out += Escape(std::string_view(*user_info).substr(0, colon), Encoding::kUserPassword);
          if (colon != std::string::npos) {
            out += ':';
            out += Escape(std::string_view(*user_info).substr(colon + 1), Encoding::kUserPassword);
          }
          out += '@';
        }
        if (has_host) out += Escape(HostPort(), Encoding::kHost);
      }
    }
    const std::string escaped_path = EscapedPath();
    if (!escaped_path.empty() && escaped_path[0] != '/' && has_host) out += '/';
    if (out.empty()) {
      // A first segment with a colon would read as a scheme: prefix "./".
      const std::string_view segment =
          std::string_view(escaped_path).substr(0, escaped_path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    // Without an authority in front, a path starting with exactly two slashes
    // would read back as one ("//x": host "x"); "/." keeps it a path to the
    // same place. ("///x" reads back as a path as it is.)
    if (!wrote_authority && escaped_path.starts_with("//") && !escaped_path.starts_with("///")) {
      out += "/.";
    }
    out += escaped_path;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (has_fragment || !fragment.empty()) {
    out += '#';
    out += Escape(fragment, Encoding::kFragment);
  }
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  const std::size_t hash = text.find('#');
  const std::string_view without_fragment = text.substr(0, hash);
  auto url = ParseWithoutFragment(without_fragment);
  if (!url) return Fail(ParseError(without_fragment, url.error()));
  if (hash == std::string_view::npos) return url;
  url->has_fragment = true;
  auto fragment = Unescape(text.substr(hash + 1), Encoding::kFragment);
  if (!fragment) return Fail(ParseError(text, fragment.error()));
  url->fragment = std::move(*fragment);
  return url;
}

// Reference resolution as RFC 3986 section 5.2 describes it; an opaque
// reference, or an empty path against an opaque base, keeps the opaque part.
Result<Url> ResolveUrl(const Url& base, std::string_view reference) {
  auto parsed = ParseUrl(reference);
  if (!parsed) return Fail(parsed.error());
  const Url& ref = *parsed;
  Url url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || !ref.port.empty() || ref.user_info) {
    // An absolute URL or a network-path reference keeps its own authority.
    if (auto st = SetPath(url, ResolvePath(ref.EscapedPath(), "")); !st) return Fail(st.error());
    return url;
  }
  if (!ref.opaque.empty()) {
    url.user_info.reset();
    url.host.clear();
    url.port.clear();
    url.path.clear();
    url.raw_path.clear();
    return url;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = base.raw_query;
    url.force_query = base.force_query;
    if (ref.fragment.empty()) {
      url.fragment = base.fragment;
      url.has_fragment = base.has_fragment;
    }
  }
  if (ref.path.empty() && !base.opaque.empty()) {
    url.opaque = base.opaque;
    url.user_info.reset();
    url.host.clear();
    url.port.clear();
    url.path.clear();
    url.raw_path.clear();
    return url;
  }
  url.host = base.host;
  url.port = base.port;
  url.user_info = base.user_info;
  if (auto st = SetPath(url, ResolvePath(base.EscapedPath(), ref.EscapedPath())); !st) {
    return Fail(st.error());
  }
  return url;
}

std::string PathEscape(std::string_view segment) { return Escape(segment, Encoding::kPathSegment); }

std::string QueryEscape(std::string_view text) { return Escape(text, Encoding::kQueryComponent); }

Result<std::string> PathUnescape(std::string_view text) {
  return Unescape(text, Encoding::kPathSegment);
}

Result<std::string> QueryUnescape(std::string_view text) {
  return Unescape(text, Encoding::kQueryComponent);
}

// Pairs split at '&'; a ';' anywhere in a pair is refused; the first bad
// escape is reported unless a semicolon error came up.
Result<QueryValues> ParseQuery(std::string_view query) {
  QueryValues values;
  std::optional<Error> semicolon_error;
  std::optional<Error> escape_error;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      semicolon_error = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      if (!escape_error) escape_error = key.error();
      continue;
    }
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      if (!escape_error) escape_error = value.error();
      continue;
    }
    values[std::move(*key)].push_back(std::move(*value));
  }
  if (semicolon_error) return Fail(*semicolon_error);
  if (escape_error) return Fail(*escape_error);
  return values;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    const std::string key = QueryEscape(name);
    for (const auto& value : list) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

}  // namespace brivel::platform
