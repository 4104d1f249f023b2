// The credential blob of a provider: its versioned JSON form, the legacy form
// (the whole plaintext is the secret, the access ID sits in the provider's
// config), and a holder that wipes decoded secrets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace brivel::provider {

// Overwrites every byte of the string's buffer (its whole capacity, so text
// left there by earlier contents goes too) with zeros and empties it.
void WipeString(std::string& text);

// Decoded credentials of one provider. Both texts are overwritten with zeros
// when the object ends or is moved from; copies are made only through Clone()
// so that no copy escapes the wipe unnoticed.
struct Credentials {
  std::string access_id;  // empty for token-only providers
  std::string secret;
  bool versioned = false;  // false: the blob was in the legacy form

  Credentials() = default;
  Credentials(std::string access_id, std::string secret, bool versioned);
  ~Credentials();
  Credentials(Credentials&& other) noexcept;
  Credentials& operator=(Credentials&& other) noexcept;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  [[nodiscard]] Credentials Clone() const;
};

// Decodes a credential blob. A JSON object with a non-null integer "version"
// member is the versioned form: a version other than 1 fails as
// unsupported, a secret that is blank after trimming as empty; otherwise the
// access ID and secret are returned untrimmed with versioned = true.
// Anything else (not JSON, not an object, a member of the wrong type, no
// version or a null one) is the legacy form: empty texts, versioned = false
// and no error. Errors are plain (no kind); callers give them kind
// validation.
platform::Result<Credentials> DecodeCredentials(std::string_view blob);

// The largest provider config accepted. Configs are a few bytes; this leaves
// room for any config a person could have written.
inline constexpr std::size_t kMaxProviderConfigBytes = 1 << 20;

// The access ID of a legacy credential: the "id" member of the provider's
// config. An empty config, JSON null, or an object without "id" give an empty
// ID. Text that is not exactly one JSON value (malformed, trailing data, over
// kMaxProviderConfigBytes, nested too deep), not an object, or an "id" that is
// not a string fail with a plain error saying the legacy config is invalid.
platform::Result<std::string> LegacyAccessIDFromConfig(std::string_view config);

// The credentials a stored provider stands for: a versioned blob's own, or for
// a legacy blob the whole plaintext as secret and the config's "id" as access
// ID (versioned = false). Errors as the two functions above.
platform::Result<Credentials> ResolveCredentials(std::string_view blob, std::string_view config);

// The versioned blob: {"version":1,"access_id":...,"secret":...}, access_id
// written only when not empty. The caller wipes the result (WipeString) once
// it is stored.
std::string EncodeCredentials(std::string_view access_id, std::string_view secret);

}  // namespace brivel::provider
