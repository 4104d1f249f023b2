// The ClouDNS adapter: DNS records through ClouDNS's form-based JSON API with
// an auth-id (or a sub-user's ID or name) and an auth-password. The service
// keeps no comment with records, so the adapter keeps no marker: it finds a
// record by name, type and value instead. Every record of a zone is listed,
// with a value built from the members that hold its type's data.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/provider/provider.hpp"
#include "domain/provider/record.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/encoding/url.hpp"
#include "platform/httpclient/http_client.hpp"
#include "upstream/kit/retry.hpp"

namespace brivel::provider::cloudns {

// Records asked for per page of a listing: the largest of the sizes the
// service takes (10, 20, 30, 50 or 100).
inline constexpr int kRowsPerPage = 100;
// Listing a zone stops with an error beyond this many pages.
inline constexpr int kMaxPages = 1000;
// Attempts of a request the service refused for its rate limit.
inline constexpr int kMaxAttempts = 3;
// The TTLs the service accepts, ascending; others are rounded up to the next.
inline constexpr std::array<std::int64_t, 13> kAllowedTtls = {
    60, 300, 900, 1800, 3600, 21600, 43200, 86400, 172800, 259200, 604800, 1209600, 2592000};

struct Options {
  // Waits `delay` before the next attempt after a rate-limit answer. Empty:
  // ctx.Sleep, which ends early with the context's error.
  RetryWait wait = {};
  // Reads Retry-After dates; required. Must outlive the adapter.
  const platform::Clock* clock = nullptr;
};

class CloudnsProvider final : public Provider {
 public:
  // Builds the adapter; sends nothing. Neither the access ID nor the password
  // may be blank; `api_base` must be a URL with scheme and host (the error
  // quotes it). Errors are plain. An access ID written "sub:<id>"
  // authenticates as that sub-user ID, "subuser:<name>" as that sub-user
  // name.
  static platform::Result<std::unique_ptr<CloudnsProvider>> New(
      std::string_view api_base, std::string_view access_id, std::string_view password,
      std::shared_ptr<platform::HttpClient> client, Options options = {});

  ~CloudnsProvider() override;
  CloudnsProvider(const CloudnsProvider&) = delete;
  CloudnsProvider& operator=(const CloudnsProvider&) = delete;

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

  // 0 is the default of 3600; other TTLs are rounded up to the next TTL the
  // service accepts (kAllowedTtls); a negative TTL or one above the largest
  // is kind validation.
  platform::Result<std::int64_t> EffectiveTTL(std::int64_t ttl) const override;

 private:
  struct Reply;

  CloudnsProvider(platform::Url api_base, std::string auth_field, std::string_view access_id,
                  std::string_view password, std::shared_ptr<platform::HttpClient> client,
                  Options options);

  // One API method with `fields` besides the authentication, retried after
  // rate-limit answers; a "Failed" status is the classified error.
  platform::Result<Reply> Call(const platform::Context& ctx, std::string_view method,
                               platform::QueryValues fields) const;
  // Every page of the zone's records that pass `filter` (the service's
  // listing fields "host" and "type", sent beside the paging fields).
  platform::Result<std::vector<Record>> ListZone(const platform::Context& ctx,
                                                 const std::string& zone,
                                                 const platform::QueryValues& filter = {}) const;
  // The first listed record with the normalised name of `record` and its
  // exact type and value, asked for by host and type so that the look-up
  // costs one request whatever the zone's size.
  platform::Result<std::optional<Record>> FindRecordByValue(const platform::Context& ctx,
                                                            const std::string& zone,
                                                            const Record& record) const;

  const platform::Url api_base_;
  const std::string auth_field_;  // "auth-id", "sub-auth-id" or "sub-auth-user"
  std::string access_id_;         // wiped when the adapter ends
  std::string password_;          // wiped when the adapter ends
  const std::shared_ptr<platform::HttpClient> client_;
  const Options options_;
};

}  // namespace brivel::provider::cloudns
