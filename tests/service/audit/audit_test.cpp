#include "service/audit/audit.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "platform/core/time_text.hpp"
#include "store/repository/store_fixture.hpp"

namespace brivel::audit {
namespace {

using platform::Status;
using repository::testing::kCtx;
using repository::testing::Outcome;

const platform::Time kT0 = *platform::ParseTime("2026-05-01T12:00:00.25Z");

class RecorderTest : public repository::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto store = repository::AuditStore::New(db_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = *store;
    auto recorder = Recorder::New(store_, std::string(kLocalAdmin), clock_);
    ASSERT_TRUE(recorder) << recorder.error().Message();
    recorder_ = *recorder;
  }

  // "action resource resource_id result actor run_id" of every event, oldest first.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    auto rows = db_->Query(kCtx,
                           "SELECT action || ' ' || resource || ' ' || COALESCE(resource_id, '-') "
                           "|| ' ' || result || ' ' || COALESCE(actor, '-') || ' ' || "
                           "COALESCE(run_id, '-') FROM audit_events ORDER BY rowid");
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& row : *rows) out.push_back(row.Text(0));
    }
    return out;
  }

  platform::FakeClock clock_{kT0};
  std::shared_ptr<repository::AuditStore> store_;
  std::shared_ptr<Recorder> recorder_;
};

TEST(RecorderNewTest, RefusesMissingStore) {
  platform::FakeClock clock(kT0);
  EXPECT_EQ(Outcome(Recorder::New(nullptr, "local-admin", clock)),
            "internal|audit recorder store is missing");
}

TEST_F(RecorderTest, RecordStampsIDTimeAndDefaultActor) {
  ASSERT_EQ(Outcome(recorder_->Record(kCtx, Event{.action = "dns.create",
                                                  .resource = "dns",
                                                  .resource_id = "z1",
                                                  .result = "succeeded",
                                                  .detail = "home.example.com",
                                                  .run_id = "run",
                                                  .action_id = "act"})),
            "ok");
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_EQ(Outcome(recorder_->Record(kCtx, Event{.actor = "someone",
                                                  .action = "login",
                                                  .resource = "credential",
                                                  .result = "succeeded"})),
            "ok");
  EXPECT_EQ(Outcome(recorder_->Record(
                kCtx, Event{.action = "login", .resource = "credential", .result = "ok"})),
            "internal|invalid audit event");

  auto page = store_->List(kCtx, {});
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->events.size(), 2u);
  const repository::AuditEvent& dns = page->events[1];
  EXPECT_EQ(dns.actor, "local-admin");
  EXPECT_EQ(dns.occurred_at, kT0);
  EXPECT_EQ(dns.detail, "home.example.com");
  EXPECT_EQ(dns.action_id, "act");
  EXPECT_EQ(dns.id.size(), 32u);
  EXPECT_EQ(dns.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(dns.id, page->events[0].id);
  EXPECT_EQ(page->events[0].actor, "someone");
}

TEST_F(RecorderTest, NamedOperationsWriteTheirFixedEvents) {
  struct Case {
    std::function<Status()> op;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {[&] { return recorder_->AdminSetup(kCtx); },
       {"admin.setup credential local-admin succeeded local-admin -"}},
      {[&] { return recorder_->Login(kCtx); },
       {"login credential local-admin succeeded local-admin -"}},
      {[&] { return recorder_->Logout(kCtx); },
       {"logout credential local-admin succeeded local-admin -"}},
      {[&] { return recorder_->AdminPasswordChange(kCtx); },
       {"admin.password_change credential local-admin succeeded local-admin -"}},
      {[&] { return recorder_->SourceCreate(kCtx, "s1"); },
       {"source.create source s1 succeeded local-admin -"}},
      {[&] { return recorder_->SourceUpdate(kCtx, "s1", false); },
       {"source.update source s1 succeeded local-admin -"}},
      {[&] { return recorder_->SourceUpdate(kCtx, "s1", true); },
       {"credential.update credential s1 succeeded local-admin -"}},
      {[&] { return recorder_->SourceDelete(kCtx, "s1"); },
       {"source.delete source s1 succeeded local-admin -"}},
      {[&] { return recorder_->ProviderCreate(kCtx, "p1"); },
       {"provider.create provider p1 succeeded local-admin -"}},
      {[&] { return recorder_->ProviderUpdate(kCtx, "p1", false); },
       {"provider.update provider p1 succeeded local-admin -"}},
      {[&] { return recorder_->ProviderUpdate(kCtx, "p1", true); },
       {"credential.update credential p1 succeeded local-admin -",
        "provider.update provider p1 succeeded local-admin -"}},
      {[&] { return recorder_->ProviderDelete(kCtx, "p1"); },
       {"provider.delete provider p1 succeeded local-admin -"}},
      {[&] { return recorder_->ZoneChange(kCtx, "z1"); },
       {"zone.change zone z1 succeeded local-admin -"}},
      {[&] { return recorder_->NodePublicationChange(kCtx, "np1"); },
       {"node_publication.change node_publication np1 succeeded local-admin -"}},
      {[&] { return recorder_->DDNSRecordChange(kCtx, "d1"); },
       {"ddns_record.change ddns_record d1 succeeded local-admin -"}},
      {[&] { return recorder_->Reconcile(kCtx, "run1", "partial"); },
       {"reconcile reconcile run1 partial local-admin run1"}},
  };
  for (const Case& c : cases) {
    Exec("DELETE FROM audit_events");
    ASSERT_EQ(Outcome(c.op()), "ok");
    EXPECT_EQ(Events(), c.want);
  }
}

}  // namespace
}  // namespace brivel::audit
