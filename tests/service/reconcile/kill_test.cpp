// A real process killed with SIGKILL in the middle of a 200-record run: the
// provider's state lives in this process (served over loopback HTTP), the
// child runs the engine on the same database file and is killed at a moment
// drawn from a fixed seed; the next run here converges at once.
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/httpclient/http_client.hpp"
#include "service/reconcile/engine_fixture.hpp"
#include "store/database/database.hpp"
#include "support/loopback_http_server.hpp"

namespace brivel::reconcile {
namespace {

using testing::EngineTest;
using testing::kCtx;

testsupport::LoopbackReply Reply(int status, std::string body) {
  testsupport::LoopbackReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

nlohmann::json ToJson(const provider::Record& r) {
  return {{"id", r.id},       {"name", r.name}, {"type", r.type},
          {"value", r.value}, {"ttl", r.ttl},   {"marker", r.marker}};
}
provider::Record FromJson(const nlohmann::json& j) {
  return {j.at("id"), j.at("name"), j.at("type"), j.at("value"), j.at("ttl"), j.at("marker")};
}

// The child's adapter: every call is one request to the parent's fake.
class RemoteProvider final : public provider::Provider {
 public:
  explicit RemoteProvider(std::string url)
      : url_(std::move(url)), http_(platform::NewCurlHttpClient()) {}

  platform::Result<provider::Record> CreateRecord(const platform::Context& ctx,
                                                  std::string_view zone,
                                                  const provider::Record& record) override {
    auto answer = Call(ctx, "create", zone, record);
    if (!answer) return platform::Fail(answer.error());
    return FromJson(answer->at("record"));
  }
  platform::Status DeleteRecord(const platform::Context& ctx, std::string_view zone,
                                const provider::Record& record) override {
    auto answer = Call(ctx, "delete", zone, record);
    return answer ? platform::Ok() : platform::Status(platform::Fail(answer.error()));
  }
  platform::Result<provider::Record> UpdateRecord(const platform::Context& ctx,
                                                  std::string_view zone,
                                                  const provider::Record& record) override {
    auto answer = Call(ctx, "update", zone, record);
    if (!answer) return platform::Fail(answer.error());
    return FromJson(answer->at("record"));
  }
  platform::Result<std::vector<provider::Record>> ListRecords(const platform::Context& ctx,
                                                              std::string_view zone) override {
    auto answer = Call(ctx, "list", zone, {});
    if (!answer) return platform::Fail(answer.error());
    std::vector<provider::Record> out;
    for (const auto& r : answer->at("records")) out.push_back(FromJson(r));
    return out;
  }
  platform::Status TestConnection(const platform::Context&) override { return platform::Ok(); }

 private:
  platform::Result<nlohmann::json> Call(const platform::Context& ctx, std::string_view op,
                                        std::string_view zone, const provider::Record& record) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = url_;
    request.body = nlohmann::json{{"op", op}, {"zone", zone}, {"record", ToJson(record)}}.dump();
    auto response = http_->Do(ctx, request);
    if (!response) return platform::Fail(response.error());
    if (response->status != 200) return platform::Fail("fake provider: " + response->body);
    return nlohmann::json::parse(response->body);
  }

  std::string url_;
  std::shared_ptr<platform::HttpClient> http_;
};

class RemoteFactory final : public provider::factory::ProviderFactory {
 public:
  explicit RemoteFactory(std::string url) : url_(std::move(url)) {}
  platform::Result<std::unique_ptr<provider::Provider>> Provider(const platform::Context&,
                                                                 std::string_view) override {
    return std::unique_ptr<provider::Provider>(new RemoteProvider(url_));
  }

 private:
  std::string url_;
};

// What the child does: its own connection, stores and engine on the same
// file, one full run. It never returns.
[[noreturn]] void ChildRun(const std::string& db_path, const std::string& url,
                           std::shared_ptr<DesiredStateService> desired) {
  auto db = database::Open(kCtx, db_path);
  if (!db) ::_exit(2);
  auto zones = *repository::ZoneStore::New(*db);
  auto managed = *repository::ManagedRecordStore::New(*db);
  auto runs = *repository::ReconcileStore::New(*db);
  auto factory = std::make_shared<RemoteFactory>(url);
  auto loader = *dnsrecord::loader::Loader::New(factory, managed, zones);
  auto preview = *PreviewService::New(loader, desired, zones);
  static platform::FakeClock clock(testing::kT0);
  auto engine =
      Engine::New(EngineDeps{factory, managed, preview, runs, zones, &clock, nullptr, managed}, {});
  if (!engine) ::_exit(3);
  RunOutcome outcome = (*engine)->RunAfterSourceSync(kCtx, {});
  ::_exit(outcome.ok() ? 0 : 4);
}

TEST_F(EngineTest, AProcessKilledDuringARunLeavesNothingTheNextRunCannotMend) {
  constexpr int kRecords = 200;
  constexpr int kRounds = 20;
  auto fake = Zone("z1", "example.com");
  for (int i = 0; i < kRecords; ++i)
    Want("d" + std::to_string(i), "z1", "h" + std::to_string(i) + ".example.com");
  std::mutex mu;
  testsupport::LoopbackHttpServer server([&](const testsupport::LoopbackRequest& req) {
    std::lock_guard lock(mu);
    const auto body = nlohmann::json::parse(req.body);
    const std::string op = body.at("op");
    const std::string zone = body.at("zone");
    const provider::Record record = FromJson(body.at("record"));
    nlohmann::json answer = nlohmann::json::object();
    if (op == "create") {
      auto created = fake->CreateRecord(kCtx, zone, record);
      if (!created) return Reply(500, created.error().Message());
      answer["record"] = ToJson(*created);
    } else if (op == "list") {
      answer["records"] = nlohmann::json::array();
      for (const auto& r : fake->Records(zone)) answer["records"].push_back(ToJson(r));
    } else if (op == "update") {
      auto updated = fake->UpdateRecord(kCtx, zone, record);
      if (!updated) return Reply(500, updated.error().Message());
      answer["record"] = ToJson(*updated);
    } else {
      platform::Status st = fake->DeleteRecord(kCtx, zone, record);
      if (!st) return Reply(500, st.error().Message());
    }
    return Reply(200, answer.dump());
  });
  const std::string db_path = dir_.File("brivel.db");
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> delay_ms(0, 1500);

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    fake->Clear("example.com");
    Exec("DELETE FROM managed_dns_records");
    const int delay = delay_ms(random);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ChildRun(db_path, server.Url("/"), desired_);
    ::usleep(static_cast<useconds_t>(delay) * 1000);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    // The next run comes two minutes after the child's: a create the
    // provider may not list yet is no longer waited for.
    clock_.Set(testing::kT0 + std::chrono::minutes{2});
    ASSERT_TRUE(runs_->AbandonEarlierProcessRuns(kCtx, clock_.Now()));
    RunOutcome next = Run();
    ASSERT_TRUE(next.ok()) << next.error->Message();
    std::set<std::string> names;
    std::set<std::string> ids;
    for (const auto& r : fake->Records("example.com")) {
      EXPECT_TRUE(names.insert(r.name).second) << "duplicate " << r.name;
      ids.insert(r.id);
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kRecords));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_mutations WHERE status IN "
                    "('pending', 'running', 'recovering')"),
              0);
    auto rows = db_->Query(kCtx, "SELECT provider_record_id FROM managed_dns_records");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), static_cast<std::size_t>(kRecords));
    for (const auto& row : *rows) EXPECT_TRUE(ids.contains(row.Text(0))) << row.Text(0);
  }
}

}  // namespace
}  // namespace brivel::reconcile
