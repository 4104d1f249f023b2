// The DDNS record manager: stores the records that publish a WAN-address
// source's public address under one name in one zone, shows them with their
// source's state, adopts an existing provider record into management, and
// contributes their desired records to reconciliation. When it cannot say
// what a record should be (disabled, no address yet) it holds the existing
// provider record instead of letting it go.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/env.hpp"
#include "platform/core/error.hpp"
#include "service/factory/factory.hpp"
#include "service/reconcile/preview.hpp"
#include "store/repository/ddns_record_store.hpp"
#include "store/repository/managed_record_store.hpp"
#include "store/repository/public_address_store.hpp"
#include "store/repository/source_store.hpp"
#include "store/repository/zone_store.hpp"

namespace brivel::ddns::service {

struct View {
  std::string id{};
  std::string source_id{};
  std::string source_name{};
  std::string zone_id{};
  std::string zone_name{};
  std::string provider_id{};
  std::string record_name{};
  std::string record_type{};
  std::int64_t ttl = 0;
  bool enabled = false;  // enabled and not retired
  std::optional<platform::Time> retired_at{};
  std::string current_ipv4{};
  std::string current_ipv6{};
  std::string current_ip{};  // the address of the record's family
  std::optional<platform::Time> last_sync_at{};
  std::string last_sync_status{};
  std::string last_error{};
  std::optional<platform::Time> last_read_at{};
  std::string read_status{};
  std::string read_error{};
  bool managed = false;
  bool safe_delete = false;
  std::optional<platform::Time> stale_at{};
  std::optional<platform::Time> pending_delete_at{};
  std::optional<platform::Time> delete_eligible_at{};
  std::string status{};  // "retired", "safe_delete", "enabled" or "disabled"
  std::optional<platform::Time> created_at{};
  std::optional<platform::Time> updated_at{};

  bool operator==(const View&) const = default;
};

struct CreateRequest {
  std::string source_id{};
  std::string zone_id{};
  std::string record_name{};
  std::string record_type{};
  std::int64_t ttl = 0;
  bool enabled = false;
};

// What Update may change; an absent member stays as it is.
struct UpdateRequest {
  std::optional<std::string> record_name{};
  std::optional<std::string> record_type{};
  std::optional<std::int64_t> ttl{};
  std::optional<bool> enabled{};
};

struct Deps {
  std::shared_ptr<repository::DDNSRecordStore> records;
  std::shared_ptr<repository::PublicAddressSnapshotStore> snapshots;
  std::shared_ptr<repository::SourceStore> sources;
  std::shared_ptr<repository::ZoneStore> zones;
  const platform::Env* env = nullptr;  // IDs and times; required
  // Needed only by Adopt.
  std::shared_ptr<provider::factory::ProviderFactory> providers = nullptr;
  std::shared_ptr<repository::ManagedRecordStore> managed = nullptr;
  std::chrono::nanoseconds grace{0};
};

class Manager final : public reconcile::DesiredContributor {
 public:
  // Fails, without a kind, when any of the four stores or the Env is
  // missing.
  static platform::Result<std::shared_ptr<Manager>> New(Deps deps);

  platform::Result<View> Create(const platform::Context& ctx, const CreateRequest& request) const;
  platform::Result<View> Get(const platform::Context& ctx, std::string_view id) const;
  platform::Result<std::vector<View>> List(const platform::Context& ctx) const;
  platform::Result<View> Update(const platform::Context& ctx, std::string_view id,
                                const UpdateRequest& request) const;
  platform::Result<View> Restore(const platform::Context& ctx, std::string_view id) const;
  platform::Status Retire(const platform::Context& ctx, std::string_view id) const;
  // Only a retired record that owns no managed records is deleted.
  platform::Status Delete(const platform::Context& ctx, std::string_view id) const;
  // Takes the one provider record of the record's name and type under
  // management.
  platform::Status Adopt(const platform::Context& ctx, std::string_view id) const;

  platform::Result<dnsrecord::Contributions> BuildDesiredRecords(
      const platform::Context& ctx) override;

 private:
  explicit Manager(Deps deps) : deps_(std::move(deps)) {}

  platform::Result<repository::DDNSRecord> Prepare(const platform::Context& ctx,
                                                   repository::DDNSRecord record) const;
  platform::Result<View> ViewOf(const platform::Context& ctx,
                                const repository::DDNSRecord& record) const;

  Deps deps_;
};

}  // namespace brivel::ddns::service
