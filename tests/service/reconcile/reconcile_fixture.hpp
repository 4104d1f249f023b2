// The world of a reconcile test: a migrated database with the real stores,
// the real actual-state loader and preview service, fake owner families that
// say what they want, and a fake provider per provider account.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/loader/loader.hpp"
#include "service/reconcile/preview.hpp"
#include "store/repository/managed_record_store.hpp"
#include "store/repository/reconcile_store.hpp"
#include "store/repository/store_fixture.hpp"
#include "store/repository/zone_store.hpp"
#include "support/fake_provider.hpp"

namespace brivel::reconcile::testing {

using repository::testing::kCtx;
using repository::testing::Outcome;

// An owner family whose wishes the test sets.
class FakeContributor final : public DesiredContributor {
 public:
  platform::Result<dnsrecord::Contributions> BuildDesiredRecords(
      const platform::Context&) override {
    ++calls;
    if (fail) return platform::Fail(*fail);
    return contributions;
  }

  dnsrecord::Contributions contributions;
  std::optional<platform::Error> fail;
  int calls = 0;
};

inline dnsrecord::OwnerRef Ddns(std::string id) {
  return {dnsrecord::OwnerKind::kDDNSRecord, std::move(id)};
}

class ReconcileTest : public repository::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    AddSourceAndNode();
    zones_ = *repository::ZoneStore::New(db_);
    managed_ = *repository::ManagedRecordStore::New(db_);
    runs_ = *repository::ReconcileStore::New(db_);
    factory_ = std::make_shared<testsupport::FakeFactory>();
    ddns_ = std::make_shared<FakeContributor>();
    publications_ = std::make_shared<FakeContributor>();
    desired_ = *DesiredStateService::New({publications_, ddns_});
    loader_ = *dnsrecord::loader::Loader::New(factory_, managed_, zones_);
    preview_ = *PreviewService::New(loader_, desired_, zones_);
  }

  // A DDNS record owner in `zone_id` that wants `name` to hold `value`.
  dnsrecord::DesiredRecord Want(const std::string& owner_id, const std::string& zone_id,
                                const std::string& name, const std::string& value = "192.0.2.1",
                                std::int64_t ttl = 300) {
    EnsureOwner(owner_id, zone_id, name);
    dnsrecord::DesiredRecord r;
    r.owner = Ddns(owner_id);
    r.provider_id = "p-" + zone_id;
    r.zone_id = zone_id;
    r.name = name;
    r.type = "A";
    r.value = value;
    r.ttl = ttl;
    ddns_->contributions.records.push_back(r);
    return r;
  }

  // A record this system created earlier: at the provider and in the table.
  void Own(const std::string& owner_id, const std::string& zone_id, const std::string& zone_name,
           const std::string& record_id, const std::string& name,
           const std::string& value = "192.0.2.1", std::int64_t ttl = 300) {
    EnsureOwner(owner_id, zone_id, name);
    fake_for_[zone_id]->Seed(zone_name, provider::Record{record_id, name, "A", value, ttl, ""});
    Exec(
        "INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, "
        "name, type, value) VALUES (?, 'ddns_record', ?, ?, ?, ?, 'A', ?)",
        {"m-" + record_id, owner_id, zone_id, record_id, name, value});
  }

  void EnsureOwner(const std::string& owner_id, const std::string& zone_id,
                   const std::string& name) {
    if (owners_.insert(owner_id).second) AddDDNSRecord(owner_id, zone_id, name);
  }

  // An enabled provider account with a fake of its own, and one zone on it.
  std::shared_ptr<testsupport::FakeProvider> Zone(const std::string& zone_id,
                                                  const std::string& zone_name,
                                                  bool enabled = true) {
    const std::string provider_id = "p-" + zone_id;
    AddProvider(provider_id, provider_id, true);
    AddZone(zone_id, provider_id, zone_name, "", enabled);
    auto fake = std::make_shared<testsupport::FakeProvider>();
    factory_->Add(provider_id, fake);
    fake_for_[zone_id] = fake;
    return fake;
  }

  std::shared_ptr<repository::ZoneStore> zones_;
  std::shared_ptr<repository::ManagedRecordStore> managed_;
  std::shared_ptr<repository::ReconcileStore> runs_;
  std::shared_ptr<testsupport::FakeFactory> factory_;
  std::shared_ptr<FakeContributor> ddns_;
  std::shared_ptr<FakeContributor> publications_;
  std::shared_ptr<DesiredStateService> desired_;
  std::shared_ptr<dnsrecord::loader::Loader> loader_;
  std::shared_ptr<PreviewService> preview_;
  std::map<std::string, std::shared_ptr<testsupport::FakeProvider>> fake_for_;
  std::set<std::string> owners_;
};

}  // namespace brivel::reconcile::testing
