#include "upstream/wanip/prober.hpp"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "apperror/apperror.hpp"
#include "platform/core/strings.hpp"
#include "platform/encoding/url.hpp"

namespace brivel::source::wanip {

namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::IpAddress;
using platform::IpFamily;
using platform::Ok;
using platform::Result;
using platform::Status;

constexpr std::string_view kUpstreamService = "wan-ip";

struct Family {
  std::string_view name;  // "IPv4", "IPv6"
  IpFamily wire;
  const IPFamilyConfig* settings;
};

Error Rejected(std::string_view reason) {
  return Error(fmt::format("redirect rejected: {}", reason));
}

std::string EffectivePort(const platform::Url& url) {
  return url.port.empty() ? std::string("443") : url.port;
}

// The error to return once `ctx` has ended, else nothing.
std::optional<Error> Ended(const Context& ctx) { return ctx.Err(); }

// A declared Content-Length above the limit.
bool DeclaresTooMuch(const platform::HttpResponse& response) {
  const std::string declared = response.headers.Get("Content-Length");
  if (declared.empty()) return false;
  std::uint64_t length = 0;
  const auto [end, ec] =
      std::from_chars(declared.data(), declared.data() + declared.size(), length);
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc{} && end == declared.data() + declared.size() &&
         length > kMaxResponseBytes;
}

bool BodyTooLarge(const platform::HttpResponse& response) {
  return response.body_truncated || response.body.size() > kMaxResponseBytes;
}

Result<IpAddress> ProbeEndpoint(const Context& ctx, platform::HttpClient& client,
                                const Family& family, const std::string& url) {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers.Set("Accept", "text/plain");
  // One byte beyond the limit tells an oversize answer from one that fits.
  request.max_response_bytes = kMaxResponseBytes + 1;
  request.ip_family = family.wire;
  request.redirect_policy = &ValidateRedirect;

  auto response = client.Do(ctx, request);
  if (!response) {
    if (auto ended = Ended(ctx)) return Fail(*ended);
    return Fail(response.error().Wrap("request"));
  }
  if (auto ended = Ended(ctx)) return Fail(*ended);

  const int status = response->status;
  if (status >= 200 && status <= 299) {
    if (DeclaresTooMuch(*response) || BodyTooLarge(*response)) {
      return Fail(fmt::format("response body exceeds {} bytes", kMaxResponseBytes));
    }
    auto address = IpAddress::Parse(platform::TrimSpace(response->body));
    if (!address) {
      return Fail(apperror::WithUpstream(
          apperror::New(apperror::kTemporary,
                        fmt::format("invalid {} address response", family.name)),
          kUpstreamService, status, "", response->body));
    }
    const bool fits =
        family.wire == IpFamily::kV4Only ? address->Is4() : address->Is6() && !address->Is4In6();
    if (!fits) return Fail(fmt::format("response is not an {} address", family.name));
    return *address;
  }
  if (BodyTooLarge(*response)) {
    return Fail(apperror::New(apperror::kTemporary,
                              fmt::format("HTTP status {} with an oversized response", status)));
  }
  return Fail(apperror::WithUpstream(
      apperror::New(apperror::kTemporary, fmt::format("HTTP status {}", status)), kUpstreamService,
      status, "", response->body));
}

Result<IpAddress> ProbeFamily(const Context& ctx, platform::HttpClient& client,
                              const Family& family) {
  std::vector<Error> failures;
  const std::vector<std::string>& urls = family.settings->api_urls;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (auto ended = Ended(ctx)) return Fail(*ended);
    auto address = ProbeEndpoint(ctx, client, family, urls[i]);
    if (address) return address;
    if (auto ended = Ended(ctx)) return Fail(*ended);
    failures.push_back(address.error().Wrap(fmt::format("API {}", i + 1)));
  }
  return Fail(Error::Join(std::move(failures)).Wrap(fmt::format("{} probe failed", family.name)));
}

}  // namespace

Status ValidateRedirect(const platform::HttpRequest& next,
                        const std::vector<platform::HttpRequest>& via) {
  if (via.empty()) return Fail(Rejected("missing origin"));
  if (via.size() > kMaxRedirects) {
    return Fail(Rejected(fmt::format("more than {} redirects", kMaxRedirects)));
  }
  const platform::HttpRequest& origin = via.front();
  auto origin_url = platform::ParseUrl(origin.url);
  if (!origin_url) return Fail(Rejected("missing origin"));
  auto target = platform::ParseUrl(next.url);
  if (!target) return Fail(Rejected("invalid URL"));
  if (!platform::EqualFoldAscii(target->scheme, "https")) return Fail(Rejected("HTTPS required"));
  if (target->host.empty()) return Fail(Rejected("missing host"));
  if (target->user_info) return Fail(Rejected("userinfo is not allowed"));
  if (!platform::EqualFoldAscii(target->host, origin_url->host) ||
      EffectivePort(*target) != EffectivePort(*origin_url)) {
    return Fail(Rejected("cross-host redirect"));
  }
  if (!platform::ParseQuery(target->raw_query)) return Fail(Rejected("invalid query"));
  if (HasCredentialQuery(target->raw_query)) return Fail(Rejected("credentials in query"));
  if (auto normalized = NormalizeApiUrl(next.url); !normalized) {
    return Fail(Rejected(normalized.error().Message()));
  }
  if (next.ip_family != origin.ip_family) return Fail(Rejected("address family changed"));
  return Ok();
}

Result<Prober> Prober::New(const Config& config, std::shared_ptr<platform::HttpClient> client) {
  auto normalized = NormalizeConfig(config);
  if (!normalized) return Fail(normalized.error());
  if (!client) {
    platform::CurlHttpClientOptions options;
    options.default_timeout = 15s;
    client = platform::NewCurlHttpClient(options);
  }
  return Prober(std::move(*normalized), std::move(client));
}

Result<ProbeResult> Prober::Probe(const Context& ctx) const {
  if (auto ended = Ended(ctx)) return Fail(*ended);
  const Family families[] = {
      {"IPv4", IpFamily::kV4Only, &config_.ipv4},
      {"IPv6", IpFamily::kV6Only, &config_.ipv6},
  };
  ProbeResult result;
  std::vector<Error> failures;
  for (const Family& family : families) {
    if (!family.settings->enabled) continue;
    auto address = ProbeFamily(ctx, *client_, family);
    if (!address) {
      if (auto ended = Ended(ctx)) return Fail(*ended);
      failures.push_back(address.error().Wrap(family.name));
      continue;
    }
    (family.wire == IpFamily::kV4Only ? result.ipv4 : result.ipv6) = *address;
  }
  if (result.ipv4 || result.ipv6) return result;
  return Fail(Error::Join(std::move(failures)).Wrap("no public IP address could be resolved"));
}

}  // namespace brivel::source::wanip
