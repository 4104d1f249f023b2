// The one record shape every DNS provider adapter speaks.
#pragma once

#include <cstdint>
#include <string>

namespace brivel::provider {

struct Record {
  std::string id;        // the service's identifier as text; empty where the service has none
  std::string name;      // fully qualified, no trailing dot; the apex is the zone name
  std::string type;      // "A" or "AAAA" for every mutation; listing may return others
  std::string value;     // record data; for A and AAAA the address text
  std::int64_t ttl = 0;  // seconds; 0 in a mutation means the adapter's default
  std::string marker;    // the mutation marker; empty when the record carries none

  bool operator==(const Record&) const = default;
};

}  // namespace brivel::provider
