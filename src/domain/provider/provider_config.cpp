#include "domain/provider/provider_config.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "domain/provider/credentials.hpp"
#include "platform/encoding/json.hpp"

namespace brivel::provider {

namespace {

constexpr std::string_view kInvalidConfig = "invalid DNS provider config";
constexpr std::string_view kLegacyIdKey = "id";
constexpr std::string_view kContactEmailKey = "contact_email";

// Copies the string member `key` of `object` into `out`; absent and null
// leave it empty. False for a member of another type.
bool ReadText(const nlohmann::json& object, std::string_view key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

platform::Result<ProviderConfig> DecodeProviderConfig(std::string_view config) {
  if (config.empty()) return ProviderConfig{};
  const auto decoded = platform::DecodeJsonStrict(config, kMaxProviderConfigBytes);
  if (!decoded) return platform::Fail(std::string(kInvalidConfig));
  const nlohmann::json& value = *decoded;
  if (value.is_null()) return ProviderConfig{};
  ProviderConfig out;
  if (!value.is_object() || !ReadText(value, kLegacyIdKey, out.legacy_access_id) ||
      !ReadText(value, kContactEmailKey, out.contact_email)) {
    return platform::Fail(std::string(kInvalidConfig));
  }
  return out;
}

std::string EncodeProviderConfig(const ProviderConfig& config) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!config.legacy_access_id.empty()) out[std::string(kLegacyIdKey)] = config.legacy_access_id;
  if (!config.contact_email.empty()) out[std::string(kContactEmailKey)] = config.contact_email;
  // A legacy ID of invalid UTF-8 (it was never checked) is written with
  // U+FFFD in its place instead of throwing.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

platform::Status ValidateContactEmail(std::string_view email) {
  if (email.size() > kMaxContactEmailBytes) {
    return platform::Fail("contact e-mail must be at most 254 bytes");
  }
  for (const char c : email) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '(' || c == ')' || c == '\\') {
      return platform::Fail(
          "contact e-mail must be printable ASCII without spaces, parentheses or backslashes");
    }
  }
  const std::size_t at = email.find('@');
  if (at == std::string_view::npos || at == 0 ||
      email.find('@', at + 1) != std::string_view::npos) {
    return platform::Fail("contact e-mail must be one local part, \"@\" and a domain");
  }
  const std::string_view domain = email.substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.starts_with('.') ||
      domain.ends_with('.') || domain.find("..") != std::string_view::npos) {
    return platform::Fail("contact e-mail domain must be a name with a dot, such as example.com");
  }
  return platform::Ok();
}

}  // namespace brivel::provider
