// Baidu AI Cloud DNS: the descriptor of the type key "baidu".
#pragma once

#include "upstream/dns/baidu/baidu.hpp"
#include "upstream/dns/descriptor/descriptor.hpp"

namespace brivel::provider::baidu {

inline constexpr auto kCredentialFields = KeyPairFields("cred.accessKeyId", "cred.secretAccessKey");

inline constexpr ProviderDescriptor kDescriptor = {
    .key = "baidu",
    .adapter = "baidu",
    .display_name = "Baidu Cloud DNS",
    .credential_form = CredentialForm::kAccessIdAndSecret,
    .credential_fields = kCredentialFields,
    .default_ttl = 300,
    .ttl = {.minimum = kMinTtl, .maximum = kMaxTtl},
    .missing_access_id = "baidu provider requires an access key id",
    .marker_field = "",
    .default_api_base = "https://bcd.baidubce.com",
    .build = &BuildWithKeyPair<BaiduProvider, Options>,
};

}  // namespace brivel::provider::baidu
