// The provider manager: the one place where DNS provider accounts are
// created, changed, tested and deleted. A provider row and its encrypted
// credential change together in one transaction; a changed secret is written
// as a new credential and the old one is deleted once nothing refers to it.
// At start-up it rewrites legacy credential blobs into the versioned form.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/env.hpp"
#include "platform/core/error.hpp"
#include "platform/log/log.hpp"
#include "service/dnszone/service.hpp"
#include "service/factory/factory.hpp"
#include "store/credential/credential.hpp"
#include "store/repository/provider_store.hpp"
#include "store/repository/zone_store.hpp"

namespace brivel::provider::service {

// A provider as the endpoints show it; never any secret.
struct View {
  std::string id{};
  std::string name{};
  std::string type{};
  bool enabled = false;
  bool credential_configured = false;
  // A DNSPod provider's contact e-mail; empty when none is set.
  std::string contact_email{};
  // The zone created together with a registrar-group provider.
  std::optional<dnszone::service::View> created_zone{};

  bool operator==(const View&) const = default;
};

// What Create takes. Texts are trimmed; empty means not given.
struct CreateRequest {
  std::string name{};
  std::string type{};
  std::string access_id{};
  std::string secret{};         // the API token of a token provider; the caller wipes it
  std::string domain{};         // registrar-group types only
  std::string record_prefix{};  // registrar-group types only
  std::string contact_email{};  // dnspod only
  bool enabled = false;
};

// What Update may change; an absent member stays as it is (absent differs
// from empty: an empty contact e-mail clears it).
struct UpdateRequest {
  std::optional<std::string> name{};
  std::optional<std::string> access_id{};
  std::optional<std::string> secret{};  // the API token of a token provider
  std::optional<bool> enabled{};
  std::optional<std::string> contact_email{};  // dnspod only
};

class Manager {
 public:
  // Fails, without a kind, when the provider store, the credential store or
  // the zone store is missing. With a default
  // logger nothing is logged.
  static platform::Result<std::shared_ptr<Manager>> New(
      std::shared_ptr<factory::ProviderFactory> factory,
      std::shared_ptr<credential::Store> credentials,
      std::shared_ptr<repository::ProviderStore> providers,
      std::shared_ptr<repository::ZoneStore> zones, const platform::Env& env,
      platform::Logger logger = {});

  // Dispatches by the type key (matched exactly; an unknown type is a
  // validation error) to CreateToken or CreateKeySecret.
  platform::Result<View> Create(const platform::Context& ctx, const CreateRequest& request) const;
  // A provider of a token-only type (cloudflare): its one secret is the token.
  platform::Result<View> CreateToken(const platform::Context& ctx, std::string_view type,
                                     std::string_view name, std::string_view token,
                                     bool enabled) const;
  // CreateToken for cloudflare.
  platform::Result<View> CreateCloudflare(const platform::Context& ctx, std::string_view name,
                                          std::string_view token, bool enabled) const;
  // A registrar-group type also creates its zone (the domain), unverified. A
  // contact e-mail is stored in the row's config; only dnspod takes one.
  platform::Result<View> CreateKeySecret(const platform::Context& ctx, std::string_view name,
                                         std::string_view type, std::string_view access_id,
                                         std::string_view secret, std::string_view domain,
                                         std::string_view record_prefix,
                                         std::string_view contact_email, bool enabled) const;

  // Every provider, by name, then ID.
  platform::Result<std::vector<View>> List(const platform::Context& ctx) const;
  platform::Result<View> Get(const platform::Context& ctx, std::string_view id) const;

  // Dispatches by the stored type to UpdateToken or UpdateKeySecret.
  platform::Result<View> Update(const platform::Context& ctx, std::string_view id,
                                const UpdateRequest& request) const;
  // Changes a provider of the token-only `type`; a row of another type is a
  // conflict.
  platform::Result<View> UpdateToken(const platform::Context& ctx, std::string_view type,
                                     std::string_view id, const std::optional<std::string>& name,
                                     const std::optional<std::string>& token,
                                     std::optional<bool> enabled) const;
  platform::Result<View> UpdateKeySecret(const platform::Context& ctx, std::string_view id,
                                         const UpdateRequest& request) const;

  // One authenticated request to the service; a registrar-group provider is
  // tested by listing the records of its first (enabled) zone.
  platform::Status Test(const platform::Context& ctx, std::string_view id) const;

  // Deletes a provider without zones, then its credential when unused.
  platform::Status Delete(const platform::Context& ctx, std::string_view id) const;
  // What DeleteCascade would remove.
  platform::Result<repository::ProviderDeletePlan> DeletePreview(const platform::Context& ctx,
                                                                 std::string_view id) const;
  // Deletes the provider with its zones and everything under them, then its
  // credential when unused.
  platform::Status DeleteCascade(const platform::Context& ctx, std::string_view id) const;

  // Rewrites every legacy credential (and every config still holding an
  // access ID) into the versioned form under the same credential ID; the
  // config keeps its contact e-mail. A second run changes nothing.
  platform::Status MigrateCredentials(const platform::Context& ctx) const;

 private:
  Manager(std::shared_ptr<factory::ProviderFactory> factory,
          std::shared_ptr<credential::Store> credentials,
          std::shared_ptr<repository::ProviderStore> providers,
          std::shared_ptr<repository::ZoneStore> zones, const platform::Env& env,
          platform::Logger logger)
      : factory_(std::move(factory)),
        credentials_(std::move(credentials)),
        providers_(std::move(providers)),
        zones_(std::move(zones)),
        env_(env),
        logger_(std::move(logger)) {}

  platform::Status DeleteUnusedCredential(const platform::Context& ctx, database::Transaction& tx,
                                          std::string_view credential_id) const;
  platform::Status TestThroughBoundZone(const platform::Context& ctx, provider::Provider& adapter,
                                        std::string_view provider_id) const;
  platform::Status MigrateOne(const platform::Context& ctx, std::string_view id) const;

  std::shared_ptr<factory::ProviderFactory> factory_;
  std::shared_ptr<credential::Store> credentials_;
  std::shared_ptr<repository::ProviderStore> providers_;
  std::shared_ptr<repository::ZoneStore> zones_;
  const platform::Env env_;  // identifiers of new providers, credentials and zones
  platform::Logger logger_;
};

}  // namespace brivel::provider::service
