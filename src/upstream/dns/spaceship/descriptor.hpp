// Spaceship: the descriptor of the type key "spaceship".
#pragma once

#include "upstream/dns/descriptor/descriptor.hpp"
#include "upstream/dns/spaceship/spaceship.hpp"

namespace brivel::provider::spaceship {

inline constexpr auto kCredentialFields = KeyPairFields("cred.apiKey", "cred.secret");

inline constexpr ProviderDescriptor kDescriptor = {
    .key = "spaceship",
    .adapter = "spaceship",
    .display_name = "Spaceship",
    .credential_form = CredentialForm::kAccessIdAndSecret,
    .credential_fields = kCredentialFields,
    .default_ttl = 600,
    .ttl = {.minimum = kMinTTL, .maximum = kMaxTTL},
    .missing_access_id = "spaceship provider requires an api key",
    .marker_field = "",
    .default_api_base = "https://spaceship.dev/api/v1",
    .request_interval = kRequestInterval,
    .build = &BuildWithKeyPair<SpaceshipProvider, Options>,
};

}  // namespace brivel::provider::spaceship
