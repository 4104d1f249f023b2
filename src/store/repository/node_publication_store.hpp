// The node publication store: the only code that reads and writes
// node_publications, the owners that publish a node's address in one zone.
// Retiring is a soft delete; the row stays until its managed records are
// gone and the service deletes it.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "domain/nodepublication/nodepublication.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "store/database/database.hpp"
#include "store/repository/owner_state.hpp"

namespace brivel::repository {

class NodePublicationStore {
 public:
  // Fails, without a kind, when the database is missing. Times come from
  // `clock`.
  static platform::Result<std::shared_ptr<NodePublicationStore>> New(
      std::shared_ptr<database::Database> db, const platform::Clock& clock);

  // Inserts a publication that passes its own validation (kind validation
  // otherwise); the creation time defaults to now and the update time to the
  // creation time. A failing statement (unknown node or zone, repeated ID) is
  // kind conflict and carries the database error.
  platform::Status Create(const platform::Context& ctx,
                          const nodepublication::NodePublication& publication) const;

  // One publication; kind not_found when there is none.
  platform::Result<nodepublication::NodePublication> Get(const platform::Context& ctx,
                                                         std::string_view id) const;

  // Every publication, ordered by node ID, zone ID, then ID.
  platform::Result<std::vector<nodepublication::NodePublication>> List(
      const platform::Context& ctx) const;

  // Changes mode, name, type, TTL and enabled flag of an active publication
  // whose node and zone match; says why when nothing changed.
  platform::Status Update(const platform::Context& ctx,
                          const nodepublication::NodePublication& publication) const;

  // Disables and retires an active publication; an already retired one is
  // left as it is.
  platform::Status Retire(const platform::Context& ctx, std::string_view id) const;
  // Enables a retired publication with `mode` and clears its retirement; an
  // active one is left as it is.
  platform::Status Restore(const platform::Context& ctx, std::string_view id,
                           std::string_view mode) const;
  // Removes the row.
  platform::Status Delete(const platform::Context& ctx, std::string_view id) const;

  // The managed records the publication still owns.
  platform::Result<repository::ManagedState> ManagedState(const platform::Context& ctx,
                                                          std::string_view id) const;

 private:
  NodePublicationStore(std::shared_ptr<database::Database> db, const platform::Clock& clock)
      : db_(std::move(db)), clock_(&clock) {}

  std::shared_ptr<database::Database> db_;
  const platform::Clock* clock_;
};

}  // namespace brivel::repository
