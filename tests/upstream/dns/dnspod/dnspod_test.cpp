#include "upstream/dns/dnspod/dnspod.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "support/fake_dns_service.hpp"
#include "upstream/kit/adapter_checks.hpp"

namespace brivel::provider::dnspod {
namespace {

using checks::A;
using checks::Cause;
using checks::Ctx;
using nlohmann::json;
using testsupport::FakeDnsService;
using Answer = FakeDnsService::Answer;
using Request = FakeDnsService::Request;

constexpr std::string_view kBase = "https://dnsapi.test/";
constexpr std::string_view kZone = "Example.org";  // DNSPod keeps the letter case
constexpr std::string_view kVersion = "v1.4.0+g1a2b3c4";

Answer Status(std::string code, std::string message = "ok", json extra = json::object()) {
  extra["status"] = {{"code", code}, {"message", message}, {"created_at", "2024-05-01 08:30:00"}};
  return FakeDnsService::Json(200, extra.dump());
}

// DNSPod as far as the adapter uses it: form POSTs that carry the login
// token, format=json, error_on_empty=no and the User-Agent it expects.
class FakeDnspod {
 public:
  FakeDnsService service;
  bool ids_as_numbers = false;
  std::string user_agent = "Brivel/v1.4.0+g1a2b3c4 (brivel@brivel.dev)";

  FakeDnspod() {
    On("/User.Detail", [](const Request&) { return Status("1"); });
    On("/Record.List", [this](const Request& r) {
      const auto records = service.Records(r.FormValue("domain"));
      const std::size_t offset = std::stoul(r.FormValue("offset"));
      const std::size_t length = std::stoul(r.FormValue("length"));
      if (records.empty()) return Status("10", "No records");
      json items = json::array();
      for (std::size_t i = offset; i < records.size() && i < offset + length; ++i) {
        const auto& rec = records[i];
        const std::string zone = r.FormValue("domain");
        items.push_back(
            {{"id", rec.id},
             {"name",
              rec.name == zone ? "@" : rec.name.substr(0, rec.name.size() - zone.size() - 1)},
             {"type", rec.type},
             {"value", rec.value},
             {"ttl", std::to_string(rec.ttl)},
             {"remark", rec.comment},
             {"line", "\xE9\xBB\x98\xE8\xAE\xA4"},
             {"enabled", "1"}});
      }
      return Status(
          "1", "ok",
          {{"info", {{"record_total", std::to_string(records.size())}}}, {"records", items}});
    });
    On("/Record.Create", [this](const Request& r) {
      if (r.Form().contains("remark")) return Status("-15", "no remark here");
      const std::string zone = r.FormValue("domain"), sub = r.FormValue("sub_domain");
      const std::string id = service.AddRecord(zone, {.id = {},
                                                      .name = sub == "@" ? zone : sub + "." + zone,
                                                      .type = r.FormValue("record_type"),
                                                      .value = r.FormValue("value"),
                                                      .ttl = std::stoll(r.FormValue("ttl")),
                                                      .comment = {}});
      json id_value = ids_as_numbers ? json(std::stoll(id)) : json(id);
      return Status("1", "ok",
                    {{"record", {{"id", id_value}, {"name", sub}, {"status", "enable"}}}});
    });
    On("/Record.Remark", [this](const Request& r) {
      auto stored = service.FindRecord(r.FormValue("domain"), r.FormValue("record_id"));
      if (!stored) return Status("8", "Record id invalid");
      stored->comment = r.FormValue("remark");
      (void)service.ReplaceRecord(r.FormValue("domain"), *stored);
      return Status("1");
    });
    On("/Record.Modify", [this](const Request& r) {
      if (r.Form().contains("remark")) return Status("-15", "no remark here");
      const std::string zone = r.FormValue("domain"), sub = r.FormValue("sub_domain");
      auto stored = service.FindRecord(zone, r.FormValue("record_id"));
      if (!stored) return Status("8", "Record id invalid");
      stored->name = sub == "@" ? zone : sub + "." + zone;
      stored->value = r.FormValue("value");
      stored->ttl = std::stoll(r.FormValue("ttl"));
      (void)service.ReplaceRecord(zone, *stored);
      return Status("1", "ok", {{"record", {{"id", stored->id}, {"name", sub}}}});
    });
    On("/Record.Remove", [this](const Request& r) {
      if (!service.RemoveRecord(r.FormValue("domain"), r.FormValue("record_id"))) {
        return Status("8", "Record id invalid");
      }
      return Status("1");
    });
  }

  void On(std::string path, std::function<Answer(const Request&)> handler) {
    service.On("POST", std::move(path),
               [this, handler = std::move(handler)](const Request& r) -> platform::Result<Answer> {
                 if (r.FormValue("login_token") != "12345,tok-abc")
                   return Status("-1", "login failed");
                 if (r.FormValue("format") != "json" || r.FormValue("error_on_empty") != "no" ||
                     r.headers.Get("User-Agent") != user_agent) {
                   return Status("-99", "bad request");
                 }
                 return handler(r);
               });
  }

  std::unique_ptr<DnspodProvider> Adapter(std::string contact_email = {}) {
    auto adapter = DnspodProvider::New(
        kBase, "12345", "tok-abc", std::shared_ptr<platform::HttpClient>(&service, [](auto*) {}),
        {.logger = {}, .version = std::string(kVersion), .contact_email = contact_email});
    EXPECT_TRUE(adapter.has_value()) << adapter.error().Message();
    return adapter ? std::move(*adapter) : nullptr;
  }

  std::vector<Request> Calls(std::string_view path) const {
    return service.Requests("POST", std::string(path));
  }
};

TEST(DnspodTest, TestConnectionReadsTheUserDetail) {
  FakeDnspod fake;
  auto adapter = fake.Adapter();
  ASSERT_TRUE(adapter->TestConnection(Ctx()));
  ASSERT_EQ(fake.Calls("/User.Detail").size(), 1u);
  EXPECT_EQ(fake.Calls("/User.Detail")[0].headers.Get("Content-Type"),
            "application/x-www-form-urlencoded");
}

// DNSPod may ban a client whose User-Agent does not name it and a contact
// address: every call of every operation sends "Brivel/<version> (<e-mail>)",
// the provider's own e-mail or the default.
TEST(DnspodTest, EveryRequestNamesTheVersionAndTheContactEmail) {
  struct Case {
    std::string contact_email;
    std::string user_agent;
  };
  const Case cases[] = {
      {"", "Brivel/v1.4.0+g1a2b3c4 (brivel@brivel.dev)"},
      {"ops+dns@Example.org", "Brivel/v1.4.0+g1a2b3c4 (ops+dns@Example.org)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contact_email);
    FakeDnspod fake;
    fake.user_agent = c.user_agent;
    const std::string id = fake.service.AddRecord(kZone, {.id = {},
                                                          .name = "old.Example.org",
                                                          .type = "A",
                                                          .value = "192.0.2.1",
                                                          .ttl = 600,
                                                          .comment = {}});
    auto adapter = fake.Adapter(c.contact_email);
    ASSERT_TRUE(adapter);
    ASSERT_TRUE(adapter->TestConnection(Ctx()));
    ASSERT_TRUE(adapter->ListRecords(Ctx(), kZone));
    ASSERT_TRUE(adapter->CreateRecord(Ctx(), kZone, A("new.Example.org", "192.0.2.7", "m-1")));
    ASSERT_TRUE(
        adapter->UpdateRecord(Ctx(), kZone, A("old.Example.org", "192.0.2.2", {}, 600, id)));
    ASSERT_TRUE(adapter->DeleteRecord(Ctx(), kZone, A("old.Example.org", "192.0.2.2", {}, 0, id)));

    std::vector<std::string> paths;
    for (const Request& r : fake.service.Requests()) {
      paths.push_back(r.path);
      EXPECT_EQ(r.headers.Get("User-Agent"), c.user_agent) << r.path;
    }
    EXPECT_EQ(paths,
              (std::vector<std::string>{"/User.Detail", "/Record.List", "/Record.Create",
                                        "/Record.Remark", "/Record.Modify", "/Record.Remove"}));
  }
}

// What goes into the header is checked when the adapter is built.
TEST(DnspodTest, RefusesAVersionOrContactEmailUnfitForTheHeader) {
  struct Case {
    std::string version;
    std::string contact_email;
    std::string error;
  };
  const Case cases[] = {
      {"", "", "invalid dnspod client version \"\""},
      {"1.0 beta", "", "invalid dnspod client version \"1.0 beta\""},
      {"v1.4.0", "ops@example.org\r\nX-Injected: 1",
       "contact e-mail must be printable ASCII without spaces, parentheses or backslashes"},
      {"v1.4.0", "ops", "contact e-mail must be one local part, \"@\" and a domain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.contact_email);
    FakeDnsService service;
    auto adapter = DnspodProvider::New(
        kBase, "12345", "tok-abc", std::shared_ptr<platform::HttpClient>(&service, [](auto*) {}),
        {.logger = {}, .version = c.version, .contact_email = c.contact_email});
    ASSERT_FALSE(adapter);
    EXPECT_EQ(adapter.error().Message(), c.error);
  }
}

TEST(DnspodTest, ListsEveryPageAndAnEmptyZone) {
  FakeDnspod fake;
  checks::AddHosts(fake.service, kZone, 250);
  fake.service.AddRecord(kZone, {.id = {},
                                 .name = "Example.org",
                                 .type = "MX",
                                 .value = "mx.example.org.",
                                 .ttl = 3600,
                                 .comment = "brivel:m-1"});
  auto adapter = fake.Adapter();
  auto records = adapter->ListRecords(Ctx(), " Example.org. ");
  ASSERT_TRUE(records) << records.error().Message();
  ASSERT_EQ(records->size(), 251u);
  EXPECT_EQ(records->front().name, "h0.Example.org");
  EXPECT_EQ(records->back(), (Record{.id = records->back().id,
                                     .name = "Example.org",
                                     .type = "MX",
                                     .value = "mx.example.org.",
                                     .ttl = 3600,
                                     .marker = "m-1"}));
  const auto pages = fake.Calls("/Record.List");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[2].FormValue("offset"), "200");
  EXPECT_EQ(pages[2].FormValue("domain"), "Example.org");

  auto empty = adapter->ListRecords(Ctx(), "empty.org");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
}

TEST(DnspodTest, CreateSetsTheMarkerWithRecordRemark) {
  FakeDnspod fake;
  fake.ids_as_numbers = true;
  auto adapter = fake.Adapter();
  auto created =
      adapter->CreateRecord(Ctx(), "Example.org.", A("Home.Example.org", "192.0.2.7", "mut-1"));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(*created, A("Home.Example.org", "192.0.2.7", "mut-1", 600, created->id));
  const auto creates = fake.Calls("/Record.Create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].FormValue("sub_domain"), "Home");
  EXPECT_EQ(creates[0].FormValue("record_line"), "\xE9\xBB\x98\xE8\xAE\xA4");
  const auto remarks = fake.Calls("/Record.Remark");
  ASSERT_EQ(remarks.size(), 1u);
  EXPECT_EQ(remarks[0].FormValue("record_id"), created->id);
  EXPECT_EQ(remarks[0].FormValue("remark"), "brivel:mut-1");
  auto listed = adapter->ListRecords(Ctx(), kZone);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().marker, "mut-1");

  ASSERT_TRUE(adapter->CreateRecord(Ctx(), kZone, A("b.Example.org", "192.0.2.8")));
  EXPECT_EQ(fake.Calls("/Record.Remark").size(), 1u);
}

TEST(DnspodTest, CreateReturnsTheRecordWhenTheMarkerCallFails) {
  FakeDnspod fake;
  fake.service.Inject("POST", "/Record.Remark", Status("-2", "too many requests"));
  auto adapter = fake.Adapter();
  auto created = adapter->CreateRecord(Ctx(), kZone, A("home.Example.org", "192.0.2.7", "mut-1"));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_FALSE(created->id.empty());
  EXPECT_EQ(created->marker, "");
  EXPECT_EQ(fake.Calls("/Record.Create").size(), 1u);
}

TEST(DnspodTest, CreateWithoutARecordIdFails) {
  FakeDnspod fake;
  fake.service.Inject("POST", "/Record.Create",
                      Status("1", "ok", {{"record", {{"name", "home"}}}}));
  auto adapter = fake.Adapter();
  auto created = adapter->CreateRecord(Ctx(), kZone, A("home.Example.org", "192.0.2.7", "m"));
  ASSERT_FALSE(created);
  EXPECT_EQ(Cause(created.error()), "dnspod returned no record ID");
  EXPECT_TRUE(apperror::IsKind(created.error(), apperror::kPermanentProvider));
  EXPECT_TRUE(fake.Calls("/Record.Remark").empty());
}

TEST(DnspodTest, UpdateSendsNoRemarkAndDeleteReportsAbsence) {
  FakeDnspod fake;
  const std::string id = fake.service.AddRecord(kZone, {.id = {},
                                                        .name = "home.Example.org",
                                                        .type = "A",
                                                        .value = "192.0.2.1",
                                                        .ttl = 600,
                                                        .comment = "brivel:old"});
  auto adapter = fake.Adapter();
  auto updated =
      adapter->UpdateRecord(Ctx(), kZone, A("home.Example.org", "192.0.2.2", {}, 120, id));
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(*updated, A("home.Example.org", "192.0.2.2", {}, 120, id));
  EXPECT_EQ(fake.service.FindRecord(kZone, id)->comment, "brivel:old");
  EXPECT_EQ(fake.Calls("/Record.Modify")[0].FormValue("ttl"), "120");

  auto negative =
      adapter->UpdateRecord(Ctx(), kZone, A("home.Example.org", "192.0.2.2", {}, -1, id));
  ASSERT_FALSE(negative);
  EXPECT_EQ(Cause(negative.error()), "dnspod record name, value, and TTL are invalid");

  ASSERT_TRUE(adapter->DeleteRecord(Ctx(), kZone, A("home.Example.org", "192.0.2.2", {}, 0, id)));
  EXPECT_EQ(fake.Calls("/Record.Remove").size(), 1u);
  auto again = adapter->DeleteRecord(Ctx(), kZone, A("home.Example.org", "192.0.2.2", {}, 0, id));
  ASSERT_FALSE(again);
  EXPECT_TRUE(apperror::IsKind(again.error(), apperror::kNotFound));
}

TEST(DnspodTest, ClassifiesServiceErrors) {
  const std::vector<checks::AnswerCase> cases = {
      {Status("-1", "Login failed"), apperror::kPermanentProvider,
       "dnspod authentication failed: Login failed"},
      {Status("-8", "Too many failures"), apperror::kPermanentProvider,
       "dnspod authentication failed: Too many failures"},
      {Status("-2", "API usage limited"), apperror::kRateLimit,
       "dnspod rate limit exceeded: API usage limited"},
      {Status("-7", "Enterprise account"), apperror::kPermanentProvider,
       "dnspod API error -7: Enterprise account"},
      {FakeDnsService::Json(200, "[]"), apperror::kPermanentProvider,
       "invalid DNSPod API response"},
      {FakeDnsService::Json(403, "{}"), apperror::kAuthorization, "dnspod access denied"},
      {FakeDnsService::Json(429, "{}"), apperror::kRateLimit, "dnspod rate limit exceeded"},
      {FakeDnsService::Json(500, "{}"), apperror::kTemporary, "dnspod service returned HTTP 500"},
  };
  checks::ExpectAnswerCases("dnspod", cases, [](const Answer& answer) {
    FakeDnspod fake;
    fake.service.Inject("POST", "/User.Detail", answer);
    return fake.Adapter()->TestConnection(Ctx());
  });
}

TEST(DnspodTest, ALostMarkerAnswerStillLeavesAMarkedRecord) {
  FakeDnspod fake;
  fake.service.LoseAnswers("POST", "/Record.Remark");
  auto adapter = fake.Adapter();
  auto created = adapter->CreateRecord(Ctx(), kZone, A("home.Example.org", "192.0.2.7", "mut-1"));
  ASSERT_TRUE(created) << created.error().Message();
  auto listed = adapter->ListRecords(Ctx(), kZone);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, created->id);
  EXPECT_EQ(listed->front().marker, "mut-1");
  EXPECT_EQ(fake.Calls("/Record.Create").size(), 1u);
}

}  // namespace
}  // namespace brivel::provider::dnspod
