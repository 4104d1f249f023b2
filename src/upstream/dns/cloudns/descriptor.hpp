// ClouDNS: the descriptor of the type key "cloudns".
#pragma once

#include "upstream/dns/cloudns/cloudns.hpp"
#include "upstream/dns/descriptor/descriptor.hpp"

namespace brivel::provider::cloudns {

// Stored under a name because the descriptor below holds only a span over these two entries.
inline constexpr auto kCredentialFields = KeyPairFields("cred.authId", "cred.authPassword");

// The TTL rule has steps but no separate bounds: a TTL of 400 is raised to 900. The default of
// 3600 is itself a step.
inline constexpr ProviderDescriptor kDescriptor = {
    .key = "cloudns",
    .adapter = "cloudns",
    .display_name = "ClouDNS",
    .credential_form = CredentialForm::kAccessIdAndSecret,
    .credential_fields = kCredentialFields,
    .default_ttl = 3600,
    .ttl = {.steps = kAllowedTtls},
    .missing_access_id = "cloudns provider requires an auth id",
    .marker_field = "",
    .default_api_base = "https://api.cloudns.net/dns/",
    .build = &BuildWithKeyPair<CloudnsProvider, Options>,
};

}  // namespace brivel::provider::cloudns
