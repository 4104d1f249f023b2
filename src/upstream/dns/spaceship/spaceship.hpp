// The Spaceship adapter: DNS records through Spaceship's DNS REST API with an
// API key and secret sent as headers. The service has no record IDs: records
// are named by type, name and value, so the adapter builds IDs from those
// (provider/valueid). Every record of a zone is listed: each type keeps its
// data in members of its own, from which the value is built in zone-file
// order (and the full owner name, where part of it sits in members); a type
// the adapter does not model gets an opaque value made from its members.
// Writes deal only with A and AAAA records and name exactly one record: a
// create or an update saves the new value without forcing out records that
// conflict with it, an update then deletes exactly the old value, and a
// delete removes exactly the one record. Records that belong to the
// registrar's own features (products, personal name servers) are not listed.
// The service stores no comment, so no marker is kept. Requests are paced to
// one per second per adapter; a 429 that says when to come back is retried
// then.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/provider/provider.hpp"
#include "domain/provider/record.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/encoding/url.hpp"
#include "platform/httpclient/http_client.hpp"
#include "upstream/kit/adapter.hpp"
#include "upstream/kit/pacing.hpp"
#include "upstream/kit/retry.hpp"
#include "upstream/kit/valueid/valueid.hpp"

namespace brivel::provider::spaceship {

// TTLs the service accepts; others are clamped into this range.
inline constexpr std::int64_t kMinTTL = 60;
inline constexpr std::int64_t kMaxTTL = 3600;
// Records asked for per listing page (the service's largest page).
inline constexpr int kPageSize = 500;
// Listing a zone stops with an error beyond this many pages.
inline constexpr int kMaxPages = 1000;
// The least time between two requests of one adapter instance.
inline constexpr std::chrono::seconds kRequestInterval{1};
// Attempts of one request when the service answers 429 with a time to wait.
inline constexpr int kMaxAttempts = 3;

struct Options {
  // The pace of requests of one adapter instance.
  std::chrono::nanoseconds request_interval = kRequestInterval;
  // Waits `delay` before another attempt after a 429. Empty: ctx.Sleep.
  RetryWait wait = {};
  // Reads Retry-After dates; required. Must outlive the adapter.
  const platform::Clock* clock = nullptr;
};

class SpaceshipProvider final : public Provider {
 public:
  // Builds the adapter; sends nothing. Key and secret must not be blank and
  // `api_base` must be a URL with scheme and host (the error quotes it).
  // Errors are plain; the factory wraps and classifies them.
  static platform::Result<std::unique_ptr<SpaceshipProvider>> New(
      std::string_view api_base, std::string_view key, std::string_view secret,
      std::shared_ptr<platform::HttpClient> client, Options options = {});

  ~SpaceshipProvider() override;
  SpaceshipProvider(const SpaceshipProvider&) = delete;
  SpaceshipProvider& operator=(const SpaceshipProvider&) = delete;

  platform::Result<Record> CreateRecord(const platform::Context& ctx, std::string_view zone,
                                        const Record& record) override;
  platform::Status DeleteRecord(const platform::Context& ctx, std::string_view zone,
                                const Record& record) override;
  platform::Result<std::vector<Record>> ListRecords(const platform::Context& ctx,
                                                    std::string_view zone) override;
  platform::Status TestConnection(const platform::Context& ctx) override;
  platform::Result<Record> UpdateRecord(const platform::Context& ctx, std::string_view zone,
                                        const Record& record) override;
  bool KeepsMarkers() const override { return false; }
  // 0 -> 600; then clamped to 60..3600; negative refused.
  platform::Result<std::int64_t> EffectiveTTL(std::int64_t ttl) const override;

 private:
  SpaceshipProvider(platform::Url api_base, std::string_view key, std::string_view secret,
                    std::shared_ptr<platform::HttpClient> client, Options options);

  // The checks and parts of a create or an update (valueid::Prepare).
  platform::Result<valueid::Mutation> Prepare(std::string_view zone, const Record& record,
                                              MutationOp op) const;
  // One request, paced; retried after a 429 that says when (within the cap).
  platform::Result<platform::HttpResponse> Send(const platform::Context& ctx, std::string method,
                                                std::string url,
                                                std::optional<std::string> body = std::nullopt);

  // Saves one record (type, relative name, address, TTL) without force.
  platform::Status SaveRecord(const platform::Context& ctx, const std::string& zone,
                              const std::string& type, const std::string& host,
                              const std::string& value, std::int64_t ttl);
  // Deletes exactly one record.
  platform::Status DeleteOne(const platform::Context& ctx, const std::string& zone,
                             const std::string& type, const std::string& host,
                             const std::string& value);

  const platform::Url api_base_;
  std::string key_;     // wiped when the adapter ends
  std::string secret_;  // wiped when the adapter ends
  const std::shared_ptr<platform::HttpClient> client_;
  const Options options_;
  RequestPacer pacer_;
};

}  // namespace brivel::provider::spaceship
