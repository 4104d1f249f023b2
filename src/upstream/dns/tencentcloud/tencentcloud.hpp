// The Tencent Cloud DNS adapter: records through Tencent Cloud's DNSPod API
// (version 2021-03-23), every request a JSON POST signed with
// TC3-HMAC-SHA256. The record's Remark holds the marker.
#pragma once

#include <cstdint>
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

namespace brivel::provider::tencentcloud {

// Listing a zone stops with an error beyond this many pages.
inline constexpr int kMaxPages = 1000;
inline constexpr int kPageSize = 500;

struct Options {
  // Signs the request time; required. Must outlive the adapter.
  const platform::Clock* clock = nullptr;
};

class TencentCloudProvider final : public Provider {
 public:
  // Builds the adapter; sends nothing. Plain errors when the SecretId or the
  // SecretKey is blank, or when `api_base` is not a URL with scheme and host
  // (the error quotes it).
  static platform::Result<std::unique_ptr<TencentCloudProvider>> New(
      std::string_view api_base, std::string_view secret_id, std::string_view secret_key,
      std::shared_ptr<platform::HttpClient> client, Options options = {});

  ~TencentCloudProvider() override;
  TencentCloudProvider(const TencentCloudProvider&) = delete;
  TencentCloudProvider& operator=(const TencentCloudProvider&) = delete;

  platform::Result<Record> CreateRecord(const platform::Context& ctx, std::string_view zone,
                                        const Record& record) override;
  platform::Status DeleteRecord(const platform::Context& ctx, std::string_view zone,
                                const Record& record) override;
  platform::Result<std::vector<Record>> ListRecords(const platform::Context& ctx,
                                                    std::string_view zone) override;
  platform::Status TestConnection(const platform::Context& ctx) override;
  platform::Result<Record> UpdateRecord(const platform::Context& ctx, std::string_view zone,
                                        const Record& record) override;
  // 0 becomes 600; a negative TTL is refused.
  platform::Result<std::int64_t> EffectiveTTL(std::int64_t ttl) const override;

 private:
  TencentCloudProvider(platform::Url api_base, std::string_view secret_id,
                       std::string_view secret_key, std::shared_ptr<platform::HttpClient> client,
                       Options options);

  // One signed call of `action` with `body`; success is a 2xx answer whose
  // Response carries no Error. The service error code is kept for callers
  // that read some codes as answers (an empty page, an absent record).
  struct CallError {
    platform::Error error;
    std::string code;
  };
  std::expected<platform::HttpResponse, CallError> Call(const platform::Context& ctx,
                                                        std::string_view action,
                                                        const nlohmann::ordered_json& body) const;

  const platform::Url api_base_;
  std::string secret_id_;
  std::string secret_key_;  // wiped when the adapter ends
  const std::shared_ptr<platform::HttpClient> client_;
  const Options options_;
};

}  // namespace brivel::provider::tencentcloud
