// Gathering what reconciliation compares, and planning every zone: the
// desired state of the whole system from its owner families, the plans of
// all reconcilable zones (the starting point of every run, recovery and
// preview), the digest that identifies a set of plans, and the filter that
// keeps one owner's actions.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/dnsrecord/dnsrecord.hpp"
#include "domain/plan/plan.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "store/repository/zone_store.hpp"

namespace brivel::reconcile {

// One owner family (DDNS records, node publications): what it wants.
class DesiredContributor {
 public:
  virtual ~DesiredContributor() = default;
  virtual platform::Result<dnsrecord::Contributions> BuildDesiredRecords(
      const platform::Context& ctx) = 0;
};

// The desired state of the whole system.
class DesiredStateLoader {
 public:
  virtual ~DesiredStateLoader() = default;
  virtual platform::Result<dnsrecord::DesiredState> BuildDesiredState(
      const platform::Context& ctx) = 0;
};

// The actual state of one zone: its provider's records joined with the
// zone's managed records.
class ActualStateLoader {
 public:
  virtual ~ActualStateLoader() = default;
  virtual platform::Result<dnsrecord::ActualState> LoadZone(const platform::Context& ctx,
                                                            std::string_view zone_id) = 0;
};

// The plan of one zone.
struct ZonePreview {
  std::string zone_id{};    // JSON "zone_id"
  std::string zone_name{};  // JSON "zone_name"
  Plan plan{};              // JSON "plan"
  // Internal: when the plan is blocked, every owner with a desired record, a
  // hold or a managed record in the zone, sorted; the block may have
  // discarded their actions.
  std::vector<dnsrecord::OwnerRef> blocked_owners{};

  bool operator==(const ZonePreview&) const = default;
};

// The plans of every reconcilable zone.
class PreviewLoader {
 public:
  virtual ~PreviewLoader() = default;
  virtual platform::Result<std::vector<ZonePreview>> Preview(const platform::Context& ctx) = 0;
};

// Merges the contributions of the owner families, in their order.
class DesiredStateService final : public DesiredStateLoader {
 public:
  // Fails, without a kind, when any contributor is missing.
  static platform::Result<std::shared_ptr<DesiredStateService>> New(
      std::vector<std::shared_ptr<DesiredContributor>> contributors);

  // Asks every contributor in order; the first error is returned unchanged
  // and nothing is aggregated. Then Aggregate of the record model.
  platform::Result<dnsrecord::DesiredState> BuildDesiredState(
      const platform::Context& ctx) override;

 private:
  explicit DesiredStateService(std::vector<std::shared_ptr<DesiredContributor>> contributors)
      : contributors_(std::move(contributors)) {}

  const std::vector<std::shared_ptr<DesiredContributor>> contributors_;
};

// Plans every reconcilable zone afresh; nothing is cached.
class PreviewService final : public PreviewLoader {
 public:
  // Fails, without a kind, when any collaborator is missing.
  static platform::Result<std::shared_ptr<PreviewService>> New(
      std::shared_ptr<ActualStateLoader> actual, std::shared_ptr<DesiredStateLoader> desired,
      std::shared_ptr<repository::ZoneLister> zones);

  // One plan per reconcilable zone, ordered by zone name, then ID; an empty
  // list when there is none. All zones or nothing: the first failure
  // abandons the preview. A failure to load or diff one zone is wrapped in a
  // text that says which step failed and quotes the zone ID; desired-state
  // and zone-list errors are returned unchanged.
  platform::Result<std::vector<ZonePreview>> Preview(const platform::Context& ctx) override;

 private:
  PreviewService(std::shared_ptr<ActualStateLoader> actual,
                 std::shared_ptr<DesiredStateLoader> desired,
                 std::shared_ptr<repository::ZoneLister> zones)
      : actual_(std::move(actual)), desired_(std::move(desired)), zones_(std::move(zones)) {}

  const std::shared_ptr<ActualStateLoader> actual_;
  const std::shared_ptr<DesiredStateLoader> desired_;
  const std::shared_ptr<repository::ZoneLister> zones_;
};

// 64 lower-case hex digits: the SHA-256 of a canonical compact JSON text of
// the plans. Besides every member the plans show, it covers what decides
// what an apply does without being shown: each action's desired TTL, the
// provider record it concerns (ID, name, type, value, TTL) and whether a
// delete is authorised. Equal plans always give equal digests; a plan that
// would apply differently gives another.
[[nodiscard]] std::string PreviewDigest(const std::vector<ZonePreview>& zones);

// The actions that concern `owner` (as the action's owner, its desired or
// provider record's owner, or one of a conflict's owners), zone by zone in
// order; zones without such an action are dropped. A kept zone is blocked
// exactly when a kept action is a conflict. A blocked zone in which the owner
// has records, but whose block left none of its actions, is kept whole: the
// owner cannot be reconciled there either.
[[nodiscard]] std::vector<ZonePreview> PreviewForOwner(const std::vector<ZonePreview>& zones,
                                                       const dnsrecord::OwnerRef& owner);

}  // namespace brivel::reconcile
