// The settings of a WAN-address source: per address family, whether it is
// probed and the echo endpoints to ask, in order. Stored as the source's
// configuration JSON:
//   {"ipv4":{"enabled":true,"api_urls":["https://..."]},"ipv6":{...}}
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/error.hpp"

namespace brivel::source::wanip {

// Endpoints per family at most; one more is refused.
inline constexpr std::size_t kMaxApiUrls = 8;
// Length of one endpoint URL at most, measured before trimming.
inline constexpr std::size_t kMaxUrlBytes = 2048;

struct IPFamilyConfig {
  bool enabled = false;
  std::vector<std::string> api_urls{};

  bool operator==(const IPFamilyConfig&) const = default;
};

struct Config {
  IPFamilyConfig ipv4{};
  IPFamilyConfig ipv6{};

  bool operator==(const Config&) const = default;
};

// The sentinel that heads every configuration error, so that callers can
// recognise the class with Error::Is.
const platform::Error& InvalidConfig();

// Checks `config` and returns it with every URL in its canonical form:
//   - at least one family enabled;
//   - per family (IPv4, then IPv6): at most kMaxApiUrls URLs, at least one
//     when enabled, and every URL (also of a disabled family) valid.
// An error names the family and, for a bad URL, its position (counted from 1)
// and the rule it breaks.
platform::Result<Config> NormalizeConfig(const Config& config);

// The checks one endpoint URL must pass, in this order: at most kMaxUrlBytes
// bytes, not blank, parses, scheme https (any letter case), a host, no user
// information, hierarchical, no fragment, a query that parses and carries no
// credentials. Returns the URL with the scheme in lower case, in canonical
// form. Redirect targets of a probe are held to the same rules.
platform::Result<std::string> NormalizeApiUrl(std::string_view url);

// True when a parameter name of the raw query looks like a credential: its
// ASCII letters (lowered) and digits end in key, sig, auth, token, passwd,
// secret, password, signature, credential or authorization. A query that does
// not parse counts as carrying credentials.
bool HasCredentialQuery(std::string_view raw_query);

// Decodes the stored JSON strictly: unknown members are refused, types must
// match. Nothing is normalised.
platform::Result<Config> DecodeConfig(std::string_view json_text);

// Decodes a configuration that arrives as part of a request: types must
// match, unknown members (at either level) are ignored. Nothing is normalised.
platform::Result<Config> DecodeConfigLenient(const nlohmann::json& value);

// The configuration with every URL trimmed of white space, as it is stored.
Config TrimUrls(Config config);

// The stored JSON form (members in the order above).
std::string EncodeConfig(const Config& config);

}  // namespace brivel::source::wanip
