#include "platform/encoding/netaddr.hpp"

#include <iterator>

#include <fmt/format.h>

#include "platform/core/quote.hpp"

namespace brivel::platform {
namespace {

// The text of an address parsing error: ParseAddr("in"): msg (at "rest").
Error AddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "ParseAddr(" + Quote(in) + "): " + std::string(msg);
  if (!at.empty()) text += " (at " + Quote(at) + ")";
  return Error(std::move(text));
}

// Four decimal fields without leading zeros, each at most 255. `s` is the
// IPv4 part, `in` the whole input for messages.
Status ParseIpv4Fields(std::string_view in, std::string_view s, std::uint8_t* out) {
  int val = 0;
  int pos = 0;
  int digits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && val == 0) {
        return Fail(AddrError(in, "IPv4 field has octet with leading zero"));
      }
      val = val * 10 + (c - '0');
      ++digits;
      if (val > 255) return Fail(AddrError(in, "IPv4 field has value >255"));
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return Fail(AddrError(in, "IPv4 field must have at least one digit", s.substr(i)));
      }
      if (pos == 3) return Fail(AddrError(in, "IPv4 address too long"));
      out[pos++] = static_cast<std::uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return Fail(AddrError(in, "unexpected character", s.substr(i)));
    }
  }
  if (pos < 3) return Fail(AddrError(in, "IPv4 address too short"));
  out[3] = static_cast<std::uint8_t>(val);
  return Ok();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads an IPv6 address: groups of one to four hex digits, at most one "::",
// an optional IPv4 address in place of the last two groups; a zone ("%eth0")
// is refused.
Result<std::array<std::uint8_t, 16>> ParseIpv6(std::string_view in) {
  if (in.find('%') != std::string_view::npos) {
    return Fail(AddrError(in, "IPv6 zone not allowed"));
  }
  std::string_view s = in;
  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const int h = HexValue(s[off]);
      if (h < 0) break;
      acc = (acc << 4) + static_cast<std::uint32_t>(h);
      if (off > 3) return Fail(AddrError(in, "each group must have 4 or less digits", s));
      if (acc > 0xFFFF) return Fail(AddrError(in, "IPv6 field has value >=2^16", s));
    }
    if (off == 0) {
      return Fail(AddrError(in, "each colon-separated field must have at least one digit", s));
    }
    // A dot after the digits starts an embedded IPv4 address.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return Fail(AddrError(
            in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      if (i + 4 > 16) {
        return Fail(AddrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      }
      if (auto st = ParseIpv4Fields(in, s, ip.data() + i); !st) return Fail(st.error());
      s = {};
      i += 4;
      break;
    }
    ip[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(acc >> 8);
    ip[static_cast<std::size_t>(i) + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return Fail(AddrError(in, "unexpected character, want colon", s));
    if (s.size() == 1) {
      return Fail(AddrError(in, "colon must be followed by more characters", s));
    }
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return Fail(AddrError(in, "multiple :: in address", s));
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return Fail(AddrError(in, "trailing garbage after address", s));
  if (i < 16) {
    if (ellipsis < 0) return Fail(AddrError(in, "address string too short"));
    const int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) {
      ip[static_cast<std::size_t>(j) + static_cast<std::size_t>(n)] =
          ip[static_cast<std::size_t>(j)];
    }
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[static_cast<std::size_t>(j)] = 0;
  } else if (ellipsis >= 0) {
    return Fail(AddrError(in, "the :: must expand to at least one field of zeros"));
  }
  return ip;
}

Error HostPortError(std::string_view hostport, std::string_view why) {
  // "address <hostport>: <why>", the address named only when there is one.
  if (hostport.empty()) return Error(std::string(why));
  return Error("address " + std::string(hostport) + ": " + std::string(why));
}

}  // namespace

Result<IpAddress> IpAddress::Parse(std::string_view text) {
  for (const char c : text) {
    if (c == '.') {
      std::array<std::uint8_t, 4> v4{};
      if (auto st = ParseIpv4Fields(text, text, v4.data()); !st) return Fail(st.error());
      return V4(v4);
    }
    if (c == ':') {
      auto v6 = ParseIpv6(text);
      if (!v6) return Fail(v6.error());
      return V6(*v6);
    }
    if (c == '%') return Fail(AddrError(text, "missing IPv6 address"));
  }
  return Fail(AddrError(text, "unable to parse IP"));
}

IpAddress IpAddress::V4(std::array<std::uint8_t, 4> bytes) {
  IpAddress a;
  a.family_ = Family::kV4;
  for (std::size_t i = 0; i < 4; ++i) a.bytes_[i] = bytes[i];
  return a;
}

IpAddress IpAddress::V6(std::array<std::uint8_t, 16> bytes) {
  IpAddress a;
  a.family_ = Family::kV6;
  a.bytes_ = bytes;
  return a;
}

bool IpAddress::Is4In6() const {
  if (!Is6()) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xFF && bytes_[11] == 0xFF;
}

IpAddress IpAddress::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

bool IpAddress::IsLoopback() const {
  const IpAddress a = Unmap();
  if (a.Is4()) return a.bytes_[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (a.bytes_[i] != 0) return false;
  }
  return a.bytes_[15] == 1;
}

bool IpAddress::IsUnspecified() const {
  for (const auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

std::string IpAddress::String() const {
  if (Is4()) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  if (Is4In6()) return "::ffff:" + Unmap().String();
  unsigned groups[8];
  for (std::size_t g = 0; g < 8; ++g) {
    groups[g] = static_cast<unsigned>(bytes_[2 * g] << 8 | bytes_[2 * g + 1]);
  }
  // RFC 5952: compress the longest run of two or more zero groups; the first
  // one wins a tie.
  int best_start = -1;
  int best_len = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - g >= 2 && end - g > best_len) {
      best_start = g;
      best_len = end - g;
    }
    g = end;
  }
  std::string out;
  out.reserve(39);
  for (int g = 0; g < 8; ++g) {
    if (g == best_start) {
      out += "::";
      g += best_len - 1;
      continue;
    }
    if (g > 0 && g != best_start + best_len) out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", groups[g]);
  }
  return out;
}

// The port follows the last colon; a host with a colon must be bracketed.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return Fail(HostPortError(hostport, kMissingPort));
  std::string_view host;
  std::size_t j = 0;
  std::size_t k = 0;
  if (hostport[0] == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) {
      return Fail(HostPortError(hostport, "missing ']' in address"));
    }
    if (end + 1 == hostport.size()) return Fail(HostPortError(hostport, kMissingPort));
    if (end + 1 != i) {
      return Fail(
          HostPortError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return Fail(HostPortError(hostport, kTooManyColons));
    }
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    return Fail(HostPortError(hostport, "unexpected '[' in address"));
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return Fail(HostPortError(hostport, "unexpected ']' in address"));
  }
  return std::pair<std::string, std::string>{std::string(host),
                                             std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  const bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out += '[';
  out.append(host);
  if (bracket) out += ']';
  out += ':';
  out.append(port);
  return out;
}

}  // namespace brivel::platform
