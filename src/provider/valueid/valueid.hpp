// Record IDs for services that have none: a record there is identified by its
// type, its name relative to the zone and its value, so the ID is built from
// exactly those, "<type>/<host>/<value>" (for example "A/home/203.0.113.5",
// "AAAA/@/2001:db8::1"). The host is lower case and "@" stands for the apex.
// Because the value is part of the ID, a record whose value changes gets a
// new ID, which the adapter returns from its update.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.hpp"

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
// otherwise kind validation, "<service> DNS record ID <quoted id> is malformed".
platform::Result<ValueID> Parse(std::string_view id, std::string_view service);

}  // namespace brivel::provider::valueid
