// The Porkbun adapter: DNS records through Porkbun's JSON API, with the API
// key and the secret API key in every request body. Records carry notes,
// which hold the mutation marker. The service allows about one request a
// second, so the adapter paces its requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/provider/provider.hpp"
#include "domain/provider/record.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/encoding/url.hpp"
#include "platform/httpclient/http_client.hpp"
#include "upstream/kit/pacing.hpp"
#include "upstream/kit/retry.hpp"

namespace brivel::provider::porkbun {

// Attempts of a request the service refused for its rate limit.
inline constexpr int kMaxAttempts = 3;
// The shortest TTL the service stores; shorter ones are raised to it.
inline constexpr std::int64_t kMinTtl = 600;
// One request per this interval, across every call of one adapter.
inline constexpr std::chrono::seconds kRequestInterval{1};

struct Options {
  // Waits `delay` before the next attempt after a rate-limit answer. Empty:
  // ctx.Sleep, which ends early with the context's error.
  RetryWait wait = {};
  // Reads Retry-After dates; required. Must outlive the adapter.
  const platform::Clock* clock = nullptr;
  // Pacing of requests (tests shorten it).
  std::chrono::nanoseconds request_interval = kRequestInterval;
};

class PorkbunProvider final : public Provider {
 public:
  // Builds the adapter; sends nothing. Neither key may be blank; `api_base`
  // (the API root, ".../api/json/v3") must be a URL with scheme and host (the
  // error quotes it). Errors are plain.
  static platform::Result<std::unique_ptr<PorkbunProvider>> New(
      std::string_view api_base, std::string_view api_key, std::string_view secret_api_key,
      std::shared_ptr<platform::HttpClient> client, Options options = {});

  ~PorkbunProvider() override;
  PorkbunProvider(const PorkbunProvider&) = delete;
  PorkbunProvider& operator=(const PorkbunProvider&) = delete;

  platform::Result<Record> CreateRecord(const platform::Context& ctx, std::string_view zone,
                                        const Record& record) override;
  platform::Status DeleteRecord(const platform::Context& ctx, std::string_view zone,
                                const Record& record) override;
  platform::Result<std::vector<Record>> ListRecords(const platform::Context& ctx,
                                                    std::string_view zone) override;
  platform::Status TestConnection(const platform::Context& ctx) override;
  platform::Result<Record> UpdateRecord(const platform::Context& ctx, std::string_view zone,
                                        const Record& record) override;

  // 0 is the default of 600; TTLs below kMinTtl are raised to it; a negative
  // TTL is kind validation.
  platform::Result<std::int64_t> EffectiveTTL(std::int64_t ttl) const override;

 private:
  struct Reply;

  PorkbunProvider(platform::Url api_base, std::string_view api_key, std::string_view secret_api_key,
                  std::shared_ptr<platform::HttpClient> client, Options options);

  // The API URL of `segments` under the base.
  // One paced POST with the keys and `fields`, retried after rate-limit
  // answers; an "ERROR" status is the classified error whatever the HTTP
  // status.
  platform::Result<Reply> Call(const platform::Context& ctx,
                               const std::vector<std::string>& segments,
                               const nlohmann::ordered_json& fields) const;

  const platform::Url api_base_;
  std::string api_key_;         // wiped when the adapter ends
  std::string secret_api_key_;  // wiped when the adapter ends
  const std::shared_ptr<platform::HttpClient> client_;
  const Options options_;
  mutable RequestPacer pacer_;
};

}  // namespace brivel::provider::porkbun
