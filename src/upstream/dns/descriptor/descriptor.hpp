// The descriptor of a DNS provider type: everything the rest of the system
// needs to know about a type key without building its adapter, and how to
// build it. Each adapter folder defines one `kDescriptor` per type key it
// serves (descriptor.hpp next to the adapter); upstream/dns/registry.hpp lists
// them. Constant expressions throughout, so that a key written in code is
// checked when it compiles.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "apperror/apperror.hpp"
#include "domain/provider/credentials.hpp"
#include "domain/provider/provider.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/error.hpp"
#include "platform/httpclient/http_client.hpp"
#include "platform/log/log.hpp"

namespace brivel::provider {

// What a provider's credential holds besides the secret.
enum class CredentialForm {
  kToken,              // a single API token (the secret); no access ID
  kAccessIdAndSecret,  // an access ID (key ID, user ID, ...) and a secret
};

// One input of the provider form: a credential input or a provider setting.
struct FieldDescriptor {
  std::string_view name = {};       // its member in the API's create and update bodies
  std::string_view label_key = {};  // the front end's translation key of its label
  bool secret = false;              // kept in the vault and never answered
  bool required = false;            // needed to create a provider of the type
};

// The request body members of the access ID and the secret.
inline constexpr std::string_view kAccessIdField = "id";
inline constexpr std::string_view kSecretField = "api_token";
// The provider setting of the types whose requests name a contact e-mail.
inline constexpr FieldDescriptor kContactEmailField = {.name = "contact_email",
                                                       .label_key = "providers.contactEmail"};

// The two credential fields of a key-and-secret type, labelled with the front
// end's translation keys.
constexpr std::array<FieldDescriptor, 2> KeyPairFields(std::string_view access_label,
                                                       std::string_view secret_label) {
  return {{
      {.name = kAccessIdField, .label_key = access_label, .secret = false, .required = true},
      {.name = kSecretField, .label_key = secret_label, .secret = true, .required = true},
  }};
}

// How the adapter turns a requested TTL into the one it sends. A request for
// TTL 0 becomes the descriptor's default_ttl; a negative one is refused.
struct TtlRule {
  std::int64_t minimum = 0;            // a lower TTL is raised to it; 0: none
  std::int64_t maximum = 0;            // 0: none
  bool refuses_above_maximum = false;  // a higher TTL is refused; otherwise lowered to it
  // The only TTLs the service accepts, ascending; a TTL is raised to the next
  // one and one above the last is refused. Empty: any TTL within the bounds.
  std::span<const std::int64_t> steps = {};
  // A TTL kept as asked although below minimum (Cloudflare's 1, automatic);
  // 0: none.
  std::int64_t kept_below_minimum = 0;
};

// What an adapter is built with besides its API base, credentials and client.
struct AdapterSettings {
  platform::Logger logger;         // the factory's, tagged with the provider
  std::string_view version;        // the program's version
  std::string_view contact_email;  // from the row's config; empty: none set
  const platform::Clock& clock;    // for the adapters that sign or read dates
};

using AdapterResult = platform::Result<std::unique_ptr<Provider>>;

// Builds the adapter of one type from its API base, the decoded credentials,
// the shared client and the settings; errors are the adapter's own, unwrapped.
using AdapterBuilder = AdapterResult (*)(std::string_view api_base, const Credentials& credentials,
                                         const std::shared_ptr<platform::HttpClient>& client,
                                         const AdapterSettings& settings);

struct ProviderDescriptor {
  std::string_view key = {};      // the type key stored with a provider ("cloudflare")
  std::string_view adapter = {};  // the adapter package that serves it ("harlune" for the brands)
  std::string_view display_name = {};  // the English name; the front end translates "ptype.<key>"
  CredentialForm credential_form = CredentialForm::kToken;
  std::span<const FieldDescriptor> credential_fields = {};  // in the form's order
  std::span<const FieldDescriptor> provider_fields = {};    // settings kept in the row's config
  // Seconds sent when a mutation asks for TTL 0 (Cloudflare: 1, the service's
  // automatic TTL).
  std::int64_t default_ttl = 0;
  TtlRule ttl = {};
  // The validation message when a credential of this type has an empty access
  // ID; empty for token-only types, which take none.
  std::string_view missing_access_id = {};
  // The record field that carries the mutation marker; empty when the service
  // has none (such adapters list every record with an empty marker).
  std::string_view marker_field = {};
  // The service's public API base; empty for the registrar group's brands,
  // which publish none: those need the configured `providers.endpoints.<key>`.
  std::string_view default_api_base = {};
  // The least time between two requests of one adapter; zero: no pacing.
  std::chrono::milliseconds request_interval{0};
  // The adapter tests its connection only through a zone, so a provider is
  // created together with its domain's zone.
  bool requires_zone = false;
  AdapterBuilder build = nullptr;
};

// True when providers of `descriptor` keep the setting named `field`.
constexpr bool HasProviderField(const ProviderDescriptor& descriptor, std::string_view field) {
  for (const FieldDescriptor& f : descriptor.provider_fields) {
    if (f.name == field) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Builders shared by the adapters' descriptors.

// An adapter's default options, carrying the settings' logger when the
// adapter logs and their clock when it reads one.
template <class Options>
Options AdapterOptions(const AdapterSettings& settings) {
  Options options;
  // Each requirement tests that an assignment compiles; it assigns nothing.
  // NOLINTBEGIN(bugprone-assignment-in-if-condition)
  if constexpr (requires { options.logger = settings.logger; }) options.logger = settings.logger;
  if constexpr (requires { options.clock = &settings.clock; }) options.clock = &settings.clock;
  // NOLINTEND(bugprone-assignment-in-if-condition)
  return options;
}

template <class Adapter>
AdapterResult Built(platform::Result<std::unique_ptr<Adapter>> adapter) {
  if (!adapter) return platform::Fail(adapter.error());
  return std::unique_ptr<Provider>(std::move(*adapter));
}

// The adapters that sign in with an access ID and a secret.
template <class Adapter, class Options>
AdapterResult BuildWithKeyPair(std::string_view api_base, const Credentials& credentials,
                               const std::shared_ptr<platform::HttpClient>& client,
                               const AdapterSettings& settings) {
  return Built(Adapter::New(api_base, credentials.access_id, credentials.secret, client,
                            AdapterOptions<Options>(settings)));
}

// A brand that publishes no fixed API base needs its configured endpoint.
template <const std::string_view& Brand, class Options, auto Construct>
AdapterResult BuildBrand(std::string_view api_base, const Credentials& credentials,
                         const std::shared_ptr<platform::HttpClient>& client,
                         const AdapterSettings& settings) {
  if (api_base.empty()) {
    return platform::Fail(apperror::New(
        apperror::kValidation,
        fmt::format("{0} provider requires an API base URL: set providers.endpoints.{0}", Brand)));
  }
  return Built(Construct(api_base, credentials.access_id, credentials.secret, client,
                         AdapterOptions<Options>(settings)));
}

}  // namespace brivel::provider
