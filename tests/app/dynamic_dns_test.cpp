// The product's main job, in one process: the components wired as start-up
// wires them over a database file, a WAN source probing two loopback TLS echo
// servers (one per address family), a Tailscale source on a loopback fake
// API, and a Cloudflare account whose API is a loopback fake holding one zone.
// The scheduler runs its passes on a fake ticker and a fake clock; nothing
// else drives the DNS records.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/wiring.hpp"
#include "domain/provider/provider.hpp"
#include "platform/core/time_text.hpp"
#include "platform/encoding/url.hpp"
#include "support/fake_cloudflare.hpp"
#include "support/fake_tailscale.hpp"
#include "support/fake_ticker.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificate_authority.hpp"
#include "support/test_env.hpp"

namespace brivel::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testsupport::FakeCloudflare;
using testsupport::JsonReply;
using testsupport::LoopbackFamily;
using testsupport::LoopbackHttpServer;
using testsupport::LoopbackReply;
using testsupport::LoopbackRequest;
using testsupport::TestCertificateAuthority;

const platform::Context kCtx = platform::Context::Background();
const platform::Time kT0 = *platform::ParseTime("2026-05-01T12:00:00Z");
constexpr std::string_view kToken = "cf-token-e2e";
constexpr std::string_view kTailscaleKey = "tskey-api-e2e";

// An address echo that answers with whatever it is told.
class Answer {
 public:
  explicit Answer(std::string body) : body_(std::move(body)) {}
  void Set(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }
  LoopbackReply Handle() const {
    std::lock_guard lock(mu_);
    return JsonReply(200, body_);
  }

 private:
  mutable std::mutex mu_;  // guards body_
  std::string body_;
};

std::string Devices(bool both) {
  json devices =
      json::array({{{"id", "n1"}, {"name", "laptop.tail.ts.net"}, {"addresses", {"100.64.0.1"}}}});
  if (both) {
    devices.push_back({{"id", "n2"}, {"name", "phone.tail.ts.net"}, {"addresses", {"100.64.0.2"}}});
  }
  return json{{"devices", devices}}.dump();
}

class DynamicDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config cfg = config::Defaults();
    cfg.database_path = (dir_.path() / "brivel.db").string();
    cfg.provider_endpoints["cloudflare"] = cloudflare_server_.Url("/client/v4");
    cfg.tailscale_endpoint = tailscale_server_.Url("");
    grace_ = cfg.safe_delete_grace_period;

    platform::CurlHttpClientOptions client_options;
    client_options.ca_file = TestCertificateAuthority::Shared().CaFile();
    WireOptions options{
        .http_client = platform::NewCurlHttpClient(client_options),
        .env = env_,
        .new_ticker =
            [this](std::chrono::nanoseconds) {
              auto ticker = std::make_unique<testsupport::FakeTicker>(&ticker_stopped_);
              ticker_ = ticker.get();
              return ticker;
            },
    };
    const config::EnvLookup no_environment = [](std::string_view) {
      return std::optional<std::string>();
    };
    auto wired =
        Wire(kCtx, cfg, no_environment, platform::Logger(log_, clock_), options, cleanups_);
    ASSERT_TRUE(wired) << wired.error().Message();
    c_ = std::move(*wired);
  }

  void TearDown() override {
    if (scheduling_.joinable()) {
      cancel_scheduler_.Cancel();
      scheduling_.join();
      EXPECT_TRUE(ticker_stopped_);
    }
    c_ = Components{};
    EXPECT_TRUE(cleanups_.RunAll(platform::Ok()));
    // The credentials never reach a log line.
    for (const auto& r : log_->Records()) {
      std::string line = r.message;
      for (const auto& a : r.attrs) line += " " + a.key + "=" + a.value.Text();
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
      EXPECT_EQ(line.find(kTailscaleKey), std::string::npos) << line;
    }
  }

  // Starts the scheduler as start-up does; its first pass runs at once.
  void StartScheduler() {
    auto [ctx, cancel] = platform::WithCancel(kCtx);
    cancel_scheduler_ = cancel;
    scheduling_ = std::jthread([this, ctx = ctx] { c_.scheduler->Start(ctx); });
    WaitForPasses(1);
  }

  std::int64_t Count(std::string_view sql) {
    auto row = c_.db->QueryOne(kCtx, sql);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Int64(0) : -1;
  }
  std::int64_t FinishedRuns() {
    return Count("SELECT COUNT(*) FROM reconcile_runs WHERE finished_at IS NOT NULL");
  }
  // Managed records marked stale, and of those marked pending deletion.
  std::pair<std::int64_t, std::int64_t> SafeDeleteMarks() {
    return {Count("SELECT COUNT(*) FROM managed_dns_records WHERE stale_at IS NOT NULL"),
            Count("SELECT COUNT(*) FROM managed_dns_records WHERE pending_delete_at IS NOT NULL")};
  }
  std::size_t Skipped() {
    return log_->With("scheduled reconciliation skipped because a run is active").size();
  }

  void WaitForPasses(std::int64_t runs) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (FinishedRuns() < runs && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(FinishedRuns(), runs);
  }

  // One scheduled pass: a tick, again while the previous pass is still
  // winding down (the scheduler drops such ticks), until a run has ended.
  void Pass() {
    const std::int64_t runs = FinishedRuns();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t skipped = Skipped();
      ticker_.load()->Tick(clock_.Now());
      while (FinishedRuns() == runs && Skipped() == skipped &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      if (FinishedRuns() > runs) break;
    }
    WaitForPasses(runs + 1);
  }

  std::string LastRun() {
    auto row = c_.db->QueryOne(
        kCtx,
        "SELECT status || ' c' || created_count || ' u' || updated_count || ' d' || "
        "deleted_count || ' e' || error_count FROM reconcile_runs ORDER BY rowid DESC LIMIT 1");
    EXPECT_TRUE(row);
    return row ? row->Text(0) : "";
  }

  testsupport::TempDir dir_;
  platform::FakeClock clock_{kT0};
  const platform::Env env_ = testsupport::EnvWithClock(clock_);
  std::shared_ptr<testsupport::LogCapture> log_ = std::make_shared<testsupport::LogCapture>();

  Answer echo4_{"203.0.113.10\n"};
  Answer echo6_{"2001:db8::10\n"};
  testsupport::FakeTailscale tailscale_{std::string(kTailscaleKey), Devices(true)};
  FakeCloudflare cloudflare_{std::string(kToken),
                             {
                                 {"u1", "www.example.com", "A", "198.51.100.7", nullptr},
                                 {"u2", "example.com", "TXT", "\"v=spf1 -all\"", nullptr},
                                 {"u3", "home.example.com", "TXT", "\"hello\"", "set by hand"},
                             }};
  LoopbackHttpServer echo4_server_{
      [this](const LoopbackRequest&) { return echo4_.Handle(); },
      {.family = LoopbackFamily::kIPv4, .tls = &TestCertificateAuthority::Shared()}};
  LoopbackHttpServer echo6_server_{
      [this](const LoopbackRequest&) { return echo6_.Handle(); },
      {.family = LoopbackFamily::kIPv6, .tls = &TestCertificateAuthority::Shared()}};
  LoopbackHttpServer tailscale_server_{
      [this](const LoopbackRequest& r) { return tailscale_.Handle(r); },
      {.tls = &TestCertificateAuthority::Shared()}};
  LoopbackHttpServer cloudflare_server_{
      [this](const LoopbackRequest& r) {
        try {
          return cloudflare_.Handle(r);
        } catch (const json::exception& e) {  // a body the adapter should never send
          ADD_FAILURE() << r.method << " " << r.target << ": " << e.what();
          return JsonReply(400, R"({"success":false,"errors":[]})");
        }
      },
      {.tls = &TestCertificateAuthority::Shared()}};

  std::chrono::nanoseconds grace_{};
  Cleanups cleanups_;
  Components c_;
  std::atomic<testsupport::FakeTicker*> ticker_ = nullptr;
  std::atomic<bool> ticker_stopped_ = false;
  platform::CancelHandle cancel_scheduler_;
  std::jthread scheduling_;
};

const std::vector<std::string> kUnmanaged = {
    "www.example.com A 198.51.100.7",
    "example.com TXT \"v=spf1 -all\"",
    "home.example.com TXT \"hello\"",
};

TEST_F(DynamicDnsTest, KeepsTheRecordsInStepOnItsOwn) {
  // The operator's set-up: a provider account, its zone, a WAN source and a
  // DDNS record for "home" in both families.
  auto provider = c_.provider_manager->CreateCloudflare(kCtx, "cloudflare", kToken, true);
  ASSERT_TRUE(provider) << provider.error().Message();
  auto zone = c_.zone_manager->Create(kCtx, provider->id, "example.com", "", 300, true);
  ASSERT_TRUE(zone) << zone.error().Message();
  auto wan = c_.source_manager->CreateWanIP(
      kCtx, "home",
      source::wanip::Config{.ipv4 = {.enabled = true, .api_urls = {echo4_server_.Url("/")}},
                            .ipv6 = {.enabled = true, .api_urls = {echo6_server_.Url("/")}}},
      true);
  ASSERT_TRUE(wan) << wan.error().Message();
  std::vector<std::string> ddns_ids;
  for (std::string type : {"A", "AAAA"}) {
    auto ddns = c_.ddns_manager->Create(kCtx, {.source_id = wan->id,
                                               .zone_id = zone->id,
                                               .record_name = "home",
                                               .record_type = type,
                                               .ttl = 300,
                                               .enabled = true});
    ASSERT_TRUE(ddns) << ddns.error().Message();
    ddns_ids.push_back(ddns->id);
  }
  (void)cloudflare_.TakeWrites();

  // 1. First pass: both records created with the marker comment; the
  // unmanaged records untouched.
  StartScheduler();
  EXPECT_EQ(LastRun(), "succeeded c2 u0 d0 e0");
  EXPECT_THAT(cloudflare_.TakeWrites(),
              UnorderedElementsAre("POST home.example.com A", "POST home.example.com AAAA"));
  EXPECT_THAT(cloudflare_.Records(),
              UnorderedElementsAre(kUnmanaged[0], kUnmanaged[1], kUnmanaged[2],
                                   "home.example.com A 203.0.113.10 marked",
                                   "home.example.com AAAA 2001:db8::10 marked"));
  const std::string a_id = cloudflare_.IdOf("home.example.com", "A");
  const std::string aaaa_id = cloudflare_.IdOf("home.example.com", "AAAA");

  // 2. New addresses: both records updated in place, nothing created.
  echo4_.Set("203.0.113.20\n");
  echo6_.Set("2001:db8::20\n");
  clock_.Advance(5min);
  Pass();
  EXPECT_EQ(LastRun(), "succeeded c0 u2 d0 e0");
  EXPECT_THAT(cloudflare_.TakeWrites(),
              UnorderedElementsAre("PATCH home.example.com A", "PATCH home.example.com AAAA"));
  EXPECT_EQ(cloudflare_.IdOf("home.example.com", "A"), a_id);
  EXPECT_EQ(cloudflare_.IdOf("home.example.com", "AAAA"), aaaa_id);
  EXPECT_THAT(cloudflare_.Records(),
              UnorderedElementsAre(kUnmanaged[0], kUnmanaged[1], kUnmanaged[2],
                                   "home.example.com A 203.0.113.20 marked",
                                   "home.example.com AAAA 2001:db8::20 marked"));

  // 3. Nothing changed: no provider write at all.
  clock_.Advance(5min);
  Pass();
  EXPECT_EQ(LastRun(), "succeeded c0 u0 d0 e0");
  EXPECT_THAT(cloudflare_.TakeWrites(), IsEmpty());

  // 4. The DDNS record retired: its records go stale and stay until the
  // grace period has passed, then they are deleted.
  for (const std::string& id : ddns_ids) ASSERT_TRUE(c_.ddns_manager->Retire(kCtx, id));
  clock_.Advance(5min);
  Pass();
  EXPECT_THAT(cloudflare_.TakeWrites(), IsEmpty());
  EXPECT_EQ(SafeDeleteMarks(), std::make_pair(std::int64_t{2}, std::int64_t{0}));
  clock_.Advance(grace_ - 1min);
  Pass();
  EXPECT_THAT(cloudflare_.TakeWrites(), IsEmpty());
  EXPECT_EQ(cloudflare_.Records().size(), 5u);
  // Past the grace period one pass marks them pending deletion, the next
  // deletes them.
  clock_.Advance(2min);
  Pass();
  EXPECT_THAT(cloudflare_.TakeWrites(), IsEmpty());
  EXPECT_EQ(SafeDeleteMarks(), std::make_pair(std::int64_t{2}, std::int64_t{2}));
  Pass();
  EXPECT_EQ(LastRun(), "succeeded c0 u0 d2 e0");
  EXPECT_THAT(cloudflare_.TakeWrites(),
              UnorderedElementsAre("DELETE home.example.com A", "DELETE home.example.com AAAA"));
  EXPECT_THAT(cloudflare_.Records(),
              UnorderedElementsAre(kUnmanaged[0], kUnmanaged[1], kUnmanaged[2]));

  // 5. A Tailscale source with two devices, each published: their records
  // appear. A device removed from the tailnet takes the same stale-then-
  // delete path.
  auto tailnet =
      c_.source_manager->CreateTailscale(kCtx, "tailnet", "example.com", kTailscaleKey, true);
  ASSERT_TRUE(tailnet) << tailnet.error().Message();
  std::vector<repository::DNSNode> nodes;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (nodes.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    auto listed = c_.node_store->ListForDNS(kCtx);
    ASSERT_TRUE(listed) << listed.error().Message();
    nodes = *listed;
  }
  ASSERT_EQ(nodes.size(), 2u);
  for (const auto& node : nodes) {
    auto publication = c_.publication_manager->Create(kCtx, {.node_id = node.id,
                                                             .zone_id = zone->id,
                                                             .mode = "automatic",
                                                             .record_type = "A",
                                                             .enabled = true});
    ASSERT_TRUE(publication) << publication.error().Message();
  }
  clock_.Advance(5min);
  Pass();
  EXPECT_THAT(cloudflare_.TakeWrites(),
              UnorderedElementsAre("POST laptop.example.com A", "POST phone.example.com A"));
  EXPECT_THAT(cloudflare_.Records(),
              UnorderedElementsAre(kUnmanaged[0], kUnmanaged[1], kUnmanaged[2],
                                   "laptop.example.com A 100.64.0.1 marked",
                                   "phone.example.com A 100.64.0.2 marked"));

  tailscale_.SetDevices(Devices(false));
  clock_.Advance(5min);
  Pass();
  EXPECT_THAT(cloudflare_.TakeWrites(), IsEmpty());
  clock_.Advance(grace_ - 1min);
  Pass();
  EXPECT_THAT(cloudflare_.TakeWrites(), IsEmpty());
  clock_.Advance(2min);
  Pass();
  EXPECT_THAT(cloudflare_.TakeWrites(), IsEmpty());
  Pass();
  EXPECT_THAT(cloudflare_.TakeWrites(), ElementsAre("DELETE phone.example.com A"));
  EXPECT_THAT(cloudflare_.Records(),
              UnorderedElementsAre(kUnmanaged[0], kUnmanaged[1], kUnmanaged[2],
                                   "laptop.example.com A 100.64.0.1 marked"));
}

}  // namespace
}  // namespace brivel::app
