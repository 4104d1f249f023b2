// Tencent Cloud DNS: the descriptor of the type key "tencentcloud".
#pragma once

#include "upstream/dns/descriptor/descriptor.hpp"
#include "upstream/dns/tencentcloud/tencentcloud.hpp"

namespace brivel::provider::tencentcloud {

inline constexpr auto kCredentialFields = KeyPairFields("cred.secretId", "cred.secretKey");

inline constexpr ProviderDescriptor kDescriptor = {
    .key = "tencentcloud",
    .adapter = "tencentcloud",
    .display_name = "Tencent Cloud DNS",
    .credential_form = CredentialForm::kAccessIdAndSecret,
    .credential_fields = kCredentialFields,
    .default_ttl = 600,
    .ttl = {},
    .missing_access_id = "tencentcloud provider requires a secret id",
    .marker_field = "Remark",
    .default_api_base = "https://dnspod.tencentcloudapi.com",
    .build = &BuildWithKeyPair<TencentCloudProvider, Options>,
};

}  // namespace brivel::provider::tencentcloud
