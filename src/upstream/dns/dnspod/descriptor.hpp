// DNSPod: the descriptor of the type key "dnspod".
#pragma once

#include <string>
#include <utility>

#include "upstream/dns/descriptor/descriptor.hpp"
#include "upstream/dns/dnspod/dnspod.hpp"

namespace brivel::provider::dnspod {

// DNSPod names the program's version and the provider's contact e-mail in
// every request.
inline AdapterResult Build(std::string_view api_base, const Credentials& credentials,
                           const std::shared_ptr<platform::HttpClient>& client,
                           const AdapterSettings& settings) {
  // AdapterOptions fills in only the logger and the clock, and only where Options has such
  // members. The version and the contact e-mail are therefore set by hand, which the shared
  // BuildWithKeyPair does not do.
  Options options = AdapterOptions<Options>(settings);
  options.version = std::string(settings.version);
  // The settings hold views, so the text is copied into the options. An empty e-mail stays empty
  // here; the adapter's constructor then puts its default contact in its place.
  options.contact_email = std::string(settings.contact_email);
  return Built(DnspodProvider::New(api_base, credentials.access_id, credentials.secret, client,
                                   std::move(options)));
}

inline constexpr auto kCredentialFields = KeyPairFields("cred.loginId", "cred.apiToken");
inline constexpr FieldDescriptor kProviderFields[] = {kContactEmailField};

// dnspod.cpp takes its own default TTL from this object, so a change of default_ttl also changes
// what the adapter sends. The empty TTL rule declares no bounds and no steps.
inline constexpr ProviderDescriptor kDescriptor = {
    .key = "dnspod",
    .adapter = "dnspod",
    .display_name = "DNSPod",
    .credential_form = CredentialForm::kAccessIdAndSecret,
    .credential_fields = kCredentialFields,
    .provider_fields = kProviderFields,
    .default_ttl = 600,
    .ttl = {},
    .missing_access_id = "dnspod provider requires an access id",
    .marker_field = "remark",
    .default_api_base = "https://dnsapi.cn",
    .build = &Build,
};

}  // namespace brivel::provider::dnspod
