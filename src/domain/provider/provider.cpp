#include "domain/provider/provider.hpp"

#include <fmt/format.h>

#include "apperror/apperror.hpp"

namespace brivel::provider {

platform::Result<std::int64_t> Provider::EffectiveTTL(std::int64_t ttl) const { return ttl; }

std::string MarkerComment(std::string_view marker) {
  if (marker.empty()) return {};
  std::string comment(kMarkerPrefix);
  comment += marker;
  return comment;
}

std::string MarkerFromComment(std::string_view comment) {
  if (!comment.starts_with(kMarkerPrefix)) return {};
  return std::string(comment.substr(kMarkerPrefix.size()));
}

const platform::Error& ConnectionTestRequiresZone() {
  static const platform::Error sentinel =
      platform::Error::Sentinel("connection test requires a DNS zone");
  return sentinel;
}

platform::Error ConnectionTestRequiresZoneError(std::string_view service) {
  const platform::Error& sentinel = ConnectionTestRequiresZone();
  return apperror::New(
      apperror::kValidation,
      platform::Error::WithCause(fmt::format("{} {}", service, sentinel.Message()), sentinel));
}

}  // namespace brivel::provider
