// Alibaba Cloud DNS: the descriptor of the type key "alidns".
#pragma once

#include "upstream/dns/alidns/alidns.hpp"
#include "upstream/dns/descriptor/descriptor.hpp"

namespace brivel::provider::alidns {

inline constexpr auto kCredentialFields = KeyPairFields("cred.accessKeyId", "cred.accessKeySecret");

inline constexpr ProviderDescriptor kDescriptor = {
    .key = "alidns",
    .adapter = "alidns",
    .display_name = "Alibaba Cloud DNS",
    .credential_form = CredentialForm::kAccessIdAndSecret,
    .credential_fields = kCredentialFields,
    .default_ttl = 600,
    .ttl = {},
    .missing_access_id = "alidns provider requires an access key id",
    .marker_field = "Remark",
    .default_api_base = "https://alidns.aliyuncs.com",
    .build = &BuildWithKeyPair<AlidnsProvider, Options>,
};

}  // namespace brivel::provider::alidns
