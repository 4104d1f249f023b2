// The Vospera brand of the registrar group: the descriptor of the type key "vospera".
#pragma once

#include "upstream/dns/descriptor/descriptor.hpp"
#include "upstream/dns/vospera/vospera.hpp"

namespace brivel::provider::vospera {

inline constexpr auto kCredentialFields = KeyPairFields("cred.instanceId", "cred.secret");

inline constexpr ProviderDescriptor kDescriptor = {
    .key = kBrand,
    .adapter = "harlune",
    .display_name = "Vospera",
    .credential_form = CredentialForm::kAccessIdAndSecret,
    .credential_fields = kCredentialFields,
    .default_ttl = harlune::kDefaultTtl,
    .ttl = {},
    .missing_access_id = "vospera provider requires an access instance id",
    .marker_field = "Remark",
    .default_api_base = "",
    .requires_zone = true,
    .build = &BuildBrand<kBrand, harlune::Options, &New>,
};

}  // namespace brivel::provider::vospera
