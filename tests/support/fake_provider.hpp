// A scripted in-memory DNS provider and the factory that hands it out: the
// outside edge of every reconcile test. The provider keeps its records per
// zone, logs every call, can run a hook before a call (to look at the
// database, move a clock or fail the call) and knows which records were
// there before the test began as somebody else's, so a test can prove that
// none of them was ever touched.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apperror/apperror.hpp"
#include "domain/provider/provider.hpp"
#include "platform/core/error.hpp"
#include "service/factory/factory.hpp"

namespace brivel::testsupport {

class FakeProvider final : public provider::Provider {
 public:
  struct Call {
    std::string op;  // create, update, delete, list
    std::string zone;
    provider::Record record;  // as sent (list: empty)
  };
  // Runs before a call changes anything; an error fails the call.
  using Hook = std::function<platform::Status(const Call&)>;

  // A record that was at the provider before the test: nobody manages it.
  void SeedForeign(const std::string& zone, provider::Record record) {
    std::lock_guard lock(mu_);
    foreign_.insert(record.id);
    foreign_names_.insert(record.name + "|" + record.type);
    zones_[zone].push_back(std::move(record));
  }
  // A record as if this system had created it earlier.
  void Seed(const std::string& zone, provider::Record record) {
    std::lock_guard lock(mu_);
    zones_[zone].push_back(std::move(record));
  }

  // A service without a comment field: markers sent with a create are lost.
  void SetKeepsMarkers(bool keeps) {
    std::lock_guard lock(mu_);
    keeps_markers_ = keeps;
  }
  bool KeepsMarkers() const override {
    std::lock_guard lock(mu_);
    return keeps_markers_;
  }

  // A service whose record IDs change on every update (IDs built from the value).
  void SetUpdateChangesID(bool changes) {
    std::lock_guard lock(mu_);
    update_changes_id_ = changes;
  }

  // The service's TTL rule; without one every TTL is kept.
  using TtlRule = std::function<platform::Result<std::int64_t>(std::int64_t)>;
  void SetTtlRule(TtlRule rule) {
    std::lock_guard lock(mu_);
    ttl_rule_ = std::move(rule);
  }
  platform::Result<std::int64_t> EffectiveTTL(std::int64_t ttl) const override {
    TtlRule rule;
    {
      std::lock_guard lock(mu_);
      rule = ttl_rule_;
    }
    return rule ? rule(ttl) : provider::Provider::EffectiveTTL(ttl);
  }

  // Forgets the records of a zone and the call log.
  void Clear(const std::string& zone) {
    std::lock_guard lock(mu_);
    zones_.erase(zone);
    calls_.clear();
  }

  void SetHook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Calls other than list.
  std::vector<Call> Changes() const {
    std::vector<Call> out;
    for (Call& c : Calls()) {
      if (c.op != "list") out.push_back(std::move(c));
    }
    return out;
  }
  std::vector<provider::Record> Records(const std::string& zone) const {
    std::lock_guard lock(mu_);
    auto it = zones_.find(zone);
    return it == zones_.end() ? std::vector<provider::Record>{} : it->second;
  }
  // Changes that named a foreign record, or created one beside it under its
  // name and type: must stay empty.
  std::vector<std::string> TouchedForeign() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Call& c : calls_) {
      if ((c.op == "update" || c.op == "delete") && foreign_.contains(c.record.id)) {
        out.push_back(c.op + " " + c.record.id);
      }
      if ((c.op == "create" || c.op == "update") &&
          foreign_names_.contains(c.record.name + "|" + c.record.type)) {
        out.push_back(c.op + " onto " + c.record.name);
      }
    }
    return out;
  }

  platform::Result<provider::Record> CreateRecord(const platform::Context& ctx,
                                                  std::string_view zone,
                                                  const provider::Record& record) override {
    if (auto st = Begin(ctx, "create", zone, record); !st) return platform::Fail(st.error());
    auto ttl = EffectiveTTL(record.ttl);
    if (!ttl) return platform::Fail(ttl.error());
    std::lock_guard lock(mu_);
    provider::Record created = record;
    created.id = "rec-" + std::to_string(++next_id_);
    if (!keeps_markers_) created.marker.clear();
    created.ttl = *ttl == 0 ? 300 : *ttl;
    zones_[std::string(zone)].push_back(created);
    return created;
  }

  platform::Result<provider::Record> UpdateRecord(const platform::Context& ctx,
                                                  std::string_view zone,
                                                  const provider::Record& record) override {
    if (auto st = Begin(ctx, "update", zone, record); !st) return platform::Fail(st.error());
    auto ttl = EffectiveTTL(record.ttl);
    if (!ttl) return platform::Fail(ttl.error());
    std::lock_guard lock(mu_);
    provider::Record* found = Find(zone, record.id);
    if (found == nullptr) return platform::Fail(NotFound());
    const std::string marker = found->marker;
    *found = record;
    found->marker = marker;
    found->ttl = *ttl == 0 ? 300 : *ttl;
    if (update_changes_id_) found->id = "rec-" + std::to_string(++next_id_);
    return *found;
  }

  platform::Status DeleteRecord(const platform::Context& ctx, std::string_view zone,
                                const provider::Record& record) override {
    if (auto st = Begin(ctx, "delete", zone, record); !st) return st;
    std::lock_guard lock(mu_);
    auto& records = zones_[std::string(zone)];
    for (auto it = records.begin(); it != records.end(); ++it) {
      if (it->id == record.id) {
        records.erase(it);
        return platform::Ok();
      }
    }
    return platform::Fail(NotFound());
  }

  platform::Result<std::vector<provider::Record>> ListRecords(const platform::Context& ctx,
                                                              std::string_view zone) override {
    if (auto st = Begin(ctx, "list", zone, {}); !st) return platform::Fail(st.error());
    return Records(std::string(zone));
  }

  platform::Status TestConnection(const platform::Context&) override { return platform::Ok(); }

 private:
  static platform::Error NotFound() {
    return apperror::New(apperror::kNotFound, "fake provider: record not found");
  }

  platform::Status Begin(const platform::Context& ctx, std::string op, std::string_view zone,
                         const provider::Record& record) {
    if (auto st = ctx.Check(); !st) return st;
    Call call{std::move(op), std::string(zone), record};
    Hook hook;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      hook = hook_;
    }
    // The hook runs unlocked: it may read the provider or the database.
    if (hook) return hook(call);
    return platform::Ok();
  }

  provider::Record* Find(std::string_view zone, const std::string& id) {
    auto& records = zones_[std::string(zone)];
    for (auto& r : records) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, std::vector<provider::Record>, std::less<>> zones_;
  std::vector<Call> calls_;
  std::set<std::string> foreign_;
  std::set<std::string> foreign_names_;
  Hook hook_;
  int next_id_ = 0;
  bool keeps_markers_ = true;
  bool update_changes_id_ = false;
  TtlRule ttl_rule_;
};

// Hands out the fake provider registered under a provider ID.
class FakeFactory final : public provider::factory::ProviderFactory {
 public:
  void Add(const std::string& provider_id, std::shared_ptr<FakeProvider> provider) {
    std::lock_guard lock(mu_);
    providers_[provider_id] = std::move(provider);
  }
  // The next Provider call for this ID fails with `err`.
  void FailNext(const std::string& provider_id, platform::Error err) {
    std::lock_guard lock(mu_);
    failures_.insert_or_assign(provider_id, std::move(err));
  }

  platform::Result<std::unique_ptr<provider::Provider>> Provider(
      const platform::Context&, std::string_view provider_id) override {
    std::lock_guard lock(mu_);
    if (auto it = failures_.find(std::string(provider_id)); it != failures_.end()) {
      platform::Error err = it->second;
      failures_.erase(it);
      return platform::Fail(err);
    }
    auto it = providers_.find(std::string(provider_id));
    if (it == providers_.end()) {
      return platform::Fail(apperror::New(apperror::kNotFound, "DNS provider not found"));
    }
    return std::unique_ptr<provider::Provider>(new Forward(it->second));
  }

 private:
  // What the factory returns: a fresh adapter that forwards to the shared fake.
  class Forward final : public provider::Provider {
   public:
    explicit Forward(std::shared_ptr<FakeProvider> target) : target_(std::move(target)) {}
    platform::Result<provider::Record> CreateRecord(const platform::Context& ctx,
                                                    std::string_view zone,
                                                    const provider::Record& record) override {
      return target_->CreateRecord(ctx, zone, record);
    }
    platform::Status DeleteRecord(const platform::Context& ctx, std::string_view zone,
                                  const provider::Record& record) override {
      return target_->DeleteRecord(ctx, zone, record);
    }
    platform::Result<std::vector<provider::Record>> ListRecords(const platform::Context& ctx,
                                                                std::string_view zone) override {
      return target_->ListRecords(ctx, zone);
    }
    platform::Status TestConnection(const platform::Context& ctx) override {
      return target_->TestConnection(ctx);
    }
    bool KeepsMarkers() const override { return target_->KeepsMarkers(); }
    platform::Result<std::int64_t> EffectiveTTL(std::int64_t ttl) const override {
      return target_->EffectiveTTL(ttl);
    }
    platform::Result<provider::Record> UpdateRecord(const platform::Context& ctx,
                                                    std::string_view zone,
                                                    const provider::Record& record) override {
      return target_->UpdateRecord(ctx, zone, record);
    }

   private:
    std::shared_ptr<FakeProvider> target_;
  };

  std::mutex mu_;  // guards the maps
  std::map<std::string, std::shared_ptr<FakeProvider>> providers_;
  std::map<std::string, platform::Error> failures_;
};

}  // namespace brivel::testsupport
