#include "upstream/kit/valueid/valueid.hpp"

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

bool IsAddressType(std::string_view type) { return type == "A" || type == "AAAA"; }

platform::Result<Mutation> Prepare(
    std::string_view zone, const Record& record, MutationOp op, std::string_view service,
    const MutationRules& rules,
    const std::function<platform::Result<std::int64_t>(std::int64_t)>& effective_ttl) {
  if (auto valid = ValidateMutationRecord(record, op, rules); !valid) {
    return platform::Fail(valid.error());
  }
  Mutation out;
  if (op == MutationOp::kUpdate) {
    auto old = Parse(platform::TrimSpace(record.id), service);
    if (!old) return platform::Fail(old.error());
    if (!IsAddressType(old->type)) {
      return platform::Fail(apperror::New(apperror::kValidation, rules.unsupported_type));
    }
    out.old = std::move(*old);
  }
  auto ttl = effective_ttl(record.ttl);
  if (!ttl) return platform::Fail(ttl.error());
  auto name = RequireZone(zone, service);
  if (!name) return platform::Fail(name.error());
  out.zone = std::move(*name);
  out.host = SplitRecordName(record.name, out.zone);
  out.value = std::string(platform::TrimSpace(record.value));
  out.ttl = *ttl;
  return out;
}

Record Written(const Record& record, const Mutation& written, MutationOp op) {
  Record out = record;
  out.id = Make(record.type, written.host, written.value);
  out.value = written.value;
  out.ttl = written.ttl;
  if (op == MutationOp::kUpdate) out.marker.clear();
  return out;
}

}  // namespace brivel::provider::valueid
