// The Huawei Cloud DNS adapter: record sets through the REST API (zones under
// /v2, record sets under /v2.1), every request signed with SDK-HMAC-SHA256.
// Record sets are addressed by zone ID, looked up by name for each
// operation. A record set's description holds the marker.
#pragma once

#include <cstdint>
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
#include "upstream/kit/signing/signing.hpp"

namespace brivel::provider::huawei {

// Listing a zone stops with an error beyond this many pages.
inline constexpr int kMaxPages = 1000;
inline constexpr int kPageSize = 500;

struct Options {
  // Signs the request time; required. Must outlive the adapter.
  const platform::Clock* clock = nullptr;
};

class HuaweiProvider final : public Provider {
 public:
  // Builds the adapter; sends nothing. Plain errors when the AccessKey or
  // the SecretKey is blank, or when `api_base` is not a URL with scheme and
  // host (the error quotes it).
  static platform::Result<std::unique_ptr<HuaweiProvider>> New(
      std::string_view api_base, std::string_view access_key, std::string_view secret_key,
      std::shared_ptr<platform::HttpClient> client, Options options = {});

  ~HuaweiProvider() override;
  HuaweiProvider(const HuaweiProvider&) = delete;
  HuaweiProvider& operator=(const HuaweiProvider&) = delete;

  platform::Result<Record> CreateRecord(const platform::Context& ctx, std::string_view zone,
                                        const Record& record) override;
  // A record set holding more than one value is refused (kind conflict).
  platform::Status DeleteRecord(const platform::Context& ctx, std::string_view zone,
                                const Record& record) override;
  // One record per record set of the zone, with the set's first value.
  platform::Result<std::vector<Record>> ListRecords(const platform::Context& ctx,
                                                    std::string_view zone) override;
  platform::Status TestConnection(const platform::Context& ctx) override;
  // A record set holding more than one value is refused (kind conflict).
  platform::Result<Record> UpdateRecord(const platform::Context& ctx, std::string_view zone,
                                        const Record& record) override;
  // 0 becomes 300; a negative TTL is refused.
  platform::Result<std::int64_t> EffectiveTTL(std::int64_t ttl) const override;

 private:
  HuaweiProvider(platform::Url api_base, std::string_view access_key, std::string_view secret_key,
                 std::shared_ptr<platform::HttpClient> client, Options options);

  // One signed call; success is a 2xx answer.
  platform::Result<platform::HttpResponse> Call(const platform::Context& ctx,
                                                std::string_view method,
                                                const std::vector<std::string>& segments,
                                                std::vector<signing::Param> query = {},
                                                std::optional<std::string> body = {}) const;
  platform::Result<std::string> FindZone(const platform::Context& ctx,
                                         const std::string& zone) const;
  // Refuses to change a record set that holds more than one value.
  platform::Status CheckSingleValue(const platform::Context& ctx, const std::string& zone_id,
                                    const std::string& id) const;

  const platform::Url api_base_;
  std::string access_key_;
  std::string secret_key_;  // wiped when the adapter ends
  const std::shared_ptr<platform::HttpClient> client_;
  const Options options_;
};

}  // namespace brivel::provider::huawei
