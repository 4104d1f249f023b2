/*
 * Builds provider adapters in two layers: the public call reads the row and does the logging,
 * while Build decides, decrypts and constructs. Build runs its checks in a fixed order, and the
 * first failure determines the error kind the caller sees. Decrypted data lives only in locals of
 * Build, and their destruction order matters for the wipe. The members are set once in the
 * constructor and not changed afterwards.
 */
#include "service/factory/factory.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "apperror/apperror.hpp"
#include "domain/provider/credentials.hpp"
#include "domain/provider/provider_config.hpp"
#include "platform/core/crypto.hpp"
#include "upstream/dns/registry.hpp"

namespace brivel::provider::factory {

namespace {

using namespace std::chrono_literals;
using platform::Fail;
using platform::Result;

// Shared by the request, success and failure entries, so that they can be filtered together.
constexpr std::string_view kOperation = "provider.create";
constexpr std::string_view kNotEnabled = "DNS provider is not enabled";
constexpr std::string_view kNotAvailable = "DNS provider adapter is not available";

// Overwrites the decrypted credential when the call ends, on every way out,
// then tells the observer (if any) what the buffer holds now.
class WipeOnExit {
 public:
  WipeOnExit(platform::Bytes& buffer,
             const std::function<void(std::span<const std::uint8_t>)>& observer)
      : buffer_(buffer), observer_(observer) {}
  // A copy would wipe the same buffer and call the observer a second time.
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    platform::SecureZero(buffer_);
    // Calling an empty std::function throws, and a throw out of a destructor ends the program,
    // hence the test.
    if (observer_) observer_(std::span<const std::uint8_t>(buffer_.data(), buffer_.size()));
  }

 private:
  // Both members are references, so the buffer and the observer must outlive this object.
  platform::Bytes& buffer_;
  const std::function<void(std::span<const std::uint8_t>)>& observer_;
};

}  // namespace

Result<std::shared_ptr<Factory>> Factory::New(std::shared_ptr<credential::Store> credentials,
                                              std::shared_ptr<repository::ProviderStore> providers,
                                              const platform::Clock& clock,
                                              std::shared_ptr<platform::HttpClient> client,
                                              Options options) {
  if (!credentials || !providers) return Fail("provider factory dependencies are missing");
  // Made once here and kept for the factory's lifetime, so adapters share it instead of each
  // opening a client of its own.
  if (!client) {
    platform::CurlHttpClientOptions client_options;
    client_options.default_timeout = 15s;
    client = platform::NewCurlHttpClient(client_options);
  }
  return std::shared_ptr<Factory>(new Factory(std::move(credentials), std::move(providers), clock,
                                              std::move(client), std::move(options)));
}

// The endpoints are copied element by element because the member map has another comparator,
// std::less<>, which lets ApiBase search by string_view without building a string. The clock is
// kept by reference, not copied.
Factory::Factory(std::shared_ptr<credential::Store> credentials,
                 std::shared_ptr<repository::ProviderStore> providers, const platform::Clock& clock,
                 std::shared_ptr<platform::HttpClient> client, Options options)
    : credentials_(std::move(credentials)),
      providers_(std::move(providers)),
      clock_(clock),
      client_(std::move(client)),
      endpoints_(options.endpoints.begin(), options.endpoints.end()),
      version_(std::move(options.version)),
      plaintext_wiped_(std::move(options.plaintext_wiped)),
      logger_(std::move(options.logger)) {}

// A configured entry wins even if its text is empty, and it is returned for a type without a
// descriptor as well.
std::string Factory::ApiBase(std::string_view type) const {
  if (const auto it = endpoints_.find(type); it != endpoints_.end()) return it->second;
  const ProviderDescriptor* row = FindProviderType(type);
  return row == nullptr ? std::string() : std::string(row->default_api_base);
}

AdapterResult Factory::Provider(const platform::Context& ctx, std::string_view provider_id) {
  Result<repository::DNSProvider> row = providers_->Get(ctx, provider_id);
  // Returns before the first log entry, which needs the ID and type from the row.
  if (!row) return Fail(row.error());

  logger_.Debug(
      "provider adapter requested",
      {{"provider_id", row->id}, {"provider_type", row->type}, {"operation", kOperation}});
  // Build has many ways to fail; funnelling them through one result gives each failure exactly one
  // error entry.
  AdapterResult adapter = Build(ctx, *row);
  if (!adapter) {
    logger_.Error("provider adapter creation failed", {{"provider_id", row->id},
                                                       {"provider_type", row->type},
                                                       {"operation", kOperation},
                                                       {"error", adapter.error()}});
  } else {
    logger_.Debug(
        "provider adapter created",
        {{"provider_id", row->id}, {"provider_type", row->type}, {"operation", kOperation}});
  }
  return adapter;
}

AdapterResult Factory::Build(const platform::Context& ctx,
                             const repository::DNSProvider& row) const {
  // Comes before the load, so a disabled provider's credential is never decrypted.
  if (!row.enabled || row.credential_id.empty()) {
    return Fail(apperror::New(apperror::kConflict, std::string(kNotEnabled)));
  }

  Result<platform::Bytes> loaded = credentials_->Load(ctx, row.credential_id);
  if (!loaded) return Fail(loaded.error());
  platform::Bytes& plaintext = *loaded;
  // Declared after `loaded`, hence destroyed before it: the wipe runs while the buffer still
  // exists. Moving this line above the load, or letting the buffer go earlier, would break that.
  const WipeOnExit wipe(plaintext, plaintext_wiped_);
  // A view into the decrypted buffer, not a copy; it must not be used once this call has returned.
  const std::string_view blob(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());

  // `credentials` wipes its texts when it ends, on every way out below.
  Result<Credentials> decoded = DecodeCredentials(blob);
  if (!decoded) return Fail(apperror::New(apperror::kValidation, decoded.error()));
  Credentials credentials = std::move(*decoded);
  // An unversioned blob is the secret as a whole: 20 decrypted bytes become a 20-byte secret, and
  // the access ID comes from the row's config.
  if (!credentials.versioned) {
    Result<std::string> access_id = LegacyAccessIDFromConfig(row.config);
    if (!access_id) return Fail(apperror::New(apperror::kValidation, access_id.error()));
    credentials.access_id = std::move(*access_id);
    // Copied straight into the buffer that is wiped; no temporary is left.
    credentials.secret.assign(blob);
  }

  // Looked up after decoding, so a row with both an undecodable blob and an unknown type reports
  // validation, not conflict.
  const ProviderDescriptor* type = FindProviderType(row.type);
  if (type == nullptr) {
    return Fail(apperror::New(apperror::kConflict, std::string(kNotAvailable)));
  }
  // Covers both origins of the access ID, the versioned blob and the legacy config.
  if (type->credential_form == CredentialForm::kAccessIdAndSecret &&
      credentials.access_id.empty()) {
    return Fail(apperror::New(apperror::kValidation, std::string(type->missing_access_id)));
  }
  // Stays empty for types that take no contact e-mail; this config decoding is skipped for them.
  std::string contact_email;
  if (TakesContactEmail(type->key)) {
    Result<ProviderConfig> config = DecodeProviderConfig(row.config);
    if (!config) return Fail(apperror::New(apperror::kValidation, config.error()));
    contact_email = std::move(config->contact_email);
  }
  // The adapter logs through the factory's logger, tagged with the provider.
  const AdapterSettings settings{
      .logger = logger_.With({{"provider_id", row.id}, {"provider_type", std::string(type->key)}}),
      .version = version_,
      .contact_email = contact_email,
      .clock = clock_,
  };
  // The credentials and settings are locals that end with this call, so an adapter has to copy or
  // move what it keeps from them. The client is shared and lives on with the adapter.
  AdapterResult adapter = type->build(ApiBase(type->key), credentials, client_, settings);
  if (!adapter) return Fail(adapter.error().Wrap(fmt::format("create {} provider", type->key)));
  return adapter;
}

}  // namespace brivel::provider::factory
