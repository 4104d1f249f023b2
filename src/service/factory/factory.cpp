#include "service/factory/factory.hpp"

#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "apperror/apperror.hpp"
#include "domain/provider/credentials.hpp"
#include "domain/provider/provider_config.hpp"
#include "domain/provider/types.hpp"
#include "platform/core/crypto.hpp"
#include "upstream/dns/alidns/alidns.hpp"
#include "upstream/dns/baidu/baidu.hpp"
#include "upstream/dns/cloudflare/cloudflare.hpp"
#include "upstream/dns/cloudns/cloudns.hpp"
#include "upstream/dns/dnspod/dnspod.hpp"
#include "upstream/dns/godaddy/godaddy.hpp"
#include "upstream/dns/harlune/harlune.hpp"
#include "upstream/dns/huawei/huawei.hpp"
#include "upstream/dns/kitrel/kitrel.hpp"
#include "upstream/dns/mondaro/mondaro.hpp"
#include "upstream/dns/porkbun/porkbun.hpp"
#include "upstream/dns/spaceship/spaceship.hpp"
#include "upstream/dns/tencentcloud/tencentcloud.hpp"
#include "upstream/dns/vospera/vospera.hpp"

namespace brivel::provider::factory {

namespace {

using namespace std::chrono_literals;
using platform::Fail;
using platform::Result;
using AdapterResult = Result<std::unique_ptr<::brivel::provider::Provider>>;

constexpr std::string_view kOperation = "provider.create";
constexpr std::string_view kNotEnabled = "DNS provider is not enabled";
constexpr std::string_view kNotAvailable = "DNS provider adapter is not available";

// What an adapter is built with besides its API base, credentials and client.
struct AdapterSettings {
  platform::Logger logger;         // the factory's, tagged with the provider
  std::string_view version;        // the program's version
  std::string_view contact_email;  // from the row's config; empty: none set
};

// Builds the adapter of one type from its API base, the decoded credentials,
// the shared client and the settings; errors are the adapter's own, unwrapped.
using AdapterBuilder = AdapterResult (*)(std::string_view api_base, const Credentials& credentials,
                                         const std::shared_ptr<platform::HttpClient>& client,
                                         const AdapterSettings& settings);

// An adapter's default options, carrying `logger` when the adapter logs.
template <class Options>
Options OptionsWithLogger(const platform::Logger& logger) {
  Options options;
  if constexpr (requires { options.logger = logger; }) options.logger = logger;
  return options;
}

template <class Adapter>
AdapterResult Built(Result<std::unique_ptr<Adapter>> adapter) {
  if (!adapter) return Fail(adapter.error());
  return std::unique_ptr<::brivel::provider::Provider>(std::move(*adapter));
}

AdapterResult BuildCloudflare(std::string_view api_base, const Credentials& credentials,
                              const std::shared_ptr<platform::HttpClient>& client,
                              const AdapterSettings& settings) {
  // Token only: any access ID is ignored.
  return Built(
      cloudflare::CloudflareProvider::New(api_base, credentials.secret, client,
                                          OptionsWithLogger<cloudflare::Options>(settings.logger)));
}

// The adapters that sign in with an access ID and a secret.
template <class Adapter, class Options>
AdapterResult BuildWithKeyPair(std::string_view api_base, const Credentials& credentials,
                               const std::shared_ptr<platform::HttpClient>& client,
                               const AdapterSettings& settings) {
  return Built(Adapter::New(api_base, credentials.access_id, credentials.secret, client,
                            OptionsWithLogger<Options>(settings.logger)));
}

// DNSPod names the program's version and the provider's contact e-mail in
// every request.
AdapterResult BuildDnspod(std::string_view api_base, const Credentials& credentials,
                          const std::shared_ptr<platform::HttpClient>& client,
                          const AdapterSettings& settings) {
  dnspod::Options options = OptionsWithLogger<dnspod::Options>(settings.logger);
  options.version = std::string(settings.version);
  options.contact_email = std::string(settings.contact_email);
  return Built(dnspod::DnspodProvider::New(api_base, credentials.access_id, credentials.secret,
                                           client, std::move(options)));
}

// The registrar group's brands publish no fixed API base: each needs its
// configured endpoint.
using BrandConstructor = Result<std::unique_ptr<harlune::HarluneProvider>> (*)(
    std::string_view api_base, std::string_view access_id, std::string_view secret,
    std::shared_ptr<platform::HttpClient> client, harlune::Options options);

template <const std::string_view& Brand, BrandConstructor Construct>
AdapterResult BuildBrand(std::string_view api_base, const Credentials& credentials,
                         const std::shared_ptr<platform::HttpClient>& client,
                         const AdapterSettings& settings) {
  if (api_base.empty()) {
    return Fail(apperror::New(
        apperror::kValidation,
        fmt::format("{0} provider requires an API base URL: set providers.endpoints.{0}", Brand)));
  }
  return Built(Construct(api_base, credentials.access_id, credentials.secret, client,
                         OptionsWithLogger<harlune::Options>(settings.logger)));
}

// The adapter builder of each type key, parallel to kProviderTypes; nullptr
// for a type without an adapter.
constexpr std::array<AdapterBuilder, kProviderTypes.size()> kBuilders = [] {
  std::array<AdapterBuilder, kProviderTypes.size()> builders{};
  builders[TypeIndex(KnownType("cloudflare"))] = &BuildCloudflare;
  builders[TypeIndex(KnownType("alidns"))] =
      &BuildWithKeyPair<alidns::AlidnsProvider, alidns::Options>;
  builders[TypeIndex(KnownType("baidu"))] = &BuildWithKeyPair<baidu::BaiduProvider, baidu::Options>;
  builders[TypeIndex(KnownType("cloudns"))] =
      &BuildWithKeyPair<cloudns::CloudnsProvider, cloudns::Options>;
  builders[TypeIndex(KnownType("dnspod"))] = &BuildDnspod;
  builders[TypeIndex(KnownType("godaddy"))] =
      &BuildWithKeyPair<godaddy::GoDaddyProvider, godaddy::Options>;
  builders[TypeIndex(KnownType("huawei"))] =
      &BuildWithKeyPair<huawei::HuaweiProvider, huawei::Options>;
  builders[TypeIndex(KnownType("porkbun"))] =
      &BuildWithKeyPair<porkbun::PorkbunProvider, porkbun::Options>;
  builders[TypeIndex(KnownType("spaceship"))] =
      &BuildWithKeyPair<spaceship::SpaceshipProvider, spaceship::Options>;
  builders[TypeIndex(KnownType("tencentcloud"))] =
      &BuildWithKeyPair<tencentcloud::TencentCloudProvider, tencentcloud::Options>;
  builders[TypeIndex(KnownType(kitrel::kBrand))] = &BuildBrand<kitrel::kBrand, &kitrel::New>;
  builders[TypeIndex(KnownType(mondaro::kBrand))] = &BuildBrand<mondaro::kBrand, &mondaro::New>;
  builders[TypeIndex(KnownType(vospera::kBrand))] = &BuildBrand<vospera::kBrand, &vospera::New>;
  return builders;
}();

// Overwrites the decrypted credential when the call ends, on every way out,
// then tells the observer (if any) what the buffer holds now.
class WipeOnExit {
 public:
  WipeOnExit(platform::Bytes& buffer,
             const std::function<void(std::span<const std::uint8_t>)>& observer)
      : buffer_(buffer), observer_(observer) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    platform::SecureZero(buffer_);
    if (observer_) observer_(std::span<const std::uint8_t>(buffer_.data(), buffer_.size()));
  }

 private:
  platform::Bytes& buffer_;
  const std::function<void(std::span<const std::uint8_t>)>& observer_;
};

}  // namespace

Result<std::shared_ptr<Factory>> Factory::New(std::shared_ptr<credential::Store> credentials,
                                              std::shared_ptr<repository::ProviderStore> providers,
                                              std::shared_ptr<platform::HttpClient> client,
                                              Options options) {
  if (!credentials || !providers) return Fail("provider factory dependencies must not be nil");
  if (!client) {
    platform::CurlHttpClientOptions client_options;
    client_options.default_timeout = 15s;
    client = platform::NewCurlHttpClient(client_options);
  }
  return std::shared_ptr<Factory>(new Factory(std::move(credentials), std::move(providers),
                                              std::move(client), std::move(options)));
}

Factory::Factory(std::shared_ptr<credential::Store> credentials,
                 std::shared_ptr<repository::ProviderStore> providers,
                 std::shared_ptr<platform::HttpClient> client, Options options)
    : credentials_(std::move(credentials)),
      providers_(std::move(providers)),
      client_(std::move(client)),
      endpoints_(options.endpoints.begin(), options.endpoints.end()),
      version_(std::move(options.version)),
      plaintext_wiped_(std::move(options.plaintext_wiped)),
      logger_(std::move(options.logger)) {}

std::string Factory::ApiBase(std::string_view type) const {
  if (const auto it = endpoints_.find(type); it != endpoints_.end()) return it->second;
  const ProviderType* row = FindProviderType(type);
  return row == nullptr ? std::string() : std::string(row->default_api_base);
}

AdapterResult Factory::Provider(const platform::Context& ctx, std::string_view provider_id) {
  Result<repository::DNSProvider> row = providers_->Get(ctx, provider_id);
  if (!row) return Fail(row.error());

  logger_.Debug(
      "provider adapter requested",
      {{"provider_id", row->id}, {"provider_type", row->type}, {"operation", kOperation}});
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
  if (!row.enabled || row.credential_id.empty()) {
    return Fail(apperror::New(apperror::kConflict, std::string(kNotEnabled)));
  }

  Result<platform::Bytes> loaded = credentials_->Load(ctx, row.credential_id);
  if (!loaded) return Fail(loaded.error());
  platform::Bytes& plaintext = *loaded;
  const WipeOnExit wipe(plaintext, plaintext_wiped_);
  const std::string_view blob(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());

  // `credentials` wipes its texts when it ends, on every way out below.
  Result<Credentials> decoded = DecodeCredentials(blob);
  if (!decoded) return Fail(apperror::New(apperror::kValidation, decoded.error()));
  Credentials credentials = std::move(*decoded);
  if (!credentials.versioned) {
    Result<std::string> access_id = LegacyAccessIDFromConfig(row.config);
    if (!access_id) return Fail(apperror::New(apperror::kValidation, access_id.error()));
    credentials.access_id = std::move(*access_id);
    // Copied straight into the buffer that is wiped; no temporary is left.
    credentials.secret.assign(blob);
  }

  const ProviderType* type = FindProviderType(row.type);
  if (type == nullptr) {
    return Fail(apperror::New(apperror::kConflict, std::string(kNotAvailable)));
  }
  if (type->credential_form == CredentialForm::kAccessIdAndSecret &&
      credentials.access_id.empty()) {
    return Fail(apperror::New(apperror::kValidation, std::string(type->missing_access_id)));
  }
  const AdapterBuilder build = kBuilders[TypeIndex(*type)];
  if (build == nullptr) {
    // A known type is refused until its adapter exists.
    return Fail(apperror::New(apperror::kConflict, std::string(kNotAvailable)));
  }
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
  };
  AdapterResult adapter = build(ApiBase(type->key), credentials, client_, settings);
  if (!adapter) return Fail(adapter.error().Wrap(fmt::format("create {} provider", type->key)));
  return adapter;
}

}  // namespace brivel::provider::factory
