// Porkbun: the descriptor of the type key "porkbun".
#pragma once

#include "upstream/dns/descriptor/descriptor.hpp"
#include "upstream/dns/porkbun/porkbun.hpp"

namespace brivel::provider::porkbun {

inline constexpr auto kCredentialFields = KeyPairFields("cred.apiKey", "cred.secretApiKey");

inline constexpr ProviderDescriptor kDescriptor = {
    .key = "porkbun",
    .adapter = "porkbun",
    .display_name = "Porkbun",
    .credential_form = CredentialForm::kAccessIdAndSecret,
    .credential_fields = kCredentialFields,
    .default_ttl = 600,
    .ttl = {.minimum = kMinTtl},
    .missing_access_id = "porkbun provider requires an api key id",
    .marker_field = "notes",
    .default_api_base = "https://api.porkbun.com/api/json/v3",
    .request_interval = kRequestInterval,
    .build = &BuildWithKeyPair<PorkbunProvider, Options>,
};

}  // namespace brivel::provider::porkbun
