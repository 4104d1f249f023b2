// GoDaddy: the descriptor of the type key "godaddy".
#pragma once

#include "upstream/dns/descriptor/descriptor.hpp"
#include "upstream/dns/godaddy/godaddy.hpp"

namespace brivel::provider::godaddy {

// Kept as a named constant because the descriptor below takes it as its credential_fields.
inline constexpr auto kCredentialFields = KeyPairFields("cred.key", "cred.secret");

// godaddy.cpp takes its default TTL from default_ttl, so changing it here also changes the TTL
// given to listed records that report 0. marker_field is empty because the adapter keeps no
// markers.
inline constexpr ProviderDescriptor kDescriptor = {
    .key = "godaddy",
    .adapter = "godaddy",
    .display_name = "GoDaddy",
    .credential_form = CredentialForm::kAccessIdAndSecret,
    .credential_fields = kCredentialFields,
    .default_ttl = 600,
    .ttl = {.minimum = kMinTTL},
    .missing_access_id = "godaddy provider requires a key id",
    .marker_field = "",
    .default_api_base = "https://api.godaddy.com",
    .request_interval = kRequestInterval,
    .build = &BuildWithKeyPair<GoDaddyProvider, Options>,
};

}  // namespace brivel::provider::godaddy
