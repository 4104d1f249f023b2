// The Baidu Cloud DNS adapter: records through Baidu Cloud's DNS API (JSON
// bodies POSTed to /v1/domain/resolve/...), every request signed with
// bce-auth-v1. The service keeps no comment with records, so this adapter
// keeps no marker; a create learns the new record's ID by listing the zone.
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

namespace brivel::provider::baidu {

// Listing a zone stops with an error beyond this many pages.
inline constexpr int kMaxPages = 1000;
inline constexpr int kPageSize = 500;
// The TTLs the service stores.
inline constexpr std::int64_t kMinTtl = 60;
inline constexpr std::int64_t kMaxTtl = 3600;

struct Options {
  // Signs the request time; required. Must outlive the adapter.
  const platform::Clock* clock = nullptr;
};

class BaiduProvider final : public Provider {
 public:
  // Builds the adapter; sends nothing. Plain errors when the AccessKeyId or
  // the SecretAccessKey is blank, or when `api_base` is not a URL with scheme
  // and host (the error quotes it).
  static platform::Result<std::unique_ptr<BaiduProvider>> New(
      std::string_view api_base, std::string_view access_key_id, std::string_view secret_access_key,
      std::shared_ptr<platform::HttpClient> client, Options options = {});

  ~BaiduProvider() override;
  BaiduProvider(const BaiduProvider&) = delete;
  BaiduProvider& operator=(const BaiduProvider&) = delete;

  // The marker is not stored; the created record is the one record of that
  // name, type and value that the zone lists after the add.
  platform::Result<Record> CreateRecord(const platform::Context& ctx, std::string_view zone,
                                        const Record& record) override;
  platform::Status DeleteRecord(const platform::Context& ctx, std::string_view zone,
                                const Record& record) override;
  // Every record with an empty marker; IPv6 values in their canonical form.
  platform::Result<std::vector<Record>> ListRecords(const platform::Context& ctx,
                                                    std::string_view zone) override;
  // The list needs a zone: fails with ConnectionTestRequiresZoneError.
  platform::Status TestConnection(const platform::Context& ctx) override;
  platform::Result<Record> UpdateRecord(const platform::Context& ctx, std::string_view zone,
                                        const Record& record) override;
  bool KeepsMarkers() const override { return false; }
  // 0 becomes 300; other TTLs are held to 60..3600, the range the service
  // stores; a negative TTL is refused.
  platform::Result<std::int64_t> EffectiveTTL(std::int64_t ttl) const override;

 private:
  BaiduProvider(platform::Url api_base, std::string_view access_key_id,
                std::string_view secret_access_key, std::shared_ptr<platform::HttpClient> client,
                Options options);

  // One signed POST of `body` to /v1/domain/resolve/<action>; success is a 2xx answer.
  platform::Result<platform::HttpResponse> Call(const platform::Context& ctx,
                                                std::string_view action,
                                                const nlohmann::ordered_json& body) const;
  platform::Result<std::vector<Record>> List(const platform::Context& ctx,
                                             const std::string& zone) const;

  const platform::Url api_base_;
  std::string access_key_id_;
  std::string secret_access_key_;  // wiped when the adapter ends
  const std::shared_ptr<platform::HttpClient> client_;
  const Options options_;
};

}  // namespace brivel::provider::baidu
