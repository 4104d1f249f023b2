#include "upstream/dns/tencentcloud/signature.hpp"

#include <chrono>

#include <fmt/format.h>

#include "platform/core/crypto.hpp"

namespace brivel::provider::tencentcloud {

namespace {

// The UTC calendar date of a Unix time, "2019-02-25".
std::string UtcDate(std::int64_t timestamp) {
  const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(
      std::chrono::sys_seconds{std::chrono::seconds{timestamp}});
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

}  // namespace

std::string Tc3CanonicalRequest(const Tc3Request& request) {
  const signing::CanonicalHeaders headers =
      signing::Canonicalize(request.headers, signing::HeaderValues::kLowerCase);
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, request.path,
                     request.canonical_query, headers.Terminated(), headers.signed_names,
                     signing::Sha256Hex(request.payload));
}

std::string Tc3Authorization(std::string_view secret_id, std::string_view secret_key,
                             const Tc3Request& request) {
  const std::string date = UtcDate(request.timestamp);
  const std::string scope = fmt::format("{}/{}/tc3_request", date, request.service);
  const std::string string_to_sign =
      fmt::format("TC3-HMAC-SHA256\n{}\n{}\n{}", request.timestamp, scope,
                  signing::Sha256Hex(Tc3CanonicalRequest(request)));

  std::string key = "TC3";
  key += secret_key;
  std::string secret_date = signing::HmacSha256Raw(key, date);
  std::string secret_service = signing::HmacSha256Raw(secret_date, request.service);
  std::string secret_signing = signing::HmacSha256Raw(secret_service, "tc3_request");
  const std::string signature = signing::HmacSha256Hex(secret_signing, string_to_sign);
  platform::SecureZero(key);
  platform::SecureZero(secret_date);
  platform::SecureZero(secret_service);
  platform::SecureZero(secret_signing);

  const signing::CanonicalHeaders headers =
      signing::Canonicalize(request.headers, signing::HeaderValues::kLowerCase);
  return fmt::format("TC3-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", secret_id,
                     scope, headers.signed_names, signature);
}

}  // namespace brivel::provider::tencentcloud
