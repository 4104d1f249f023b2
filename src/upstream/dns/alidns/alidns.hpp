// The Alibaba Cloud DNS adapter: records through the RPC-style API (version
// 2015-01-09), every request a signed GET. The marker lives in the record's
// Remark, which the service sets only through a call of its own after the
// record exists.
#pragma once

#include <memory>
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
#include "platform/log/log.hpp"

namespace brivel::provider::alidns {

// Listing a zone stops with an error beyond this many pages.
inline constexpr int kMaxPages = 1000;
inline constexpr int kPageSize = 500;

struct Options {
  // Signs the Timestamp parameter; required. Must outlive the adapter.
  const platform::Clock* clock = nullptr;
  // Tells about a created record whose marker could not be set.
  platform::Logger logger = {};
};

class AlidnsProvider final : public Provider {
 public:
  // Builds the adapter; sends nothing. Plain errors when the access key ID
  // or the access key secret is blank (each its own error), or when
  // `api_base` is not a URL with scheme and host (the error quotes it).
  static platform::Result<std::unique_ptr<AlidnsProvider>> New(
      std::string_view api_base, std::string_view access_key_id, std::string_view secret,
      std::shared_ptr<platform::HttpClient> client, Options options = {});

  ~AlidnsProvider() override;
  AlidnsProvider(const AlidnsProvider&) = delete;
  AlidnsProvider& operator=(const AlidnsProvider&) = delete;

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
  using Params = std::vector<std::pair<std::string, std::string>>;

  AlidnsProvider(platform::Url api_base, std::string_view access_key_id, std::string_view secret,
                 std::shared_ptr<platform::HttpClient> client, Options options);

  struct CallOptions {
    bool deleting = false;              // a code saying the record is absent is kind not_found
    bool duplicate_is_success = false;  // "DomainRecordDuplicate" means nothing to change
  };
  // One signed call of `action`; success is a 2xx answer without an error code.
  platform::Result<platform::HttpResponse> Call(const platform::Context& ctx,
                                                std::string_view action, Params params,
                                                CallOptions call) const;
  platform::Result<platform::HttpResponse> Call(const platform::Context& ctx,
                                                std::string_view action, Params params) const {
    return Call(ctx, action, std::move(params), CallOptions{});
  }
  // The validated record's relative name and TTL to send.
  platform::Result<std::pair<std::string, std::int64_t>> Prepare(std::string_view zone,
                                                                 const Record& record) const;

  const platform::Url api_base_;
  std::string access_key_id_;
  std::string secret_;  // wiped when the adapter ends
  const std::shared_ptr<platform::HttpClient> client_;
  const Options options_;
};

}  // namespace brivel::provider::alidns
