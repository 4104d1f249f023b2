// Cloudflare: the descriptor of the type key "cloudflare".
#pragma once

#include "upstream/dns/cloudflare/cloudflare.hpp"
#include "upstream/dns/descriptor/descriptor.hpp"

namespace brivel::provider::cloudflare {

// A single API token; any access ID is ignored.
inline AdapterResult Build(std::string_view api_base, const Credentials& credentials,
                           const std::shared_ptr<platform::HttpClient>& client,
                           const AdapterSettings& settings) {
  // New sends no request, so a mistyped token still builds an adapter and fails only at the first
  // API call; a blank one is refused here.
  return Built(CloudflareProvider::New(api_base, credentials.secret, client,
                                       AdapterOptions<Options>(settings)));
}

// Build passes on only the secret, so a further field added here would have no effect until Build
// reads it.
inline constexpr FieldDescriptor kCredentialFields[] = {
    {.name = kSecretField, .label_key = "cred.apiToken", .secret = true, .required = true},
};

// The TTL limits must agree with CloudflareProvider::EffectiveTTL: 30 is raised to 60, 86401 is
// refused, and 1 stays although it lies below the minimum, which the default of 1 relies on.
inline constexpr ProviderDescriptor kDescriptor = {
    .key = "cloudflare",
    .adapter = "cloudflare",
    .display_name = "Cloudflare",
    .credential_form = CredentialForm::kToken,
    .credential_fields = kCredentialFields,
    .default_ttl = 1,  // the service's automatic TTL
    .ttl = {.minimum = 60,
            .maximum = 86400,
            .refuses_above_maximum = true,
            .kept_below_minimum = 1},
    .missing_access_id = "",
    .marker_field = "comment",
    .default_api_base = "https://api.cloudflare.com/client/v4",
    .build = &Build,
};

}  // namespace brivel::provider::cloudflare
