// Record IDs for services that have none: a record there is identified by its
// type, its name relative to the zone and its value, so the ID is built from
// exactly those, "<type>/<host>/<value>" (for example "A/home/203.0.113.5",
// "AAAA/@/2001:db8::1"). The host is lower case and "@" stands for the apex.
// Because the value is part of the ID, a record whose value changes gets a
// new ID, which the adapter returns from its update.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "domain/provider/record.hpp"
#include "platform/core/error.hpp"
#include "upstream/kit/adapter.hpp"

namespace brivel::provider::valueid {

struct ValueID {
  std::string type;
  std::string host;  // lower case; "@" for the apex
  std::string value;

  bool operator==(const ValueID&) const = default;
};

// The host as IDs write it: lower case, "@" for an empty host.
std::string NormalizeHost(std::string_view host);

// "<type>/<host>/<value>", the host normalised.
std::string Make(std::string_view type, std::string_view host, std::string_view value);

// The parts of an ID made by Make. Type and host must be non-empty and free
// of white space and the value non-empty (it may hold "/", the host may not);
// otherwise kind validation, naming `service` and quoting `id`.
platform::Result<ValueID> Parse(std::string_view id, std::string_view service);

// True for the types these adapters change: exactly "A" or "AAAA".
bool IsAddressType(std::string_view type);

// What a create or an update writes at a service with value IDs.
struct Mutation {
  std::string zone;   // normalised
  std::string host;   // relative to the zone, "@" for the apex
  std::string value;  // trimmed
  std::int64_t ttl = 0;
  ValueID old = {};  // update: the record being replaced, from its ID
};

// The checks of a create or an update, in this order, nothing sent:
// ValidateMutationRecord with `rules`; for an update the ID parsed (Parse)
// and its type A or AAAA (else kind validation `rules.unsupported_type`);
// `effective_ttl` of the record's TTL; the zone (RequireZone).
platform::Result<Mutation> Prepare(
    std::string_view zone, const Record& record, MutationOp op, std::string_view service,
    const MutationRules& rules,
    const std::function<platform::Result<std::int64_t>(std::int64_t)>& effective_ttl);

// `record` as the service holds it once `written`: the ID made from type,
// host and value, the trimmed value and the TTL written; an update's marker
// is cleared (such services keep none).
Record Written(const Record& record, const Mutation& written, MutationOp op);

}  // namespace brivel::provider::valueid
