// The node publication manager: stores the rules that publish an inventory
// node's addresses in a zone, checks them against the node and the zone, and
// contributes their desired records to reconciliation. Publications never
// hold records: one that wants nothing lets its records go through Safe
// Delete.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/nodepublication/nodepublication.hpp"
#include "platform/core/context.hpp"
#include "platform/core/env.hpp"
#include "platform/core/error.hpp"
#include "service/reconcile/preview.hpp"
#include "store/repository/node_publication_store.hpp"
#include "store/repository/node_store.hpp"
#include "store/repository/zone_store.hpp"

namespace brivel::nodepublication::service {

struct View {
  std::string id{};
  std::string node_id{};
  std::string zone_id{};
  std::string mode{};
  std::string record_name{};
  std::string record_type{};
  std::int64_t ttl = 0;
  bool enabled = false;  // enabled and not retired
  std::optional<platform::Time> retired_at{};
  bool managed = false;
  bool safe_delete = false;
  std::optional<platform::Time> stale_at{};
  std::optional<platform::Time> pending_delete_at{};
  std::optional<platform::Time> delete_eligible_at{};
  std::optional<platform::Time> created_at{};
  std::optional<platform::Time> updated_at{};

  bool operator==(const View&) const = default;
};

struct CreateRequest {
  std::string node_id{};
  std::string zone_id{};
  std::string mode{};
  std::string record_name{};
  std::string record_type{};
  std::int64_t ttl = 0;
  bool enabled = false;
};

// What Update may change; an absent member stays as it is.
struct UpdateRequest {
  std::optional<std::string> mode{};
  std::optional<std::string> record_name{};
  std::optional<std::string> record_type{};
  std::optional<std::int64_t> ttl{};
  std::optional<bool> enabled{};
};

class Manager final : public reconcile::DesiredContributor {
 public:
  // Fails, without a kind, when any of the stores is missing. IDs and times
  // come from `env`.
  static platform::Result<std::shared_ptr<Manager>> New(
      std::shared_ptr<repository::NodeStore> nodes,
      std::shared_ptr<repository::NodePublicationStore> publications,
      std::shared_ptr<repository::ZoneStore> zones, const platform::Env& env,
      std::chrono::nanoseconds grace);

  platform::Result<View> Create(const platform::Context& ctx, const CreateRequest& request) const;
  platform::Result<View> Get(const platform::Context& ctx, std::string_view id) const;
  platform::Result<std::vector<View>> List(const platform::Context& ctx) const;
  platform::Result<View> Update(const platform::Context& ctx, std::string_view id,
                                const UpdateRequest& request) const;
  // Brings a publication back enabled; a "disabled" mode becomes automatic.
  platform::Result<View> Restore(const platform::Context& ctx, std::string_view id) const;
  platform::Status Retire(const platform::Context& ctx, std::string_view id) const;
  // Only a retired publication that owns no managed records is deleted.
  platform::Status Delete(const platform::Context& ctx, std::string_view id) const;

  // The records of every active publication of an active node.
  platform::Result<dnsrecord::Contributions> BuildDesiredRecords(
      const platform::Context& ctx) override;

 private:
  Manager(std::shared_ptr<repository::NodeStore> nodes,
          std::shared_ptr<repository::NodePublicationStore> publications,
          std::shared_ptr<repository::ZoneStore> zones, const platform::Env& env,
          std::chrono::nanoseconds grace)
      : nodes_(std::move(nodes)),
        publications_(std::move(publications)),
        zones_(std::move(zones)),
        env_(env),
        grace_(grace) {}

  platform::Result<NodePublication> Prepare(const platform::Context& ctx,
                                            NodePublication publication) const;
  platform::Result<View> ViewOf(const platform::Context& ctx,
                                const NodePublication& publication) const;

  std::shared_ptr<repository::NodeStore> nodes_;
  std::shared_ptr<repository::NodePublicationStore> publications_;
  std::shared_ptr<repository::ZoneStore> zones_;
  const platform::Env env_;
  std::chrono::nanoseconds grace_;
};

}  // namespace brivel::nodepublication::service
