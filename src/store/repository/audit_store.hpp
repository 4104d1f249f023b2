// The audit store: the only code that reads and writes audit_events. It
// validates and stores events, and lists them newest first with filters and
// paging.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "store/database/database.hpp"

namespace brivel::repository {

// One audit_events row. Empty texts are stored as NULL and NULL reads back
// as empty.
struct AuditEvent {
  std::string id{};
  std::optional<platform::Time> occurred_at{};
  std::string actor{};
  std::string action{};  // "provider.create", "dns.update", ...
  std::string resource{};
  std::string resource_id{};
  std::string result{};  // succeeded, partial, failed, blocked or skipped
  std::string detail{};
  std::string metadata{};
  std::string run_id{};
  std::string action_id{};

  bool operator==(const AuditEvent&) const = default;
};

// What List matches: empty texts and unset times match everything.
struct AuditFilter {
  std::string action{};                  // exact, case-sensitive
  std::string resource{};                // exact, case-sensitive
  std::string result{};                  // exact, case-sensitive
  std::optional<platform::Time> from{};  // occurred at or after
  std::optional<platform::Time> to{};    // occurred at or before
  std::int64_t limit = 0;                // 0 or less: 50
  std::int64_t offset = 0;               // below 0: 0
};

struct AuditPage {
  std::vector<AuditEvent> events{};  // newest first, then by ID descending
  std::int64_t total = 0;            // every matching event, not only this page
};

class AuditStore {
 public:
  // Fails, without a kind, when the database is missing.
  static platform::Result<std::shared_ptr<AuditStore>> New(std::shared_ptr<database::Database> db);

  // Stores a complete event; a plain error (nothing written) unless ID,
  // time, action and resource are set and the result is one of the five.
  platform::Status Record(const platform::Context& ctx, const AuditEvent& event) const;

  // One page of the matching events and how many match in all.
  platform::Result<AuditPage> List(const platform::Context& ctx, const AuditFilter& filter) const;

 private:
  explicit AuditStore(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}

  std::shared_ptr<database::Database> db_;
};

}  // namespace brivel::repository
