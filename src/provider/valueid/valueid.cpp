#include "provider/valueid/valueid.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "apperror/apperror.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"

namespace brivel::provider::valueid {

namespace {

bool HasSpaceOrControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace

std::string NormalizeHost(std::string_view host) {
  if (host.empty()) return "@";
  return platform::ToLowerAscii(host);
}

std::string Make(std::string_view type, std::string_view host, std::string_view value) {
  return fmt::format("{}/{}/{}", type, NormalizeHost(host), value);
}

platform::Result<ValueID> Parse(std::string_view id, std::string_view service) {
  const auto malformed = [&] {
    return platform::Fail(apperror::New(
        apperror::kValidation,
        fmt::format("{} DNS record ID {} is malformed", service, platform::Quote(id))));
  };
  const std::size_t first = id.find('/');
  if (first == std::string_view::npos) return malformed();
  const std::size_t second = id.find('/', first + 1);
  if (second == std::string_view::npos) return malformed();
  const std::string_view type = id.substr(0, first);
  const std::string_view host = id.substr(first + 1, second - first - 1);
  const std::string_view value = id.substr(second + 1);
  if (type.empty() || host.empty() || value.empty() || HasSpaceOrControl(type) ||
      HasSpaceOrControl(host) || platform::TrimSpace(value) != value) {
    return malformed();
  }
  return ValueID{std::string(type), platform::ToLowerAscii(host), std::string(value)};
}

}  // namespace brivel::provider::valueid
