// IP addresses and host:port texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/error.hpp"

namespace brivel::platform {

class IpAddress {
 public:
  enum class Family { kV4, kV6 };

  // Dotted-quad IPv4 (no leading zeros) or IPv6 (RFC 4291 forms, embedded
  // IPv4 allowed, zones refused).
  static Result<IpAddress> Parse(std::string_view text);
  static IpAddress V4(std::array<std::uint8_t, 4> bytes);
  static IpAddress V6(std::array<std::uint8_t, 16> bytes);

  [[nodiscard]] Family family() const { return family_; }
  [[nodiscard]] bool Is4() const { return family_ == Family::kV4; }
  [[nodiscard]] bool Is6() const { return family_ == Family::kV6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  [[nodiscard]] bool Is4In6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address; others unchanged.
  [[nodiscard]] IpAddress Unmap() const;
  [[nodiscard]] bool IsLoopback() const;
  [[nodiscard]] bool IsUnspecified() const;

  // Canonical text: dotted quad, or RFC 5952 for IPv6 (IPv4-mapped addresses
  // are printed as ::ffff:a.b.c.d; call Unmap() first to print plain IPv4).
  [[nodiscard]] std::string String() const;

  // 4 or 16 bytes.
  [[nodiscard]] std::string_view Bytes() const {
    return {reinterpret_cast<const char*>(bytes_.data()), Is4() ? 4u : 16u};
  }

  bool operator==(const IpAddress&) const = default;
  auto operator<=>(const IpAddress&) const = default;

 private:
  IpAddress() = default;
  Family family_ = Family::kV4;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 uses the first four
};

// Splits "host:port", "[v6]:port" at the last colon; a host with a colon must
// be bracketed. Errors name the address and what is wrong with it: no port,
// too many colons, a bracket missing or out of place.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// Joins host and port, bracketing hosts that contain a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace brivel::platform
