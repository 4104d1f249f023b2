// The provider factory: turns one configured provider row into a working
// adapter. It reads the row, decrypts and decodes its credential, checks what
// the type needs and builds the adapter of the row's type key with that
// type's API base and the one shared HTTP client. Everything that talks to a
// DNS service obtains its adapter here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "domain/provider/provider.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/httpclient/http_client.hpp"
#include "platform/log/log.hpp"
#include "store/credential/credential.hpp"
#include "store/repository/provider_store.hpp"

namespace brivel::provider::factory {

// What callers see of the factory: one adapter per configured provider.
class ProviderFactory {
 public:
  virtual ~ProviderFactory() = default;

  // A fresh adapter for the provider with this ID, built from its current row
  // and credential. Errors carry the application-error kinds of Factory.
  virtual platform::Result<std::unique_ptr<::brivel::provider::Provider>> Provider(
      const platform::Context& ctx, std::string_view provider_id) = 0;
};

struct Options {
  // API bases by type key that replace the descriptors' default_api_base
  // (the configured `providers.endpoints`). Keys without an adapter are kept
  // for when one exists.
  std::map<std::string, std::string> endpoints = {};
  // The program's version, for the adapters that name the client in their
  // requests (DNSPod's User-Agent); an HTTP token such as "v1.4.0" or "dev".
  std::string version = {};
  // Called at the end of every Provider call that loaded a credential, with
  // the decrypted buffer after it was overwritten and before it is freed.
  // Lets tests prove that the wipe happens on every path.
  std::function<void(std::span<const std::uint8_t> plaintext)> plaintext_wiped = {};
  // With a default logger the factory logs nothing.
  platform::Logger logger = {};
};

// Keeps nothing between calls and may be called from any number of tasks at
// once; every adapter it builds shares its HTTP client.
class Factory final : public ProviderFactory {
 public:
  // Fails, without a kind, when either store is missing.
  // Without `client`, one with a 15-second overall request time-out is made.
  // The adapters read `clock`, which must outlive the factory.
  static platform::Result<std::shared_ptr<Factory>> New(
      std::shared_ptr<credential::Store> credentials,
      std::shared_ptr<repository::ProviderStore> providers, const platform::Clock& clock,
      std::shared_ptr<platform::HttpClient> client = nullptr, Options options = {});

  // 1. Reads the row (plain read); its errors, a missing row included, are
  //    returned unchanged and nothing is logged.
  // 2. Logs the request (debug), and at the end the created adapter (debug)
  //    or the failure (error, with `error`), each with provider_id,
  //    provider_type and operation.
  // 3. A disabled row or one without credential: kind conflict, saying that
  //    the provider is not enabled.
  // 4. Loads the credential from the vault (errors unchanged); the decrypted
  //    buffer is zeroed when the call ends, whichever way it ends.
  // 5. Decodes the blob (versioned, or legacy with the access ID from the
  //    row's config); failures are kind validation.
  // 6. Every type but cloudflare needs a non-empty access ID (kind
  //    validation, the type's own message). A type that takes a contact
  //    e-mail (dnspod) reads it from the row's config (an unreadable config
  //    is kind validation). The adapter is built with the type's API base and
  //    the factory's version; a refusal is returned with its kind, wrapped
  //    in a text naming the type.
  // 7. A type key without an adapter: kind conflict, saying that no adapter
  //    is available.
  platform::Result<std::unique_ptr<::brivel::provider::Provider>> Provider(
      const platform::Context& ctx, std::string_view provider_id) override;

  // The API base used for `type`: the configured one, else the type's
  // default_api_base; empty when there is neither.
  [[nodiscard]] std::string ApiBase(std::string_view type) const;

 private:
  Factory(std::shared_ptr<credential::Store> credentials,
          std::shared_ptr<repository::ProviderStore> providers, const platform::Clock& clock,
          std::shared_ptr<platform::HttpClient> client, Options options);

  platform::Result<std::unique_ptr<::brivel::provider::Provider>> Build(
      const platform::Context& ctx, const repository::DNSProvider& row) const;

  const std::shared_ptr<credential::Store> credentials_;
  const std::shared_ptr<repository::ProviderStore> providers_;
  const platform::Clock& clock_;
  const std::shared_ptr<platform::HttpClient> client_;
  const std::map<std::string, std::string, std::less<>> endpoints_;  // configured API bases
  const std::string version_;
  const std::function<void(std::span<const std::uint8_t>)> plaintext_wiped_;
  const platform::Logger logger_;
};

}  // namespace brivel::provider::factory
