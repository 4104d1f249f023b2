// The DNSPod adapter: records through DNSPod's form-based API (POSTs to
// /Record.List and its siblings) with a login token of user ID and API token.
// The record's remark holds the marker; the service sets it only through a
// call of its own after the record exists. DNSPod asks every client to name
// itself and a contact address in its User-Agent and may ban one that does
// not: every request carries "Brivel/<version> (<contact e-mail>)".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/provider/provider.hpp"
#include "domain/provider/record.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/encoding/url.hpp"
#include "platform/httpclient/http_client.hpp"
#include "platform/log/log.hpp"

namespace brivel::provider::dnspod {

// Listing a zone stops with an error beyond this many pages.
inline constexpr int kMaxPages = 1000;
inline constexpr int kPageSize = 100;

// The contact address sent when the provider names none.
inline constexpr std::string_view kDefaultContactEmail = "brivel@brivel.dev";

struct Options {
  // Tells about a created record whose marker could not be set.
  platform::Logger logger = {};
  // The program's version, the product version of the User-Agent; it must be
  // an HTTP token ("v1.4.0", "dev").
  std::string version = {};
  // The provider's contact e-mail for the User-Agent; empty sends
  // kDefaultContactEmail.
  std::string contact_email = {};
};

class DnspodProvider final : public Provider {
 public:
  // Builds the adapter; sends nothing. Plain errors when the user ID or the
  // API token is blank, when `api_base` is not a URL with scheme and host or
  // the version is not an HTTP token (each quoted in its error), and for a
  // contact e-mail that ValidateContactEmail refuses, with its message.
  static platform::Result<std::unique_ptr<DnspodProvider>> New(
      std::string_view api_base, std::string_view user_id, std::string_view token,
      std::shared_ptr<platform::HttpClient> client, Options options = {});

  ~DnspodProvider() override;
  DnspodProvider(const DnspodProvider&) = delete;
  DnspodProvider& operator=(const DnspodProvider&) = delete;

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
  DnspodProvider(platform::Url api_base, std::string_view user_id, std::string_view token,
                 std::shared_ptr<platform::HttpClient> client, Options options);

  // A failed call; `code` is the service's status code when it answered one.
  struct CallError {
    platform::Error error;
    std::string code;
  };
  // One POST of `method` ("Record.List") with `fields` and the common fields;
  // success is a 2xx answer whose status code is "1".
  std::expected<platform::HttpResponse, CallError> Call(const platform::Context& ctx,
                                                        std::string_view method,
                                                        platform::QueryValues fields) const;

  const platform::Url api_base_;
  std::string login_token_;  // "<user id>,<token>"; wiped when the adapter ends
  const std::shared_ptr<platform::HttpClient> client_;
  const Options options_;
  const std::string user_agent_;  // "Brivel/<version> (<contact e-mail>)"
};

}  // namespace brivel::provider::dnspod
