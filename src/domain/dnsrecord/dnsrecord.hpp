// The vocabulary of reconciliation: who owns a DNS record, which records the
// owners want (desired), what a provider holds (actual) and which provider
// records this system created and owns (managed). Pure functions only; nothing
// here reads storage or a clock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/provider/record.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/error.hpp"

namespace brivel::dnsrecord {

// The kind of a record owner. Its texts ("node_publication", "ddns_record")
// are what storage and the API carry. kNone is the owner of something no owner
// holds (a conflict, an unmanaged provider record); its text is empty and no
// stored or requested owner has it. The enumerators are declared in the order
// of their texts, so comparing kinds orders owners as their texts would.
enum class OwnerKind {
  kNone,
  // A DDNS record: its record carries a source's public address.
  kDDNSRecord,
  // A node publication: its records carry a node's addresses.
  kNodePublication,
};

[[nodiscard]] std::string_view ToString(OwnerKind kind);
// The kind a text names; "unsupported DNS owner kind <quoted text>" for any
// other text, the empty one included.
[[nodiscard]] platform::Result<OwnerKind> ParseOwnerKind(std::string_view text);

// The only conflict code Aggregate produces.
inline constexpr std::string_view kConflictCodeDuplicateDNSName = "duplicate_dns_name";

struct OwnerRef {
  OwnerKind kind = OwnerKind::kNone;  // JSON "kind"
  std::string id;                     // JSON "id"

  // Plain errors: the ID is empty, or the kind is none (no owner holds it).
  [[nodiscard]] platform::Status Validate() const;

  bool operator==(const OwnerRef&) const = default;
};

// An owner holds at most one record per record type; the slot ties its desired
// record, hold, managed record and mutations together.
struct OwnerSlot {
  OwnerRef owner;
  std::string type;

  bool operator==(const OwnerSlot&) const = default;
};

// A record that an owner wants to exist.
struct DesiredRecord {
  OwnerRef owner;
  std::string provider_id;
  std::string zone_id;
  std::string name;  // full name, lower case, no trailing dot
  std::string type;  // "A" or "AAAA" in practice
  std::string value;
  std::int64_t ttl = 0;  // seconds; 0 or more

  bool operator==(const DesiredRecord&) const = default;
};

// An owner slot whose existing record must be left unchanged in this run,
// because the owner cannot currently say what it should be.
struct Hold {
  OwnerRef owner;
  std::string zone_id;
  std::string type;
  std::string name;
  std::string reason;  // shown in plans

  bool operator==(const Hold&) const = default;
};

// Several owners want the same name and type in the same zone.
struct Conflict {
  std::string code;              // JSON "code"; always "duplicate_dns_name"
  std::string provider_id;       // JSON "provider_id"
  std::string zone_id;           // JSON "zone_id"
  std::string name;              // JSON "name"
  std::string type;              // JSON "type"
  std::vector<OwnerRef> owners;  // JSON "owners"; distinct, sorted by owner order

  bool operator==(const Conflict&) const = default;
};

// What one owner family produces.
struct Contributions {
  std::vector<DesiredRecord> records;
  std::vector<Hold> holds;
};

// Records of conflicting names are removed from `records`; they appear only in
// `conflicts`.
struct DesiredState {
  std::vector<DesiredRecord> records;
  std::vector<Hold> holds;
  std::vector<Conflict> conflicts;

  bool operator==(const DesiredState&) const = default;
};

// A provider record of a zone, annotated with what this system knows of it.
struct ActualRecord {
  provider::Record record;  // as the provider reported it
  bool managed = false;     // a managed record claims this provider record
  std::string managed_record_id;
  OwnerRef owner;
  std::optional<platform::Time> stale_at;
  std::optional<platform::Time> pending_delete_at;
  std::string source_id;
  std::optional<platform::Time> owner_missing_since;
  bool requires_source_verification = false;

  bool operator==(const ActualRecord&) const = default;
};

// A provider record that this system created (or adopted) and owns; one row
// of the managed-record table. The fields marked derived are computed by the
// store from the owner's row, not stored.
struct ManagedRecord {
  std::string id;
  OwnerRef owner;
  std::string zone_id;
  std::string provider_record_id;
  std::string name;
  std::string type;
  std::string value;
  std::optional<platform::Time> last_applied_at;
  std::optional<platform::Time> last_seen_at;
  std::optional<platform::Time> stale_at;
  std::optional<platform::Time> pending_delete_at;
  std::optional<platform::Time> deletion_requested_at;  // derived
  std::string source_id;                                // derived
  std::optional<platform::Time> owner_missing_since;    // derived
  bool requires_source_verification = false;            // derived

  // The owner's Validate, then a plain error when any required field is empty.
  [[nodiscard]] platform::Status Validate() const;

  bool operator==(const ManagedRecord&) const = default;
};

// A provider's TTL rule: the TTL the service stores when asked for `ttl`, or
// an error (kind validation) when it cannot store it.
using TtlRule = std::function<platform::Result<std::int64_t>(std::int64_t ttl)>;

// Whether a provider record listed with `listed` TTL holds what a desired
// record asks with `desired`: 0 leaves the TTL to the provider and always
// matches; otherwise the TTL the rule maps `desired` to must equal `listed`
// (without a rule, `desired` itself), so a service minimum or rounding never
// looks like a difference. A TTL the rule refuses never matches.
[[nodiscard]] bool TtlMatches(std::int64_t desired, std::int64_t listed, const TtlRule& rule);

struct ActualState {
  std::string zone_id;
  std::vector<ActualRecord> records;           // one per provider record
  std::vector<ManagedRecord> missing_managed;  // provider record no longer listed
  // The TTL rule of the zone's provider; empty: every TTL is stored as asked.
  // Not part of the comparison.
  TtlRule effective_ttl = {};

  bool operator==(const ActualState& other) const {
    return zone_id == other.zone_id && records == other.records &&
           missing_managed == other.missing_managed;
  }
};

// Owner order: by kind, then by ID, in ascending byte order.
[[nodiscard]] bool OwnerLess(const OwnerRef& a, const OwnerRef& b);

// Merges the contributions of all owners into one desired state, turns names
// wanted by more than one owner into conflicts and sorts everything.
[[nodiscard]] platform::Result<DesiredState> Aggregate(
    const std::vector<Contributions>& contributions);

// Joins one zone's provider records with that zone's managed records.
[[nodiscard]] platform::Result<ActualState> BuildActualState(
    std::string_view zone_id, const std::vector<provider::Record>& provider_records,
    const std::vector<ManagedRecord>& managed_records);
// The same, taking the records over instead of copying them (a large zone is
// then never held twice).
[[nodiscard]] platform::Result<ActualState> BuildActualState(
    std::string_view zone_id, std::vector<provider::Record>&& provider_records,
    std::vector<ManagedRecord>&& managed_records);

}  // namespace brivel::dnsrecord
