// The zone plan: what reconciliation would do in one zone, computed from the
// zone's desired and actual state without storage, provider calls or clock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/dnsrecord/dnsrecord.hpp"
#include "platform/core/error.hpp"

namespace brivel::reconcile {

// What an action does. Its texts ("create", "update", "delete", "noop",
// "conflict") are what the reconcile-action table and the API carry.
enum class ActionKind { kCreate, kUpdate, kDelete, kNoop, kConflict };

[[nodiscard]] std::string_view ToString(ActionKind kind);
// The kind a text names; nothing for any other text.
[[nodiscard]] std::optional<ActionKind> ParseActionKind(std::string_view text);

// Reasons the planner gives, in words.
inline constexpr std::string_view kReasonAlreadyMatches =
    "desired record already matches managed provider record";
inline constexpr std::string_view kReasonDiffers =
    "managed provider record differs from desired state";
inline constexpr std::string_view kReasonRecreate =
    "owned provider record is absent and will be recreated";
inline constexpr std::string_view kReasonAbsent = "provider record is absent";
inline constexpr std::string_view kReasonOtherOwner =
    "another owner uses the desired name and type";
inline constexpr std::string_view kReasonUnmanaged =
    "unmanaged provider record uses the desired name and type";
inline constexpr std::string_view kReasonRetained =
    "managed record is retained until it becomes deletion eligible";
inline constexpr std::string_view kReasonDuplicateOwnershipRetired =
    "duplicate local ownership for an absent provider record will be retired";
inline constexpr std::string_view kReasonOwnershipRetired =
    "owned provider record is absent and local ownership will be retired";
inline constexpr std::string_view kReasonNamingConflict =
    "desired DNS state contains a naming conflict";

struct Action {
  ActionKind kind = ActionKind::kNoop;              // JSON "action"
  std::string name;                                 // JSON "record"
  std::string type;                                 // JSON "type"
  std::string value;                                // JSON "value", left out when empty
  dnsrecord::OwnerRef owner;                        // JSON "owner", always written
  std::vector<dnsrecord::OwnerRef> owners;          // JSON "owners", left out when empty
  std::optional<dnsrecord::DesiredRecord> desired;  // internal: the record served
  std::optional<dnsrecord::ActualRecord> actual;    // internal: the provider record concerned
  std::optional<dnsrecord::ManagedRecord> missing;  // internal: managed record whose record is gone
  std::string reason;                               // JSON "reason"
  bool held = false;                                // internal: stands for a hold
  bool delete_eligible = false;                     // internal: delete authorised by Safe Delete

  bool operator==(const Action&) const = default;
};

struct Plan {
  std::vector<Action> actions;  // JSON "actions", always a list
  bool blocked = false;         // JSON "blocked"

  bool operator==(const Plan&) const = default;
};

// Compares one zone's desired state (already restricted to that zone) with
// the zone's actual state; desired TTLs are compared as the actual state's
// TTL rule maps them. Errors come back bare; callers add the zone.
[[nodiscard]] platform::Result<Plan> Diff(const dnsrecord::DesiredState& desired,
                                          const dnsrecord::ActualState& actual);

// The order of actions in every plan: by name, type, kind, owner kind and
// owner ID, ascending by bytes. Remaining ties are broken by value and then by
// the provider record ID and managed record ID the action concerns; actions
// still equal keep their relative order.
[[nodiscard]] bool ActionLess(const Action& a, const Action& b);
void SortActions(std::vector<Action>& actions);

}  // namespace brivel::reconcile
