// The config of a provider row: the provider's settings that are not secrets,
// one JSON object. It has two members: "id", the access ID of a credential
// stored in the legacy form (the credential migration moves it into the
// credential and drops it here), and "contact_email", the address a DNSPod
// provider names in the User-Agent of its requests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace brivel::provider {

struct ProviderConfig {
  std::string legacy_access_id{};  // "id"
  std::string contact_email{};     // "contact_email"

  bool operator==(const ProviderConfig&) const = default;
};

// Reads a stored config. Empty text and JSON null are the empty config. Text
// that is not exactly one JSON value (malformed, trailing data, over
// kMaxProviderConfigBytes, nested too deep), not an object, or a member above
// that is neither a string nor null fails with a plain error saying the
// config is invalid. Other members are not read: the provider store refuses
// them when it writes a row.
platform::Result<ProviderConfig> DecodeProviderConfig(std::string_view config);

// The stored form, {"id":...,"contact_email":...} with each member left out
// when empty: the empty config is "{}".
std::string EncodeProviderConfig(const ProviderConfig& config);

// The longest contact e-mail, in bytes: the longest address a mail path holds.
inline constexpr std::size_t kMaxContactEmailBytes = 254;

// Checks a contact e-mail, which goes into a header value: at most
// kMaxContactEmailBytes; printable ASCII without spaces, parentheses or
// backslashes (they would end or escape the User-Agent comment that carries
// it); exactly one "@" after a non-empty local part; a domain of at least two
// non-empty dot-separated labels. The plain errors are lower-case messages
// for API clients; callers give them kind validation.
platform::Status ValidateContactEmail(std::string_view email);

}  // namespace brivel::provider
