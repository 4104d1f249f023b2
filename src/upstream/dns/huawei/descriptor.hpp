// Huawei Cloud DNS: the descriptor of the type key "huawei".
#pragma once

#include "upstream/dns/descriptor/descriptor.hpp"
#include "upstream/dns/huawei/huawei.hpp"

namespace brivel::provider::huawei {

// Binds the Huawei adapter to its credential form and defaults at compile time, with `build` as
// the entry to construct it.
inline constexpr auto kCredentialFields = KeyPairFields("cred.accessKey", "cred.secretKey");

// The adapter takes its own fallback TTL from `default_ttl`, so changing 300 also changes what it
// requests and lists.
inline constexpr ProviderDescriptor kDescriptor = {
    .key = "huawei",
    .adapter = "huawei",
    .display_name = "Huawei Cloud DNS",
    .credential_form = CredentialForm::kAccessIdAndSecret,
    .credential_fields = kCredentialFields,
    .default_ttl = 300,
    .ttl = {},
    .missing_access_id = "huawei provider requires an access key id",
    .marker_field = "description",
    .default_api_base = "https://dns.myhuaweicloud.com",
    .build = &BuildWithKeyPair<HuaweiProvider, Options>,
};

}  // namespace brivel::provider::huawei
