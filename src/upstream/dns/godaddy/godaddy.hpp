// The GoDaddy adapter: DNS records through GoDaddy's domains API with a key
// and secret. The service keeps records in sets of one name and type and has
// no record IDs, so the adapter builds IDs from type, relative name and value
// (provider/valueid) and never replaces or deletes a whole set that holds
// values it was not asked to touch: a create appends one value, an update or
// a delete rewrites the set with exactly one value changed or dropped and
// reads it back to make sure nothing else changed meanwhile. The service
// stores no comment, so no marker is kept. Requests are paced to one per
// second per adapter; a 429 that says when to come back is retried then.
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

namespace brivel::provider::godaddy {

// The service refuses TTLs below this; smaller requests are raised to it.
inline constexpr std::int64_t kMinTTL = 600;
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

class GoDaddyProvider final : public Provider {
 public:
  // Builds the adapter; sends nothing. Key and secret must not be blank and
  // `api_base` must be a URL with scheme and host (the error quotes it).
  // Errors are plain; the factory wraps and classifies them.
  static platform::Result<std::unique_ptr<GoDaddyProvider>> New(
      std::string_view api_base, std::string_view key, std::string_view secret,
      std::shared_ptr<platform::HttpClient> client, Options options = {});

  ~GoDaddyProvider() override;
  GoDaddyProvider(const GoDaddyProvider&) = delete;
  GoDaddyProvider& operator=(const GoDaddyProvider&) = delete;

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
  // 0 -> 600; below 600 -> 600; negative refused.
  platform::Result<std::int64_t> EffectiveTTL(std::int64_t ttl) const override;

 private:
  // One value of a name/type set as the set is written back: data and TTL.
  struct Item {
    std::string data;
    std::int64_t ttl = 0;
    bool operator==(const Item&) const = default;
  };
  // A change of one set: drop `remove` (when set) and put `add` (when set),
  // replacing the TTL of a value that is already there.
  struct SetChange {
    std::optional<std::string> remove = {};
    std::optional<Item> add = {};
    // Fail with kind not_found when neither `remove` nor `add` is in the set.
    bool require_present = false;
  };

  GoDaddyProvider(platform::Url api_base, std::string_view key, std::string_view secret,
                  std::shared_ptr<platform::HttpClient> client, Options options);

  // The checks and parts of a create or an update (valueid::Prepare).
  platform::Result<valueid::Mutation> Prepare(std::string_view zone, const Record& record,
                                              MutationOp op) const;
  // One request, paced; retried after a 429 that says when (within the cap).
  platform::Result<platform::HttpResponse> Send(const platform::Context& ctx, std::string method,
                                                std::string url,
                                                std::optional<std::string> body = std::nullopt);

  platform::Result<std::vector<Item>> ReadSet(const platform::Context& ctx, const std::string& zone,
                                              const std::string& type, const std::string& host);
  platform::Status ChangeSet(const platform::Context& ctx, const std::string& zone,
                             const std::string& type, const std::string& host,
                             const SetChange& change);

  const platform::Url api_base_;
  std::string authorization_;  // "sso-key <key>:<secret>"; wiped when the adapter ends
  const std::shared_ptr<platform::HttpClient> client_;
  const Options options_;
  RequestPacer pacer_;
};

}  // namespace brivel::provider::godaddy
