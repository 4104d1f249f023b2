// The update checker against a release feed served over loopback TLS.
#include "service/update/update.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/json/status.hpp"
#include "platform/core/time_text.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_http_server.hpp"

namespace brivel::update {
namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackReply;
using testsupport::LoopbackRequest;
using testsupport::TestCertificateAuthority;

const platform::Context kCtx = platform::Context::Background();

// Sets no entity tag and leaves the status at its default, so tests that need either set it
// themselves.
LoopbackReply Reply(std::string body) {
  LoopbackReply reply;
  reply.body = std::move(body);
  return reply;
}
LoopbackReply ReplyStatus(int status) {
  LoopbackReply reply;
  reply.status = status;
  return reply;
}
const platform::Time kT0 = *platform::ParseTime("2026-05-01T12:00:00Z");
// A SHA-256 digest in hex has 64 digits; the validation cases change the length and the alphabet
// separately.
const std::string kSha(64, 'a');

// The size and digest only have to be well formed, as no test downloads an asset.
nlohmann::json Asset(std::string os, std::string arch) {
  return {{"os", os},
          {"arch", arch},
          {"url", "https://downloads.example.com/brivel-" + os + "-" + arch},
          {"sha256", kSha},
          {"size", 1024}};
}

// The first asset is for the platform the test runs on, the second for windows/amd64. Tests
// address them by index. The two must differ, because a manifest with the same platform twice is
// refused.
nlohmann::json Release(std::string version) {
  return {{"version", version},
          {"published_at", "2026-04-30T10:00:00+02:00"},
          {"download_url", "https://example.com/releases/" + version},
          {"release_notes_url", "https://example.com/notes/" + version},
          {"assets", nlohmann::json::array({Asset(std::string(kOS), std::string(kArch)),
                                            Asset("windows", "amd64")})}};
}

// A valid manifest, built anew on each call so that a test can change its copy. The beta channel
// carries the higher version, which tells the two channels apart in the results.
nlohmann::json Manifest() {
  return {{"schema_version", 1},
          {"generated_at", "2026-04-30T10:00:00Z"},
          {"channels", {{"stable", Release("v1.2.0")}, {"beta", Release("v1.3.0-beta.1")}}}};
}

TEST(UpdateStateTest, TextsRoundTripAndOthersAreRefused) {
  const struct {
    UpdateState state;
    std::string_view text;
  } cases[] = {
      {UpdateState::kDisabled, "disabled"},   {UpdateState::kUnsupported, "unsupported"},
      {UpdateState::kUnknown, "unknown"},     {UpdateState::kUpToDate, "up_to_date"},
      {UpdateState::kAvailable, "available"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToString(c.state), c.text);
    EXPECT_EQ(ParseUpdateState(c.text), c.state) << c.text;
  }
  // Parsing is exact: neither a different case, a hyphen for the underscore nor a trailing space
  // is forgiven.
  for (std::string_view other : {"", "Available", "up-to-date", "available "}) {
    EXPECT_EQ(ParseUpdateState(other), std::nullopt) << other;
  }
}

TEST(UpdateVersionTest, NormaliseAndCompare) {
  // An empty result means that the text is no version. Outer spaces are trimmed and a missing "v"
  // is added, but a capital "V", a part left out, a leading zero or an empty suffix is refused. In
  // the last entry the hyphen comes after the plus sign, so it belongs to the build metadata and
  // does not start a prerelease.
  const std::pair<std::string, std::string> normalised[] = {
      {" 1.2.0 ", "v1.2.0"},
      {"v1.2.0-rc.1+build.5", "v1.2.0-rc.1+build.5"},
      {"dev", ""},
      {"DEV", ""},
      {"Test-Version", ""},
      {"", ""},
      {"v1.2", ""},
      {"v01.2.0", ""},
      {"v1.2.0-01", ""},
      {"v1.2.0-", ""},
      {"v1.2.0+", ""},
      {"V1.2.0", ""},
      {"v1.0.0+g1a2b3c4-dirty", "v1.0.0+g1a2b3c4-dirty"},
  };
  for (const auto& [in, want] : normalised) EXPECT_EQ(NormalizeVersion(in), want) << in;
  // For display, a text that is no version is kept once trimmed, and only a blank one falls back
  // to "dev".
  EXPECT_EQ(DisplayVersion("1.2.0"), "v1.2.0");
  EXPECT_EQ(DisplayVersion(" nightly "), "nightly");
  EXPECT_EQ(DisplayVersion("  "), "dev");

  // Each version ranks below the next.
  const std::string ordered[] = {"v1.0.0-alpha",
                                 "v1.0.0-alpha.1",
                                 "v1.0.0-alpha.beta",
                                 "v1.0.0-beta",
                                 "v1.0.0-beta.2",
                                 "v1.0.0-beta.11",
                                 "v1.0.0-rc.1",
                                 "v1.0.0",
                                 "v1.0.1",
                                 "v1.2.0",
                                 "v1.10.0",
                                 "v2.0.0",
                                 "v10000000000000000000000.0.0"};
  // Neighbours are compared in both directions, which catches a comparison that is right only one
  // way round. beta.2 before beta.11 and v1.2.0 before v1.10.0 need numeric comparison, as text
  // would order them the other way. The last major version has more than twenty digits and so does
  // not fit a 64-bit integer.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(CompareVersions(ordered[i], ordered[i + 1]), 0) << ordered[i];
    EXPECT_GT(CompareVersions(ordered[i + 1], ordered[i]), 0) << ordered[i];
  }
  // Build metadata takes no part in precedence, so the two versions rank as equal though their
  // texts differ.
  EXPECT_EQ(CompareVersions("v1.2.0+a", "v1.2.0+b"), 0);
}

// Each case makes one change to a valid manifest, so a refusal can only come from that change. A
// last part checks how the channel and the platform select what is returned.
TEST(UpdateManifestTest, Validation) {
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> change;
    std::string want;  // error message prefix, or "" for success
    // Most cases edit the stable channel, so a case names another one only where the selection
    // itself matters.
    std::string channel = "stable";
  };
  const std::string invalid_asset = "update manifest contains an invalid platform asset";
  // Unknown members are refused anywhere in the document, also in a channel that was not asked
  // for. Decoding errors carry a "decode update manifest:" prefix; the rules on content have
  // messages of their own. The unchanged manifest passes on beta although its version is a
  // prerelease, which stable does not allow.
  const Case cases[] = {
      {"valid", [](nlohmann::json&) {}, ""},
      {"extra member", [](nlohmann::json& m) { m["extra"] = 1; },
       "decode update manifest: json: unknown field"},
      {"extra member in another channel", [](nlohmann::json& m) { m["channels"]["beta"]["x"] = 1; },
       "decode update manifest: json: unknown field"},
      {"extra member in an asset",
       [](nlohmann::json& m) { m["channels"]["stable"]["assets"][0]["x"] = 1; },
       "decode update manifest: json: unknown field"},
      {"size as text",
       [](nlohmann::json& m) { m["channels"]["stable"]["assets"][0]["size"] = "1"; },
       "decode update manifest: json: cannot unmarshal"},
      {"bad time", [](nlohmann::json& m) { m["generated_at"] = "2026-04-30"; },
       "decode update manifest:"},
      {"schema 2", [](nlohmann::json& m) { m["schema_version"] = 2; },
       "update manifest has an unsupported schema version"},
      {"no generated_at", [](nlohmann::json& m) { m.erase("generated_at"); },
       "update manifest is missing generated_at"},
      {"no channel", [](nlohmann::json& m) { m["channels"].erase("stable"); },
       "update manifest does not contain the configured channel"},
      {"bad version", [](nlohmann::json& m) { m["channels"]["stable"]["version"] = "1.2"; },
       "update manifest contains an invalid version"},
      {"prerelease on stable",
       [](nlohmann::json& m) { m["channels"]["stable"]["version"] = "v1.2.0-rc.1"; },
       "stable update channel contains a prerelease version"},
      {"prerelease on beta", [](nlohmann::json&) {}, "", "beta"},
      {"no published_at", [](nlohmann::json& m) { m["channels"]["stable"].erase("published_at"); },
       "update manifest is missing published_at"},
      {"http download",
       [](nlohmann::json& m) { m["channels"]["stable"]["download_url"] = "http://example.com/x"; },
       "update manifest contains an invalid download URL"},
      {"download with credentials",
       [](nlohmann::json& m) {
         // HTTPS alone is not enough: a user name and password in the URL are refused too.
         m["channels"]["stable"]["download_url"] = "https://u:p@example.com/x";
       },
       "update manifest contains an invalid download URL"},
      {"notes with fragment",
       [](nlohmann::json& m) {
         // A fragment makes the notes URL invalid, while an empty notes URL is accepted in the
         // next case, so the notes are optional.
         m["channels"]["stable"]["release_notes_url"] = "https://example.com/x#a";
       },
       "update manifest contains an invalid release notes URL"},
      {"empty notes", [](nlohmann::json& m) { m["channels"]["stable"]["release_notes_url"] = ""; },
       ""},
      {"sha256 of 63 digits",
       [](nlohmann::json& m) {
         m["channels"]["stable"]["assets"][0]["sha256"] = std::string(63, 'a');
       },
       invalid_asset},
      {"sha256 not hex",
       [](nlohmann::json& m) {
         // 63 valid digits and one "g" give the right length of 64, so only a check of the digits
         // themselves can refuse it.
         m["channels"]["stable"]["assets"][0]["sha256"] = std::string(63, 'a') + "g";
       },
       invalid_asset},
      {"size 0", [](nlohmann::json& m) { m["channels"]["stable"]["assets"][0]["size"] = 0; },
       invalid_asset},
      {"unknown os", [](nlohmann::json& m) { m["channels"]["stable"]["assets"][0]["os"] = "bsd"; },
       invalid_asset},
      {"unknown arch",
       [](nlohmann::json& m) { m["channels"]["stable"]["assets"][0]["arch"] = "386"; },
       invalid_asset},
      {"duplicate platform",
       [](nlohmann::json& m) {
         // Overwrites the windows entry with a copy of the first one. Both are valid on their own,
         // so only the comparison between entries can fail.
         m["channels"]["stable"]["assets"][1] = m["channels"]["stable"]["assets"][0];
       },
       "update manifest contains duplicate platform assets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json manifest = Manifest();
    c.change(manifest);
    auto release = ParseManifest(manifest.dump(), c.channel);
    if (c.want.empty()) {
      ASSERT_TRUE(release) << release.error().Message();
    } else {
      ASSERT_FALSE(release);
      // Only the start is compared, because a decoding error goes on with details of its own.
      EXPECT_TRUE(release.error().Message().starts_with(c.want)) << release.error().Message();
    }
  }
  // The text after the first object is valid JSON as well, so the parser has to look for the end
  // of the input and not just stop after one value.
  EXPECT_EQ(ParseManifest(Manifest().dump() + " {}", "stable").error().Message(),
            "update manifest must contain one JSON object");

  // The channel decides the release; the running platform decides the asset.
  auto stable = ParseManifest(Manifest().dump(), "stable");
  ASSERT_TRUE(stable);
  EXPECT_EQ(stable->version, "v1.2.0");
  // The manifest says 10:00 at an offset of +02:00, which is 08:00 in UTC.
  EXPECT_EQ(stable->published_at, *platform::ParseTime("2026-04-30T08:00:00Z"));
  EXPECT_TRUE(stable->asset_available);
  auto beta = ParseManifest(Manifest().dump(), "beta");
  ASSERT_TRUE(beta);
  EXPECT_EQ(beta->version, "v1.3.0-beta.1");
  nlohmann::json other_platforms = Manifest();
  // Two valid assets, neither for the platform of the test. The release must still be accepted,
  // with asset_available false instead of an error.
  other_platforms["channels"]["stable"]["assets"] = {Asset("windows", "amd64"),
                                                     Asset("windows", "arm64")};
  // A version without the "v" is accepted and comes back as "v1.2.0", unlike "1.2" in the cases
  // above, which lacks a part.
  other_platforms["channels"]["stable"]["version"] = "1.2.0";
  auto windows_only = ParseManifest(other_platforms.dump(), "stable");
  ASSERT_TRUE(windows_only);
  EXPECT_EQ(windows_only->version, "v1.2.0");
  EXPECT_FALSE(windows_only->asset_available);
}

TEST(UpdateCheckerTest, Configuration) {
  const platform::FakeClock clock(kT0);
  // The client is null because this test never gets as far as a request: the checkers are either
  // only created or refuse to check.
  const auto make = [&clock](Config c) {
    return Checker::New("v1.0.0", std::move(c), nullptr, Options{.clock = &clock});
  };
  // The channel is given with spaces and a capital letter; the status must report it as "beta".
  const Config good{true, " Beta ", "https://feed.example.com/manifest.json", 24h, 2min};
  auto ok = make(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->Status().channel, "beta");
  // An enabled checker knows nothing until its first check, so it reports "unknown" and not
  // "up_to_date".
  EXPECT_EQ(ToString((*ok)->Status().state), "unknown");
  struct Case {
    std::function<void(Config&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](Config& c) { c.channel = "nightly"; }, "unsupported update channel \"nightly\""},
      {[](Config& c) { c.feed_url = "  "; }, "update feed URL must not be empty"},
      {[](Config& c) { c.feed_url = "http://feed.example.com/m.json"; },
       "invalid update feed URL: URL must be an absolute HTTPS URL without credentials"},
      {[](Config& c) { c.feed_url = "https://user:pw@feed.example.com/m.json"; },
       "invalid update feed URL: URL must be an absolute HTTPS URL without credentials"},
      {[](Config& c) { c.interval = 0s; },
       "update interval must be positive and startup delay must not be negative"},
      {[](Config& c) { c.startup_delay = -1s; },
       "update interval must be positive and startup delay must not be negative"},
  };
  for (const Case& c : cases) {
    // Each case starts from the good configuration, so an earlier change cannot cause a later
    // refusal.
    Config config = good;
    c.change(config);
    auto checker = make(config);
    ASSERT_FALSE(checker) << c.want;
    EXPECT_EQ(checker.error().Message(), c.want);
    // Disabled, nothing is validated.
    config.enabled = false;
    EXPECT_TRUE(make(config)) << c.want;
  }

  // Disabled, and a development build: no check, and Start returns at once.
  Config disabled = good;
  disabled.enabled = false;
  auto off = make(disabled);
  ASSERT_TRUE(off);
  EXPECT_EQ(ToString((*off)->Status().state), "disabled");
  // A refusal comes back as an outcome with a failure of kind "unavailable", so callers handle it
  // the same way as a failed fetch.
  CheckOutcome refused = (*off)->Check(kCtx);
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(refused.failure->kind, "unavailable");
  EXPECT_EQ(refused.failure->error.Message(), "update checks are disabled");
  (*off)->Start(kCtx);
  // The configuration is valid and enabled here. The version alone makes the state "unsupported",
  // since "dev" cannot be compared with a release.
  auto dev = Checker::New("dev", good, nullptr, Options{.clock = &clock});
  ASSERT_TRUE(dev);
  EXPECT_EQ(ToString((*dev)->Status().state), "unsupported");
  EXPECT_EQ((*dev)->Status().current_version, "dev");
  CheckOutcome dev_check = (*dev)->Check(kCtx);
  ASSERT_TRUE(dev_check.failure);
  EXPECT_EQ(dev_check.failure->error.Message(), "development builds cannot check official updates");
  (*dev)->Start(kCtx);
}

// A client that trusts the test authority.
std::shared_ptr<platform::HttpClient> TrustingClient() {
  // The loopback server's certificate comes from the test authority, so a client without this file
  // would fail the TLS handshake.
  platform::CurlHttpClientOptions options;
  options.ca_file = TestCertificateAuthority::Shared().CaFile();
  return platform::NewCurlHttpClient(options);
}

class FeedTest : public ::testing::Test {
 protected:
  // The feed's answer to each request; the default serves Manifest().
  std::function<LoopbackReply(const LoopbackRequest&)> answer_ = [](const LoopbackRequest&) {
    LoopbackReply reply;
    reply.body = Manifest().dump();
    reply.headers.Set("ETag", "\"m1\"");
    return reply;
  };
  // The handler looks up `answer_` on each request, so a test can change the feed between two
  // checks of the same checker. It must not do so while a request is being answered. The server is
  // declared after `answer_` and is therefore destroyed before it.
  testsupport::LoopbackHttpServer feed_{[this](const LoopbackRequest& r) { return answer_(r); },
                                        {.tls = &TestCertificateAuthority::Shared()}};
  std::shared_ptr<platform::HttpClient> client_ = TrustingClient();
  platform::FakeClock clock_{kT0};
  std::shared_ptr<testsupport::LogCapture> log_ = std::make_shared<testsupport::LogCapture>();

  // The clock and logger in `options` are always replaced by those of the fixture. The version is
  // passed without its "v", so the tests also see it normalised. Start would wait 2min before the
  // first check and 24h between checks.
  std::shared_ptr<Checker> NewChecker(std::string channel = "stable",
                                      std::string path = "/manifest.json", Options options = {}) {
    options.clock = &clock_;
    options.logger = platform::Logger(log_, clock_);
    auto checker = Checker::New("1.0.0", Config{true, channel, feed_.Url(path), 24h, 2min}, client_,
                                std::move(options));
    EXPECT_TRUE(checker) << checker.error().Message();
    return *checker;
  }
};

// One checker goes through a row of answers, and each step relies on the state the earlier ones
// left: the release found, the time of the last success and the entity tag. The steps cannot be
// reordered.
TEST_F(FeedTest, CheckEntityTagAndFailures) {
  auto checker = NewChecker();
  CheckOutcome first = checker->Check(kCtx);
  // The streamed text is evaluated only when the assertion fails, so the failure is not
  // dereferenced while it is empty.
  ASSERT_FALSE(first.failure) << first.failure->error.Message();
  const UpdateStatus& s = first.status;
  EXPECT_EQ(s.current_version, "v1.0.0");
  EXPECT_EQ(s.latest_version, "v1.2.0");
  EXPECT_EQ(ToString(s.state), "available");
  EXPECT_TRUE(s.asset_available);
  EXPECT_EQ(s.download_url, "https://example.com/releases/v1.2.0");
  EXPECT_EQ(s.checked_at, kT0);
  EXPECT_EQ(s.last_attempt_at, kT0);
  EXPECT_FALSE(s.checking);
  nlohmann::ordered_json json;
  api::json::ToJson(json, s);
  // The whole text is compared, so the order of the members counts too. Times are written in UTC,
  // and last_error and next_check_at do not appear because nothing has set them.
  EXPECT_EQ(json.dump(),
            R"({"current_version":"v1.0.0","latest_version":"v1.2.0","channel":"stable",)"
            R"("state":"available","enabled":true,"checking":false,"asset_available":true,)"
            R"("checked_at":"2026-05-01T12:00:00Z","last_attempt_at":"2026-05-01T12:00:00Z",)"
            R"("published_at":"2026-04-30T08:00:00Z",)"
            R"("download_url":"https://example.com/releases/v1.2.0",)"
            R"("release_notes_url":"https://example.com/notes/v1.2.0","result_stale":false})");
  const LoopbackRequest sent = feed_.Requests().at(0);
  EXPECT_EQ(sent.headers.Get("User-Agent"),
            "Brivel/v1.0.0 (" + std::string(kOS) + "/" + std::string(kArch) + ")");
  EXPECT_EQ(sent.headers.Get("Accept"), "application/json");
  // There is no earlier answer to refer to, so the first request must not be conditional. Get
  // yields an empty text for the missing header.
  EXPECT_EQ(sent.headers.Get("If-None-Match"), "");

  // A bad manifest keeps the release; the failure is stale against the earlier success.
  answer_ = [](const LoopbackRequest&) { return Reply(R"({"schema_version":2})"); };
  clock_.Advance(1h);
  CheckOutcome bad = checker->Check(kCtx);
  ASSERT_TRUE(bad.failure);
  EXPECT_EQ(bad.failure->kind, "manifest");
  EXPECT_EQ(bad.failure->error.Message(), "update manifest has an unsupported schema version");
  // The status carries a general sentence, while the failure keeps the exact cause.
  EXPECT_EQ(bad.status.last_error, "update feed returned an invalid manifest");
  EXPECT_TRUE(bad.status.result_stale);
  EXPECT_EQ(bad.status.latest_version, "v1.2.0");
  // The last success and the last attempt part ways here: checked_at stays at kT0 and
  // last_attempt_at moves on by an hour. That gap is what makes the result stale.
  EXPECT_EQ(bad.status.checked_at, kT0);
  EXPECT_EQ(bad.status.last_attempt_at, kT0 + 1h);

  // Not modified: the earlier release stays, the check counts as a success.
  answer_ = [](const LoopbackRequest& r) {
    // Answers 304 only if the tag of the first check is sent, and 500 otherwise. The success below
    // therefore proves that the bad manifest in between did not discard the tag.
    LoopbackReply reply = ReplyStatus(r.headers.Get("If-None-Match") == "\"m1\"" ? 304 : 500);
    reply.headers.Set("ETag", "\"m1\"");
    return reply;
  };
  clock_.Advance(1h);
  CheckOutcome same = checker->Check(kCtx);
  ASSERT_FALSE(same.failure) << same.failure->error.Message();
  EXPECT_EQ(same.status.checked_at, kT0 + 2h);
  // A 304 has no manifest to read, but it confirms the known release, so it clears the error and
  // the stale flag and moves checked_at on.
  EXPECT_EQ(same.status.last_error, "");
  EXPECT_FALSE(same.status.result_stale);
  EXPECT_EQ(same.status.latest_version, "v1.2.0");

  answer_ = [](const LoopbackRequest&) { return ReplyStatus(503); };
  // An HTTP status is a failure of kind "feed", unlike the "manifest" failure above, where the
  // answer arrived but could not be used.
  CheckOutcome down = checker->Check(kCtx);
  ASSERT_TRUE(down.failure);
  EXPECT_EQ(down.failure->kind, "feed");
  EXPECT_EQ(down.failure->error.Message(), "update feed returned HTTP 503");
  EXPECT_EQ(down.status.last_error, "could not reach update feed");

  // A release older than the running version reads as up to date. Failed
  // checks kept the last entity tag.
  answer_ = [](const LoopbackRequest&) {
    nlohmann::json m = Manifest();
    // The running version is v1.0.0, so v0.9.0 is no update. The only asset is for another
    // platform, which must show in asset_available without changing the state.
    m["channels"]["stable"]["version"] = "v0.9.0";
    m["channels"]["stable"]["assets"] = {Asset("windows", "amd64")};
    return Reply(m.dump());
  };
  CheckOutcome older = checker->Check(kCtx);
  ASSERT_FALSE(older.failure);
  EXPECT_EQ(ToString(older.status.state), "up_to_date");
  EXPECT_FALSE(older.status.asset_available);
  // Still the tag from the earlier answers, although the 503 came in between.
  EXPECT_EQ(feed_.Requests().back().headers.Get("If-None-Match"), "\"m1\"");
}

TEST_F(FeedTest, FirstFailureIsNotStaleAndChannelPicksRelease) {
  // Each object is valid alone, but the body holds two, so the very first check fails.
  answer_ = [](const LoopbackRequest&) { return Reply("{} {}"); };
  auto checker = NewChecker("beta");
  CheckOutcome bad = checker->Check(kCtx);
  ASSERT_TRUE(bad.failure);
  EXPECT_EQ(bad.failure->error.Message(), "update manifest must contain one JSON object");
  // Stale means that an older success is still being shown. Without one there is nothing to be
  // stale, and the state stays "unknown".
  EXPECT_FALSE(bad.status.result_stale);
  EXPECT_EQ(ToString(bad.status.state), "unknown");

  // One byte over the limit and nothing but spaces. The size has to be checked before parsing, or
  // the error would be about the JSON.
  answer_ = [](const LoopbackRequest&) { return Reply(std::string(kMaxManifestBytes + 1, ' ')); };
  EXPECT_EQ(checker->Check(kCtx).failure->error.Message(), "update manifest exceeds maximum size");

  answer_ = [](const LoopbackRequest&) { return Reply(Manifest().dump()); };
  CheckOutcome beta = checker->Check(kCtx);
  ASSERT_FALSE(beta.failure);
  // After two failures the same checker succeeds, and takes the beta release though stable is in
  // the manifest as well.
  EXPECT_EQ(beta.status.latest_version, "v1.3.0-beta.1");
  EXPECT_EQ(ToString(beta.status.state), "available");
}

TEST_F(FeedTest, Redirects) {
  // The paths form a chain: /r1 leads to /r2, then /r3, then the manifest. Starting at /r2 takes
  // two redirects and is allowed; starting at /r1 takes three and is not. A path without a
  // location serves the manifest.
  answer_ = [this](const LoopbackRequest& r) {
    LoopbackReply reply;
    std::string location;
    if (r.target == "/r1") location = feed_.Url("/r2");
    if (r.target == "/r2") location = feed_.Url("/r3");
    if (r.target == "/r3") location = feed_.Url("/manifest.json");
    // The same server under another host name, so only the change of host can be the reason for
    // refusing it.
    if (r.target == "/other-host") location = feed_.LocalhostUrl("/manifest.json");
    // Host and port stay the same and only the scheme drops to HTTP, which must be refused before
    // the feed is read without TLS.
    if (r.target == "/plain") location = "http://127.0.0.1:" + std::to_string(feed_.Port()) + "/m";
    if (location.empty()) {
      reply.body = Manifest().dump();
    } else {
      reply.status = 302;
      reply.headers.Set("Location", location);
    }
    return reply;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"/r2", ""},  // two redirects
      {"/r1", "too many update feed redirects"},
      {"/other-host", "update feed redirect is not permitted"},
      {"/plain", "update feed redirect is not permitted"},
  };
  for (const auto& [path, cause] : cases) {
    SCOPED_TRACE(path);
    // A new checker for each path, so that no tag or release from an earlier case plays a part.
    CheckOutcome outcome = NewChecker("stable", path)->Check(kCtx);
    if (cause.empty()) {
      EXPECT_FALSE(outcome.failure);
      continue;
    }
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->kind, "feed");
    EXPECT_EQ(outcome.failure->error.Message(), "could not reach update feed");
    // The message above is the same for each refused redirect; the reason is found only in the
    // cause, which is checked for presence before it is read.
    ASSERT_TRUE(outcome.failure->error.Cause());
    EXPECT_NE(outcome.failure->error.Cause()->Message().find(cause), std::string::npos)
        << outcome.failure->error.Cause()->Message();
  }
}

TEST_F(FeedTest, ConcurrentChecksShareOneFetch) {
  // These two flags order the threads: `arrived` tells that the fetch has reached the feed, and
  // `release` lets the feed answer.
  std::atomic<bool> release{false};
  std::atomic<bool> arrived{false};
  answer_ = [&](const LoopbackRequest&) {
    arrived = true;
    // Waits at most 500 times 10ms, about five seconds, so a failed test cannot block the server
    // for good.
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    return Reply(Manifest().dump());
  };
  auto checker = NewChecker();
  CheckOutcome a;
  CheckOutcome b;
  std::thread first([&] { a = checker->Check(kCtx); });
  while (!arrived) std::this_thread::sleep_for(1ms);
  // Read while the feed still holds the request, so Status must not wait for the running check to
  // finish.
  EXPECT_TRUE(checker->Status().checking);
  std::thread second([&] { b = checker->Check(kCtx); });
  std::this_thread::sleep_for(50ms);  // let the second caller join
  release = true;
  // Both threads are joined before `a` and `b` are read, as nothing else guards them.
  first.join();
  second.join();
  // One request for two callers, and both get the same status: the second waited for the first
  // fetch and did not start its own.
  EXPECT_EQ(feed_.Requests().size(), 1u);
  EXPECT_FALSE(a.failure);
  EXPECT_EQ(a.status, b.status);

  // A caller whose context ends while it waits gets the context's error.
  release = false;
  // Must be reset before the third thread starts, or the wait below would end before the new fetch
  // is under way.
  arrived = false;
  std::thread third([&] { (void)checker->Check(kCtx); });
  while (!arrived) std::this_thread::sleep_for(1ms);
  auto [ctx, cancel] = platform::WithCancel(kCtx);
  // The context has already ended when Check is called, while the third thread's fetch is held at
  // the feed. This caller gives up alone and the shared fetch goes on.
  cancel.Cancel();
  CheckOutcome gave_up = checker->Check(ctx);
  release = true;
  third.join();
  ASSERT_TRUE(gave_up.failure);
  // An empty kind sets a caller that gave up apart from a failure of the feed or its manifest.
  EXPECT_EQ(gave_up.failure->kind, "");
  EXPECT_TRUE(gave_up.failure->error.Is(platform::Cancelled()));
}

TEST_F(FeedTest, StartWaitsTheDelayThenTheIntervalWithJitter) {
  answer_ = [](const LoopbackRequest&) { return ReplyStatus(500); };
  auto [ctx, cancel] = platform::WithCancel(kCtx);
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<std::optional<platform::Time>> next_at;
  std::shared_ptr<Checker> checker;
  Options options;
  // Always picks the largest jitter allowed, so the waits below show the upper bound exactly.
  options.jitter = [](std::chrono::nanoseconds max) { return max; };
  // Takes the place of sleeping: it notes the wait, moves the fake clock on by it and returns at
  // once. The third wait cancels and fails, which ends Start after two checks. It runs inside
  // Start and calls Status, so the checker must not hold its lock while it waits.
  options.wait = [&](const platform::Context&, std::chrono::nanoseconds d) -> platform::Status {
    waits.push_back(d);
    next_at.push_back(checker->Status().next_check_at);
    clock_.Advance(d);
    if (waits.size() == 3) {
      cancel.Cancel();
      return platform::Fail(platform::Cancelled());
    }
    return platform::Ok();
  };
  // The wait function refers to this variable, so it has to be assigned before Start makes the
  // first call.
  checker = NewChecker("stable", "/manifest.json", std::move(options));
  checker->Start(ctx);
  // 24 h plus at most 30 min (a twentieth of the interval would be more).
  ASSERT_EQ(waits.size(), 3u);
  // The startup delay gets no jitter, even though the jitter function would return its maximum.
  EXPECT_EQ(waits[0], 2min);
  // A twentieth of 24 h is 72 min, so the limit of 30 min applies.
  EXPECT_EQ(waits[1], 24h + 30min);
  EXPECT_EQ(waits[2], 24h + 30min);
  // The due time is already published when the wait begins, so a status read in the meantime can
  // show it.
  EXPECT_EQ(next_at[0], kT0 + 2min);
  EXPECT_EQ(next_at[1], kT0 + 2min + 24h + 30min);
  EXPECT_EQ(feed_.Requests().size(), 2u);
  const auto warned = log_->With("automatic update check failed");
  // A failed automatic check is logged as a warning and does not end the loop: the second check
  // follows after a normal interval.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].level, static_cast<int>(platform::LogLevel::Warn));
  EXPECT_EQ(testsupport::LogCapture::Attr(warned[0], "error"), "update feed returned HTTP 500");

  // A short interval: a twentieth of it; the real jitter stays in bounds.
  auto [ctx2, cancel2] = platform::WithCancel(kCtx);
  std::vector<std::chrono::nanoseconds> short_waits;
  Options short_options;
  // This checker is not made by NewChecker, so the clock has to be set here. No jitter function is
  // given, so the built-in one is used.
  short_options.clock = &clock_;
  short_options.wait = [&](const platform::Context&, std::chrono::nanoseconds d) {
    short_waits.push_back(d);
    // Twenty waits give nineteen samples of the random jitter, as the first wait is the startup
    // delay.
    if (short_waits.size() < 20) return platform::Ok();
    cancel2.Cancel();
    return platform::Status(platform::Fail(platform::Cancelled()));
  };
  auto jittered = Checker::New("v1.0.0", Config{true, "stable", feed_.Url("/m"), 1h, 0s}, client_,
                               std::move(short_options));
  ASSERT_TRUE(jittered);
  (*jittered)->Start(ctx2);
  ASSERT_EQ(short_waits.size(), 20u);
  EXPECT_EQ(short_waits[0], 0s);
  for (std::size_t i = 1; i < short_waits.size(); ++i) {
    // A twentieth of 1 h is 3 min, which is under the limit of 30 min. Jitter only adds to the
    // interval, so a wait lies between 60 and 63 min.
    EXPECT_GE(short_waits[i], 1h);
    EXPECT_LE(short_waits[i], 1h + 3min);
  }
}

}  // namespace
}  // namespace brivel::update
