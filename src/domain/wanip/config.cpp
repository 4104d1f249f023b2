#include "domain/wanip/config.hpp"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/core/strings.hpp"
#include "platform/encoding/json.hpp"
#include "platform/encoding/url.hpp"

namespace brivel::source::wanip {

namespace {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

// Eight URLs of at most 2048 bytes, with their JSON quoting, are far below.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

constexpr std::array<std::string_view, 10> kCredentialSuffixes = {
    "key",    "sig",      "auth",      "token",      "passwd",
    "secret", "password", "signature", "credential", "authorization",
};

Error ConfigError(std::string reason) {
  return Error::WithCause(fmt::format("{}: {}", InvalidConfig().Message(), reason),
                          InvalidConfig());
}

Result<IPFamilyConfig> NormalizeFamily(std::string_view family, const IPFamilyConfig& settings) {
  if (settings.api_urls.size() > kMaxApiUrls) {
    return Fail(
        ConfigError(fmt::format("{} has too many API URLs (maximum {})", family, kMaxApiUrls)));
  }
  if (settings.enabled && settings.api_urls.empty()) {
    return Fail(ConfigError(fmt::format("enabled {} has no API URLs", family)));
  }
  IPFamilyConfig normalized{.enabled = settings.enabled, .api_urls = {}};
  normalized.api_urls.reserve(settings.api_urls.size());
  for (std::size_t i = 0; i < settings.api_urls.size(); ++i) {
    auto url = NormalizeApiUrl(settings.api_urls[i]);
    if (!url) {
      return Fail(
          ConfigError(fmt::format("{} API URL {}: {}", family, i + 1, url.error().Message())));
    }
    normalized.api_urls.push_back(std::move(*url));
  }
  return normalized;
}

Status DecodeFamily(const nlohmann::json& value, bool lenient, IPFamilyConfig& out) {
  platform::JsonObjectReader reader(value);
  if (lenient) reader.IgnoreUnknown();
  reader.Bool("enabled", out.enabled);
  reader.StringList("api_urls", out.api_urls);
  return reader.Finish();
}

Result<Config> DecodeConfigValue(const nlohmann::json& value, bool lenient) {
  Config config;
  std::optional<nlohmann::json> ipv4;
  std::optional<nlohmann::json> ipv6;
  platform::JsonObjectReader reader(value);
  if (lenient) reader.IgnoreUnknown();
  reader.Raw("ipv4", ipv4);
  reader.Raw("ipv6", ipv6);
  if (Status st = reader.Finish(); !st) return Fail(st.error());
  if (ipv4) {
    if (Status st = DecodeFamily(*ipv4, lenient, config.ipv4); !st) return Fail(st.error());
  }
  if (ipv6) {
    if (Status st = DecodeFamily(*ipv6, lenient, config.ipv6); !st) return Fail(st.error());
  }
  return config;
}

void FamilyToJson(nlohmann::ordered_json& out, const IPFamilyConfig& family) {
  out = nlohmann::ordered_json::object();
  out["enabled"] = family.enabled;
  out["api_urls"] = nlohmann::ordered_json::array();
  for (const std::string& url : family.api_urls) out["api_urls"].push_back(url);
}

void ConfigToJson(nlohmann::ordered_json& out, const Config& config) {
  out = nlohmann::ordered_json::object();
  FamilyToJson(out["ipv4"], config.ipv4);
  FamilyToJson(out["ipv6"], config.ipv6);
}

}  // namespace

const Error& InvalidConfig() {
  static const Error kInvalid = Error::Sentinel("invalid wanip configuration");
  return kInvalid;
}

Result<Config> NormalizeConfig(const Config& config) {
  if (!config.ipv4.enabled && !config.ipv6.enabled) {
    return Fail(ConfigError("at least one address family must be enabled"));
  }
  auto ipv4 = NormalizeFamily("IPv4", config.ipv4);
  if (!ipv4) return Fail(ipv4.error());
  auto ipv6 = NormalizeFamily("IPv6", config.ipv6);
  if (!ipv6) return Fail(ipv6.error());
  return Config{.ipv4 = std::move(*ipv4), .ipv6 = std::move(*ipv6)};
}

Result<std::string> NormalizeApiUrl(std::string_view url) {
  if (url.size() > kMaxUrlBytes) return Fail(fmt::format("URL exceeds {} bytes", kMaxUrlBytes));
  const std::string_view trimmed = platform::TrimSpace(url);
  if (trimmed.empty()) return Fail("URL must not be empty");
  auto parsed = platform::ParseUrl(trimmed);
  if (!parsed) return Fail(parsed.error().Wrap("invalid URL"));
  if (!platform::EqualFoldAscii(parsed->scheme, "https")) return Fail("URL must use HTTPS");
  if (parsed->host.empty()) return Fail("URL must include a host");
  if (parsed->user_info) return Fail("URL must not contain userinfo");
  if (!parsed->opaque.empty()) return Fail("URL must be hierarchical");
  if (parsed->has_fragment) return Fail("URL must not contain a fragment");
  if (auto query = platform::ParseQuery(parsed->raw_query); !query) {
    return Fail(query.error().Wrap("invalid query"));
  }
  if (HasCredentialQuery(parsed->raw_query)) return Fail("URL query must not contain credentials");
  parsed->scheme = "https";
  return parsed->String();
}

bool HasCredentialQuery(std::string_view raw_query) {
  auto values = platform::ParseQuery(raw_query);
  if (!values) return true;
  for (const auto& [name, ignored] : *values) {
    std::string bare;
    for (const char c : name) {
      if (c >= 'A' && c <= 'Z') {
        bare += static_cast<char>(c - 'A' + 'a');
      } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        bare += c;
      }
    }
    for (const std::string_view suffix : kCredentialSuffixes) {
      if (bare.ends_with(suffix)) return true;
    }
  }
  return false;
}

Result<Config> DecodeConfig(std::string_view json_text) {
  auto decoded = platform::DecodeJsonStrict(json_text, kMaxConfigBytes);
  if (!decoded) return Fail(std::move(decoded.error().message));
  return DecodeConfigValue(*decoded, /*lenient=*/false);
}

Result<Config> DecodeConfigLenient(const nlohmann::json& value) {
  return DecodeConfigValue(value, /*lenient=*/true);
}

Config TrimUrls(Config config) {
  for (IPFamilyConfig* family : {&config.ipv4, &config.ipv6}) {
    for (std::string& url : family->api_urls) url = std::string(platform::TrimSpace(url));
  }
  return config;
}

std::string EncodeConfig(const Config& config) {
  nlohmann::ordered_json out;
  ConfigToJson(out, config);
  return platform::EncodeJson(out);
}

}  // namespace brivel::source::wanip
