#include "upstream/tailscale/tailscale.hpp"

#include <algorithm>
#include <charconv>
#include <random>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "apperror/apperror.hpp"
#include "platform/core/crypto.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"
#include "platform/core/time_text.hpp"
#include "upstream/kit/adapter.hpp"
#include "upstream/kit/answer_reader.hpp"

namespace brivel::source::tailscale {

namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::IpAddress;
using platform::Ok;
using platform::Result;
using platform::Status;
using std::chrono::nanoseconds;

constexpr std::string_view kService = "tailscale";
constexpr nanoseconds kInitialBackoff = 100ms;
constexpr nanoseconds kMaxBackoff = 2s;
constexpr nanoseconds kMaxRetryAfter = 30s;

// The Retry-After header as a decimal number of seconds ("5", "0.25"), or
// nothing.
std::optional<nanoseconds> RetryAfterSeconds(std::string_view text) {
  text = platform::TrimSpace(text);
  if (text.empty() || !std::all_of(text.begin(), text.end(),
                                   [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
    return std::nullopt;
  }
  double seconds = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  // Anything beyond the cap is the cap; keep the conversion in range.
  seconds = std::min(seconds, 3600.0);
  return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(seconds));
}

nanoseconds AddJitter(nanoseconds delay) {
  if (delay <= nanoseconds::zero()) return delay;
  thread_local std::mt19937_64 source{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> jitter(0, delay.count() / 2);
  return delay + nanoseconds{jitter(source)};
}

// Waits before the next attempt, or returns the context's error when it ends
// first.
Status WaitForRetry(const Context& ctx, int attempt, std::string_view retry_after) {
  return ctx.Sleep(AddJitter(RetryDelay(attempt, retry_after)));
}

provider::HttpStatusRules StatusRules() {
  provider::HttpStatusRules rules = provider::DefaultHttpStatusRules(kService);
  rules.forbidden_kind = apperror::kPermanentProvider;  // retrying does not help
  return rules;
}

// "<label>.<tailnet suffix>" with one trailing dot allowed: the label.
std::optional<std::string> MagicDnsLabel(std::string_view name) {
  name = platform::TrimSpace(name);
  if (name.ends_with('.')) name.remove_suffix(1);
  const auto dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return std::string(name.substr(0, dot));
}

}  // namespace

namespace detail {

struct RemoteDevice {
  std::vector<std::string> addresses;
  std::string id;
  std::string last_seen;
  std::string name;
  bool connected_to_control = false;
  bool online = false;  // read for its type only; connectedToControl decides
  std::vector<std::string> tags;
};

}  // namespace detail

namespace {

using detail::RemoteDevice;

Result<node::Node> NormalizeDevice(const RemoteDevice& device);

}  // namespace

Result<std::string> NormalizeTailnet(std::string_view tailnet) {
  const std::string_view trimmed = platform::TrimSpace(tailnet);
  if (trimmed.empty() || trimmed == "." || trimmed == ".." ||
      trimmed.find_first_of("/\\") != std::string_view::npos) {
    return Fail("tailscale tailnet must not be empty");
  }
  return std::string(trimmed);
}

nanoseconds RetryDelay(int attempt, std::string_view retry_after) {
  nanoseconds delay = kMaxBackoff;
  if (attempt >= 1 && attempt <= 16) {
    delay =
        std::min<nanoseconds>(kInitialBackoff * (std::int64_t{1} << (attempt - 1)), kMaxBackoff);
  }
  if (const auto advised = RetryAfterSeconds(retry_after); advised && *advised > delay) {
    delay = std::min(*advised, kMaxRetryAfter);
  }
  return delay;
}

Result<std::unique_ptr<Source>> Source::New(std::string_view api_base, std::string_view tailnet,
                                            std::string_view api_key,
                                            std::shared_ptr<platform::HttpClient> client) {
  auto normalized = NormalizeTailnet(tailnet);
  if (!normalized) return Fail(normalized.error());
  if (api_key.empty()) return Fail("tailscale API key must not be empty");
  auto base = provider::ParseApiBase(api_base, "Tailscale");
  if (!base) return Fail(base.error());

  // <base>/api/v2/tailnet/<tailnet>/devices?fields=all, the tailnet escaped
  // as one path segment and the base's own query kept.
  platform::Url url = *base;
  std::string escaped_base = url.EscapedPath();
  while (escaped_base.ends_with('/')) escaped_base.pop_back();
  std::string path = url.path;
  while (path.ends_with('/')) path.pop_back();
  url.path = path + "/api/v2/tailnet/" + *normalized + "/devices";
  url.raw_path = escaped_base + "/api/v2/tailnet/" + platform::PathEscape(*normalized) + "/devices";
  auto query = platform::ParseQuery(url.raw_query);
  if (!query) {
    return Fail(fmt::format("invalid Tailscale API URL {}", platform::Quote(api_base)));
  }
  (*query)["fields"] = {"all"};
  url.raw_query = platform::EncodeQuery(*query);
  url.force_query = false;

  if (!client) {
    platform::CurlHttpClientOptions options;
    options.default_timeout = 15s;
    client = platform::NewCurlHttpClient(options);
  }
  return std::unique_ptr<Source>(new Source(std::move(url), api_key, std::move(client)));
}

Source::~Source() { platform::SecureZero(api_key_); }

platform::HttpRequest Source::DevicesRequest() const {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = devices_url_.String();
  request.headers.Set("Accept", "application/json");
  // Basic authentication: the key as user name, no password. Every copy
  // of the key is wiped; the headers wipe their own values.
  std::string credentials = api_key_ + ":";
  std::string encoded = platform::Base64Encode(credentials);
  std::string value;
  value.reserve(6 + encoded.size());
  value.append("Basic ").append(encoded);
  platform::SecureZero(credentials);
  platform::SecureZero(encoded);
  request.headers.Set("Authorization", std::move(value));
  // One byte beyond the limit tells an oversize answer from one that fits.
  request.max_response_bytes = kMaxResponseBytes + 1;
  // No redirect policy: a request that carries the key never follows one.
  return request;
}

Result<std::vector<RemoteDevice>> Source::GetDevices(const Context& ctx) const {
  const platform::HttpRequest request = DevicesRequest();
  for (int attempt = 1;; ++attempt) {
    const bool more = attempt < kMaxAttempts;
    auto response = client_->Do(ctx, request);
    if (!response) {
      if (auto ended = ctx.Err()) return Fail(*ended);
      if (more && provider::IsRetryableTransportError(response.error())) {
        if (Status waited = WaitForRetry(ctx, attempt, {}); !waited) return Fail(waited.error());
        continue;
      }
      return Fail(
          apperror::New(apperror::kTemporary, response.error().Wrap("request tailscale devices")));
    }
    if (auto ended = ctx.Err()) return Fail(*ended);
    if (response->body_truncated || response->body.size() > kMaxResponseBytes) {
      return Fail(apperror::New(apperror::kPermanentProvider,
                                "tailscale device response exceeds maximum size"));
    }
    const int status = response->status;
    if (status == 200) {
      const auto invalid = [&](std::optional<Error> cause) {
        return Fail(provider::UpstreamError(apperror::kPermanentProvider,
                                            "invalid tailscale device snapshot", kService,
                                            *response, std::move(cause)));
      };
      auto answer = provider::Answer::Parse(response->body);
      if (!answer) return invalid(answer.error());
      const provider::AnswerObject root = answer->Object();
      if (!root.Has("devices")) return invalid(Error("the answer has no device list"));
      std::vector<RemoteDevice> devices;
      for (const provider::AnswerObject& item : root.Objects("devices")) {
        RemoteDevice& device = devices.emplace_back();
        item.Strings("addresses", device.addresses);
        item.String("id", device.id);
        item.String("lastSeen", device.last_seen);
        item.String("name", device.name);
        item.Bool("connectedToControl", device.connected_to_control);
        item.Bool("online", device.online);
        item.Strings("tags", device.tags);
      }
      if (Status read = answer->Finish(); !read) return invalid(read.error());
      return devices;
    }
    if (more && (status == 429 || status >= 500)) {
      if (Status waited = WaitForRetry(ctx, attempt, response->headers.Get("Retry-After"));
          !waited) {
        return Fail(waited.error());
      }
      continue;
    }
    return Fail(provider::ClassifyHttpError(*response, StatusRules()));
  }
}

Status Source::TestConnection(const Context& ctx) const {
  auto [listing, cancel] = platform::WithTimeout(ctx, kListTimeout);
  platform::CancelOnExit end(cancel);
  auto devices = GetDevices(listing);
  if (!devices) return Fail(devices.error());
  return Ok();
}

Result<std::vector<node::Node>> Source::ListNodes(const Context& ctx) const {
  auto [listing, cancel] = platform::WithTimeout(ctx, kListTimeout);
  platform::CancelOnExit end(cancel);
  auto devices = GetDevices(listing);
  if (!devices) return Fail(devices.error());

  std::vector<node::Node> nodes;
  nodes.reserve(devices->size());
  for (const RemoteDevice& device : *devices) {
    auto node = NormalizeDevice(device);
    if (!node) {
      return Fail(apperror::New(apperror::kPermanentProvider,
                                node.error().Wrap(fmt::format("normalize tailscale device {}",
                                                              platform::Quote(device.id)))));
    }
    nodes.push_back(std::move(*node));
  }
  std::set<std::string_view> seen;
  for (const node::Node& n : nodes) {
    if (!seen.insert(n.external_id).second) {
      return Fail(apperror::New(apperror::kConflict, fmt::format("duplicate tailscale device ID {}",
                                                                 platform::Quote(n.external_id))));
    }
  }
  return nodes;
}

namespace {

Result<node::Node> NormalizeDevice(const RemoteDevice& device) {
  const std::optional<std::string> label = MagicDnsLabel(device.name);
  if (!label) return Fail("tailscale device has no valid MagicDNS name");
  node::Node node{.external_id = device.id,
                  .hostname = *label,
                  .display_name = device.name,
                  .online = device.connected_to_control,
                  .tags = device.tags};
  for (const std::string& text : device.addresses) {
    auto address = IpAddress::Parse(text);
    if (!address) {
      return Fail(address.error().Wrap(fmt::format("parse address {}", platform::Quote(text))));
    }
    if (address->Is4()) {
      if (node.ipv4) return Fail("multiple IPv4 addresses");
      node.ipv4 = *address;
    } else if (!address->Is4In6()) {
      if (node.ipv6) return Fail("multiple IPv6 addresses");
      node.ipv6 = *address;
    } else {
      return Fail(fmt::format("unsupported address {}", platform::Quote(text)));
    }
  }
  if (!device.last_seen.empty()) {
    auto last_seen = platform::ParseTime(device.last_seen);
    if (!last_seen) return Fail(last_seen.error().Wrap("parse last seen"));
    node.last_seen = *last_seen;
  }
  node = node::Normalize(std::move(node));
  if (Status valid = node.Validate(); !valid) return Fail(valid.error());
  return node;
}

}  // namespace

}  // namespace brivel::source::tailscale
