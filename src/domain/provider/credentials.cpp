#include "domain/provider/credentials.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/core/crypto.hpp"
#include "platform/core/strings.hpp"
#include "platform/encoding/json.hpp"

namespace brivel::provider {

namespace {

constexpr std::string_view kUnsupportedVersion = "unsupported provider credential version";
constexpr std::string_view kEmptySecret = "provider credential secret is empty";
constexpr std::string_view kInvalidLegacyConfig = "invalid legacy DNS provider config";

// Reads the versioned shape {"version": int, "access_id": text, "secret":
// text} event by event, so that every string the parser produced is wiped as
// soon as it has been copied out (a DOM would keep unwiped copies). Members
// are matched exactly; others are skipped whatever they hold. A member of the
// wrong type, a top level that is not an object, or malformed JSON stops the
// parse, and the blob counts as legacy.
class VersionedBlobReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override {
    if (depth_ == 1 && field_ == Field::kVersion) has_version_ = false;
    return depth_ != 0;
  }
  bool boolean(bool /*value*/) override { return !WantsScalar(); }
  bool number_integer(number_integer_t value) override { return SetVersion(value); }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return !WantsScalar();
    }
    return SetVersion(static_cast<std::int64_t>(value));
  }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override {
    return !WantsScalar();
  }
  bool string(string_t& value) override {
    bool ok = depth_ != 0;
    if (depth_ == 1) {
      if (field_ == Field::kVersion) {
        ok = false;
      } else if (field_ == Field::kAccessId) {
        Store(access_id_, value);
      } else if (field_ == Field::kSecret) {
        Store(secret_, value);
      }
    }
    WipeString(value);
    return ok;
  }
  bool binary(binary_t& /*value*/) override { return false; }
  bool start_object(std::size_t /*elements*/) override {
    if (WantsScalar()) return false;
    ++depth_;
    field_ = Field::kOther;
    return true;
  }
  bool key(string_t& value) override {
    if (depth_ == 1) {
      if (value == "version") {
        field_ = Field::kVersion;
      } else if (value == "access_id") {
        field_ = Field::kAccessId;
      } else if (value == "secret") {
        field_ = Field::kSecret;
      } else {
        field_ = Field::kOther;
      }
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t /*elements*/) override {
    if (depth_ == 0 || WantsScalar()) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*ex*/) override {
    return false;
  }

  [[nodiscard]] bool has_version() const { return has_version_; }
  [[nodiscard]] std::int64_t version() const { return version_; }
  std::string& access_id() { return access_id_; }
  std::string& secret() { return secret_; }

  ~VersionedBlobReader() override {
    WipeString(access_id_);
    WipeString(secret_);
  }

 private:
  enum class Field { kOther, kVersion, kAccessId, kSecret };

  // True while the value being read belongs to one of the three members.
  [[nodiscard]] bool WantsScalar() const { return depth_ == 1 && field_ != Field::kOther; }

  bool SetVersion(std::int64_t value) {
    if (depth_ != 1) return depth_ != 0;
    if (field_ == Field::kVersion) {
      version_ = value;
      has_version_ = true;
      return true;
    }
    return field_ == Field::kOther;
  }

  static void Store(std::string& target, const std::string& value) {
    WipeString(target);  // a repeated member: the earlier text must not linger
    target.assign(value);
  }

  int depth_ = 0;
  Field field_ = Field::kOther;
  bool has_version_ = false;
  std::int64_t version_ = 0;
  std::string access_id_;
  std::string secret_;
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Appends `text` as a JSON string literal: quotes, backslashes and control
// characters escaped, <, > and & as \u003c, \u003e, \u0026, U+2028 and
// U+2029 escaped, and invalid UTF-8 replaced by \ufffd.
void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const auto [code, size] = platform::DecodeUtf8(text);
    if (size == 0) {
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    switch (code) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (code < 0x20 || code == '<' || code == '>' || code == '&' || code == 0x2028 ||
            code == 0x2029) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(code));
        } else {
          out.append(text.substr(0, size));
        }
    }
    text.remove_prefix(size);
  }
  out += '"';
}

}  // namespace

void WipeString(std::string& text) {
  // Growing to the capacity never reallocates and makes every byte of the
  // buffer part of the string, so all of it can be overwritten.
  text.resize(text.capacity());
  platform::SecureZero(text);
  text.clear();
}

Credentials::Credentials(std::string access_id_in, std::string secret_in, bool versioned_in)
    : access_id(std::move(access_id_in)), secret(std::move(secret_in)), versioned(versioned_in) {}

Credentials::~Credentials() {
  WipeString(access_id);
  WipeString(secret);
}

Credentials::Credentials(Credentials&& other) noexcept
    : access_id(std::move(other.access_id)),
      secret(std::move(other.secret)),
      versioned(other.versioned) {
  // A short string is copied, not handed over, and its bytes stay behind.
  WipeString(other.access_id);
  WipeString(other.secret);
}

Credentials& Credentials::operator=(Credentials&& other) noexcept {
  if (this != &other) {
    WipeString(access_id);
    WipeString(secret);
    access_id = std::move(other.access_id);
    secret = std::move(other.secret);
    versioned = other.versioned;
    WipeString(other.access_id);
    WipeString(other.secret);
  }
  return *this;
}

Credentials Credentials::Clone() const { return Credentials(access_id, secret, versioned); }

platform::Result<Credentials> DecodeCredentials(std::string_view blob) {
  // Only an object can hold a version; anything else (a plain token above
  // all) is legacy and never goes through the parser.
  std::size_t start = 0;
  while (start < blob.size() && IsJsonSpace(blob[start])) ++start;
  if (start == blob.size() || blob[start] != '{') return Credentials();

  VersionedBlobReader reader;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(blob, &reader);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed || !reader.has_version()) return Credentials();
  if (reader.version() != 1) return platform::Fail(std::string(kUnsupportedVersion));
  if (platform::TrimSpace(reader.secret()).empty()) {
    return platform::Fail(std::string(kEmptySecret));
  }
  Credentials out;
  out.access_id = std::move(reader.access_id());
  out.secret = std::move(reader.secret());
  out.versioned = true;
  return out;
}

platform::Result<std::string> LegacyAccessIDFromConfig(std::string_view config) {
  if (config.empty()) return std::string();
  const auto decoded = platform::DecodeJsonStrict(config, kMaxProviderConfigBytes);
  if (!decoded) return platform::Fail(std::string(kInvalidLegacyConfig));
  const nlohmann::json& value = *decoded;
  if (value.is_null()) return std::string();
  if (!value.is_object()) return platform::Fail(std::string(kInvalidLegacyConfig));
  const auto it = value.find("id");
  if (it == value.end() || it->is_null()) return std::string();
  if (!it->is_string()) return platform::Fail(std::string(kInvalidLegacyConfig));
  return it->get<std::string>();
}

platform::Result<Credentials> ResolveCredentials(std::string_view blob, std::string_view config) {
  auto decoded = DecodeCredentials(blob);
  if (!decoded || decoded->versioned) return decoded;
  auto access_id = LegacyAccessIDFromConfig(config);
  if (!access_id) return platform::Fail(access_id.error());
  return Credentials(std::move(*access_id), std::string(blob), false);
}

std::string EncodeCredentials(std::string_view access_id, std::string_view secret) {
  std::string out;
  // Room for the worst case (six bytes per input byte) up front: a buffer
  // that grew would leave an unwiped copy of the secret behind.
  out.reserve(64 + 6 * (access_id.size() + secret.size()));
  out += R"({"version":1,)";
  if (!access_id.empty()) {
    out += R"("access_id":)";
    AppendJsonString(out, access_id);
    out += ',';
  }
  out += R"("secret":)";
  AppendJsonString(out, secret);
  out += '}';
  return out;
}

}  // namespace brivel::provider
