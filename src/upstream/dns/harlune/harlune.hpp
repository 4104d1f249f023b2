// The registrar group's DNS web API, offered under three brands at API bases
// of their own. Requests are signed GET requests (HMAC-SHA1 over the sorted,
// percent-encoded query); records carry a free-text remark that holds the
// mutation marker. The brand key names the service in messages and upstream
// detail.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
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
#include "upstream/kit/retry.hpp"

namespace brivel::provider::harlune {

// Seconds sent when a mutation asks for TTL 0, for every brand.
inline constexpr std::int64_t kDefaultTtl = 600;
// A zone listing with more records than this is refused rather than held.
inline constexpr std::size_t kMaxRecords = 10000;
// Attempts of a request the service refused for its rate limit.
inline constexpr int kMaxAttempts = 3;

struct Options {
  // Waits `delay` before the next attempt after a rate-limit answer. Empty:
  // ctx.Sleep, which ends early with the context's error.
  RetryWait wait = {};
  // Signs requests with its time and reads Retry-After dates; required. Must outlive the adapter.
  const platform::Clock* clock = nullptr;
};

// The service's percent-encoding of one query name or value: unreserved bytes
// (A-Z a-z 0-9 - _ . ~) stay, every other byte is %XX with upper-case hex, a
// space included (%20).
std::string PercentEncode(std::string_view text);

class HarluneProvider final : public Provider {
 public:
  // Builds the adapter of brand `brand`; sends nothing. The access instance
  // ID and the secret must not be blank; `api_base` must be a URL with
  // scheme and host (the error quotes it). Errors are plain and name
  // `brand`.
  static platform::Result<std::unique_ptr<HarluneProvider>> New(
      std::string_view brand, std::string_view api_base, std::string_view access_id,
      std::string_view secret, std::shared_ptr<platform::HttpClient> client, Options options = {});

  ~HarluneProvider() override;
  HarluneProvider(const HarluneProvider&) = delete;
  HarluneProvider& operator=(const HarluneProvider&) = delete;

  // Lists the zone first and returns the record of the same name, type and
  // value that carries the requested (non-empty) marker, so a create whose
  // answer was lost is not sent twice; a failed listing fails the create.
  platform::Result<Record> CreateRecord(const platform::Context& ctx, std::string_view zone,
                                        const Record& record) override;
  platform::Status DeleteRecord(const platform::Context& ctx, std::string_view zone,
                                const Record& record) override;
  // The zone's enabled records; more than kMaxRecords is an error.
  platform::Result<std::vector<Record>> ListRecords(const platform::Context& ctx,
                                                    std::string_view zone) override;
  // Sends nothing: the service has no call that proves the credentials
  // without a zone, so this fails with ConnectionTestRequiresZoneError.
  platform::Status TestConnection(const platform::Context& ctx) override;
  platform::Result<Record> UpdateRecord(const platform::Context& ctx, std::string_view zone,
                                        const Record& record) override;

  // 0 is the default of 600; a negative TTL is kind validation; any other is
  // kept.
  platform::Result<std::int64_t> EffectiveTTL(std::int64_t ttl) const override;

 private:
  struct Reply;
  using Parameters = std::map<std::string, std::string>;

  HarluneProvider(std::string brand, platform::Url api_base, std::string_view access_id,
                  std::string_view secret, std::shared_ptr<platform::HttpClient> client,
                  Options options);

  [[nodiscard]] const platform::Clock& Clock() const;
  // The final query string of `parameters`, signed.
  [[nodiscard]] std::string Sign(Parameters parameters) const;
  // One signed call of `action`; the service's error member is the
  // classified error.
  platform::Result<Reply> Call(const platform::Context& ctx, std::string_view action,
                               const Parameters& parameters) const;
  platform::Result<std::vector<Record>> ListZone(const platform::Context& ctx,
                                                 const std::string& zone) const;
  // Host, type, value and TTL of a create or an update, with the remark when
  // the record carries a marker.
  Parameters MutationParameters(const std::string& zone, const Record& record,
                                std::int64_t ttl) const;

  const std::string brand_;
  const platform::Url api_base_;
  std::string access_id_;  // wiped when the adapter ends
  std::string secret_;     // wiped when the adapter ends
  const std::shared_ptr<platform::HttpClient> client_;
  const Options options_;
};

}  // namespace brivel::provider::harlune
