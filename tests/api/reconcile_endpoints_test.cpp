// Reconcile preview and apply over real HTTP, with the real engine, preview
// service and stores on a real database, and a fake provider behind them.
#include <functional>
#include <ostream>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api_fixture.hpp"
#include "platform/core/crypto.hpp"
#include "service/reconcile/engine_fixture.hpp"

namespace brivel::api {
namespace {

using namespace brivel::api::testing;
using reconcile::testing::kCtx;
using reconcile::testing::kT0;
using namespace std::chrono_literals;

constexpr std::string_view kName = "home.example.com";

class ReconcileApiTest : public reconcile::testing::EngineTest, protected ApiHarness {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    StartApi(db_, clock_, Dependencies{}, ServicePieces{.factory = factory_, .engine = engine_});
    SetUpAdministrator();
    session_ = SignIn();
  }
  void TearDown() override {
    StopApi();
    EngineTest::TearDown();
  }

  Answer Preview(const Session& session) {
    return Call("POST", "/api/v1/reconcile/preview", &session);
  }
  Answer Apply(const Session& session, std::string_view id, bool confirm_deletes = false) {
    return Call("POST", "/api/v1/reconcile/apply", &session,
                nlohmann::json{{"preview_id", id}, {"confirm_deletes", confirm_deletes}}.dump());
  }
  bool Consumed(std::string_view id) {
    return Count("SELECT COUNT(*) FROM reconcile_previews WHERE id = ? AND consumed_at IS NOT NULL",
                 {id}) == 1;
  }
  // A record this system created earlier, whose owner no longer wants it and
  // whose Safe Delete grace period is over: the plan deletes it.
  void OwnRetired(const std::string& record_id) {
    Own("d1", "z1", "example.com", record_id, std::string(kName));
    ASSERT_TRUE(managed_->SetSafeDeleteState(kCtx, "m-" + record_id, kT0 - 30 * 24h, std::nullopt));
  }

  Session session_;
};

TEST_F(ReconcileApiTest, PreviewThenApply) {
  auto fake = Zone("z1", "example.com");
  Want("d1", "z1", std::string(kName));

  Answer preview = Preview(session_);
  ASSERT_EQ(preview.status, 200) << preview.body;
  const nlohmann::json p = preview.Json();
  const std::string id = p["preview_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(p["created_at"], "2026-05-01T12:00:00Z");
  EXPECT_EQ(p["expires_at"], "2026-05-01T12:10:00Z");
  EXPECT_EQ(p["requires_delete_confirmation"], false);
  auto fresh = engine_->Preview(kCtx);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(p["digest"], reconcile::PreviewDigest(*fresh));
  ASSERT_EQ(p["zones"].size(), 1u);
  EXPECT_EQ(p["zones"][0]["zone_id"], "z1");
  EXPECT_EQ(p["zones"][0]["zone_name"], "example.com");
  EXPECT_EQ(p["zones"][0]["plan"]["blocked"], false);
  ASSERT_EQ(p["zones"][0]["plan"]["actions"].size(), 1u);
  EXPECT_EQ(p["zones"][0]["plan"]["actions"][0]["action"], "create");
  // A preview runs nothing and stores the session's digest, not its token.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_runs"), 0);
  EXPECT_TRUE(fake->Changes().empty());
  EXPECT_EQ(Text("SELECT owner_hash FROM reconcile_previews WHERE id = ?", {id}),
            platform::HexEncode(platform::Sha256(session_.cookie)));

  Answer applied = Apply(session_, id);
  ASSERT_EQ(applied.status, 200) << applied.body;
  const nlohmann::json r = applied.Json();
  EXPECT_EQ(r["status"], "succeeded");
  EXPECT_EQ(r["created_count"], 1);
  EXPECT_EQ(r["confirmed_count"], 1);
  EXPECT_FALSE(r.contains("failure"));
  EXPECT_EQ(Text("SELECT status FROM reconcile_runs WHERE id = ?", {r["id"].get<std::string>()}),
            "succeeded");
  EXPECT_EQ(Changes(*fake), std::vector<std::string>{"create home.example.com"});
  EXPECT_TRUE(Consumed(id));

  // Once only.
  Answer again = Apply(session_, id);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.Code(), "PREVIEW_UNAVAILABLE");
  EXPECT_EQ(again.Json()["error"]["message"], "preview expired or has already been applied");
  EXPECT_EQ(fake->Changes().size(), 1u);
  // The endpoints record no audit event of their own: only the engine's.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action LIKE '%preview%'"), 0);
  ExpectNoSecretsLogged();
}

TEST_F(ReconcileApiTest, AnotherSessionCannotApplyThePreview) {
  auto fake = Zone("z1", "example.com");
  Want("d1", "z1", std::string(kName));
  Answer preview = Preview(session_);
  ASSERT_EQ(preview.status, 200) << preview.body;
  const std::string id = preview.Json()["preview_id"];

  // Signing in again makes another session, even in the same browser.
  const Session other = SignIn();
  Answer refused = Apply(other, id);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.Code(), "PREVIEW_NOT_FOUND");
  EXPECT_EQ(refused.Json()["error"]["message"],
            "preview not found or does not belong to this session");
  EXPECT_TRUE(fake->Changes().empty());
  EXPECT_FALSE(Consumed(id));

  EXPECT_EQ(Apply(session_, id).status, 200);
  EXPECT_EQ(fake->Changes().size(), 1u);
  ExpectNoSecretsLogged();
}

// One apply after one preview, with the world changed in between as each case
// says. Refusals send nothing to the provider and leave the preview usable.
class ApplyCaseTest;
using FakeProvider = reconcile::testing::FakeProvider;
using Step = std::function<void(ApplyCaseTest&, FakeProvider&)>;

struct ApplyCase {
  std::string name;
  // Before the preview: the zone's records and what is wanted.
  Step world;
  // Between preview and apply.
  Step between;
  // The apply body for the previewed ID.
  std::function<std::string(const std::string& id)> body;
  int status;
  std::string code;  // empty: a run result
  bool consumed = false;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }

std::string Body(const std::string& id, bool confirm = false) {
  return nlohmann::json{{"preview_id", id}, {"confirm_deletes", confirm}}.dump();
}

// The cases change the world through these.
class ApplyCaseTest : public ReconcileApiTest, public ::testing::WithParamInterface<ApplyCase> {
 public:
  void Wants(const std::string& value = "192.0.2.1") {
    Want("d1", "z1", std::string(kName), value);
  }
  void Owns(const std::string& value) {
    Own("d1", "z1", "example.com", "r1", std::string(kName), value);
  }
  void OwnsRetired() { OwnRetired("r1"); }
  void Advance(std::chrono::nanoseconds d) { clock_.Advance(d); }
};

// By default the zone wants one record that does not exist yet.
ApplyCase Case(std::string name, int status, std::string code) {
  return ApplyCase{std::move(name),
                   [](ApplyCaseTest& t, FakeProvider&) { t.Wants(); },
                   [](ApplyCaseTest&, FakeProvider&) {},
                   [](const std::string& id) { return Body(id); },
                   status,
                   std::move(code)};
}

std::vector<ApplyCase> Cases() {
  ApplyCase spaces = Case("IdOfSpaces", 400, "PREVIEW_REQUIRED");
  spaces.body = [](const std::string&) { return Body("   "); };
  ApplyCase missing = Case("IdMissing", 400, "PREVIEW_REQUIRED");
  missing.body = [](const std::string&) { return std::string("{\"confirm_deletes\":true}"); };
  ApplyCase unknown_member = Case("UnknownMember", 400, "VALIDATION_ERROR");
  unknown_member.body = [](const std::string& id) {
    return "{\"preview_id\":\"" + id + "\",\"zone\":\"z1\"}";
  };
  ApplyCase unknown = Case("UnknownId", 404, "PREVIEW_NOT_FOUND");
  unknown.body = [](const std::string&) { return Body(std::string(32, '0')); };
  ApplyCase expired = Case("Expired", 409, "PREVIEW_UNAVAILABLE");
  expired.between = [](ApplyCaseTest& t, FakeProvider&) { t.Advance(10min); };
  ApplyCase unconfirmed = Case("DeleteNotConfirmed", 400, "DELETE_CONFIRMATION_REQUIRED");
  unconfirmed.world = [](ApplyCaseTest& t, FakeProvider&) { t.OwnsRetired(); };
  ApplyCase stale = Case("ChangedByHand", 409, "PREVIEW_STALE");
  stale.world = [](ApplyCaseTest& t, FakeProvider&) {
    t.Owns("192.0.2.1");
    t.Wants("192.0.2.2");
  };
  stale.between = [](ApplyCaseTest&, FakeProvider& fake) {
    ASSERT_TRUE(
        fake.UpdateRecord(kCtx, "example.com",
                          provider::Record{"r1", std::string(kName), "A", "192.0.2.3", 300, ""}));
  };
  ApplyCase blocked = Case("Blocked", 409, "PREVIEW_BLOCKED");
  blocked.world = [](ApplyCaseTest& t, FakeProvider& fake) {
    fake.SeedForeign("example.com",
                     provider::Record{"f1", std::string(kName), "A", "198.51.100.9", 300, ""});
    t.Wants();
  };
  // Accepted: the ID is trimmed; a confirmed delete runs; a run that fails at
  // the provider still answers with its result.
  ApplyCase trimmed = Case("IdTrimmed", 200, "");
  trimmed.body = [](const std::string& id) { return Body(" \t" + id + " "); };
  trimmed.consumed = true;
  ApplyCase confirmed = Case("DeleteConfirmed", 200, "");
  confirmed.world = unconfirmed.world;
  confirmed.body = [](const std::string& id) { return Body(id, true); };
  confirmed.consumed = true;
  ApplyCase failing = Case("ProviderFails", 200, "");
  failing.between = [](ApplyCaseTest&, FakeProvider& fake) {
    fake.SetHook([](const FakeProvider::Call& call) -> platform::Status {
      if (call.op == "create") return reconcile::testing::Unavailable();
      return platform::Ok();
    });
  };
  failing.consumed = true;
  return {spaces, missing, unknown_member, unknown,   expired, unconfirmed,
          stale,  blocked, trimmed,        confirmed, failing};
}

INSTANTIATE_TEST_SUITE_P(Cases, ApplyCaseTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

TEST_P(ApplyCaseTest, AnswersAndSideEffects) {
  const ApplyCase& c = GetParam();
  auto fake = Zone("z1", "example.com");
  c.world(*this, *fake);
  Answer preview = Preview(session_);
  ASSERT_EQ(preview.status, 200) << preview.body;
  const std::string id = preview.Json()["preview_id"];
  c.between(*this, *fake);
  const std::size_t changes_before = fake->Changes().size();

  Answer a = Call("POST", "/api/v1/reconcile/apply", &session_, c.body(id));
  EXPECT_EQ(a.status, c.status) << a.body;
  EXPECT_EQ(a.Code(), c.code) << a.body;
  EXPECT_EQ(Consumed(id), c.consumed);
  if (c.status != 200) {
    EXPECT_EQ(fake->Changes().size(), changes_before);
    return;
  }
  const nlohmann::json r = a.Json();
  EXPECT_FALSE(r["id"].get<std::string>().empty());
  if (c.name == "ProviderFails") {
    EXPECT_EQ(r["status"], "failed") << a.body;
    EXPECT_EQ(r["error_count"], 1);
    EXPECT_TRUE(r.contains("failure")) << a.body;
  } else {
    EXPECT_EQ(r["status"], "succeeded") << a.body;
    EXPECT_EQ(fake->Changes().size(), changes_before + 1);
  }
}

}  // namespace
}  // namespace brivel::api
