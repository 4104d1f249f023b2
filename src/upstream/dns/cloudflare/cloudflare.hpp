// The Cloudflare adapter: DNS records through Cloudflare's v4 REST API with
// one API token (permissions Zone Read and DNS Edit). It stores the mutation
// marker in the record comment, looks for it before every create attempt (so
// a create whose answer was lost is never sent twice) with a listing filtered
// on that comment, caches zone IDs, and retries temporary failures itself,
// honouring Retry-After.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/provider/provider.hpp"
#include "domain/provider/record.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/encoding/url.hpp"
#include "platform/httpclient/http_client.hpp"
#include "upstream/kit/adapter.hpp"
#include "upstream/kit/retry.hpp"

namespace brivel::provider::cloudflare {

// Attempts of a request that may be repeated, and of a create with a marker.
inline constexpr int kMaxAttempts = 3;
// Listing a zone stops with an error beyond this many pages.
inline constexpr int kMaxPages = 1000;
// Records asked for per page of a listing. The service takes up to 5,000,000;
// a page must also fit in kMaxResponseBytes, and 5,000 records stay below it
// even with the longest comments the service stores.
inline constexpr int kPageSize = 5000;

struct Options {
  // Waits `delay` (jitter included) before the next attempt. Empty:
  // ctx.Sleep, which ends early with the context's error. Must be safe to
  // call from several tasks at once.
  RetryWait wait = {};
  // Deadline of each attempt on top of the caller's.
  std::chrono::nanoseconds attempt_timeout = kAttemptTimeout;
  // Reads Retry-After dates; required. Must outlive the adapter.
  const platform::Clock* clock = nullptr;
};

class CloudflareProvider final : public Provider {
 public:
  // Builds the adapter; sends nothing. The token must not be blank (it is
  // kept as given, untrimmed) and `api_base` must be a URL with scheme and
  // host (the error quotes it). Errors are plain; the factory wraps and
  // classifies them.
  static platform::Result<std::unique_ptr<CloudflareProvider>> New(
      std::string_view api_base, std::string_view token,
      std::shared_ptr<platform::HttpClient> client, Options options = {});

  ~CloudflareProvider() override;
  CloudflareProvider(const CloudflareProvider&) = delete;
  CloudflareProvider& operator=(const CloudflareProvider&) = delete;

  platform::Result<Record> CreateRecord(const platform::Context& ctx, std::string_view zone,
                                        const Record& record) override;
  platform::Status DeleteRecord(const platform::Context& ctx, std::string_view zone,
                                const Record& record) override;
  platform::Result<std::vector<Record>> ListRecords(const platform::Context& ctx,
                                                    std::string_view zone) override;
  platform::Status TestConnection(const platform::Context& ctx) override;
  platform::Result<Record> UpdateRecord(const platform::Context& ctx, std::string_view zone,
                                        const Record& record) override;
  // 0 is the service's automatic TTL (1); 1 stays; 2 to 59 become 60, the
  // shortest TTL the service stores; 60 to 86400 stay; anything else is
  // refused (kind validation).
  platform::Result<std::int64_t> EffectiveTTL(std::int64_t ttl) const override;

 private:
  // One API call as the request layer sends it.
  struct Call {
    std::string method = {};
    std::string url = {};
    std::optional<std::string> body = {};  // JSON; sent with Content-Type when present
    bool retryable = true;
    // When not empty, a 404 is kind not_found with this message (the thing
    // addressed is absent) instead of being classified by status.
    std::string not_found = {};
  };
  // A failed call; `retry_after` keeps the Retry-After header of a non-2xx
  // answer for the create loop.
  struct CallError {
    platform::Error error;
    std::string retry_after;
  };

  CloudflareProvider(platform::Url api_base, std::string_view token,
                     std::shared_ptr<platform::HttpClient> client, Options options);

  // The API URL of `segments` under the base, with `query` form-encoded.
  // One API call: up to kMaxAttempts attempts when `retryable`, else one.
  std::expected<platform::HttpResponse, CallError> Send(const platform::Context& ctx,
                                                        const Call& call) const;

  platform::Result<std::string> ResolveZone(const platform::Context& ctx, std::string_view zone);
  // Every page of the zone's records that pass `filter` (the service's list
  // filters, sent beside the paging parameters).
  platform::Result<std::vector<Record>> ListZone(const platform::Context& ctx,
                                                 const std::string& zone_id,
                                                 const platform::QueryValues& filter = {}) const;
  // The one record carrying `marker`: the service is asked only for records
  // with that comment, so the look-up costs one request whatever the zone's
  // size.
  platform::Result<std::optional<Record>> FindRecordByMarker(const platform::Context& ctx,
                                                             const std::string& zone_id,
                                                             std::string_view marker) const;
  std::expected<Record, CallError> PostRecord(const platform::Context& ctx,
                                              const std::string& zone_id,
                                              const std::string& payload) const;

  const platform::Url api_base_;
  std::string token_;  // wiped when the adapter ends
  const std::shared_ptr<platform::HttpClient> client_;
  const Options options_;

  std::mutex zone_ids_mu_;  // guards zone_ids_; never held across a request
  std::unordered_map<std::string, std::string> zone_ids_;  // normalised zone name -> zone ID
};

}  // namespace brivel::provider::cloudflare
