#include "upstream/kit/adapter.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apperror/apperror.hpp"
#include "platform/httpclient/http_client.hpp"
#include "support/fake_http_transport.hpp"

namespace brivel::provider {
namespace {

using platform::Error;
using platform::HttpResponse;

TEST(ZoneTest, Normalisation) {
  EXPECT_EQ(NormalizeZone("  Example.COM. \n"), "example.com");
  EXPECT_EQ(NormalizeZone("example.com.."), "example.com.");  // one dot only
  EXPECT_EQ(NormalizeZoneKeepCase(" Example.COM. "), "Example.COM");

  auto zone = RequireZone(" Example.com. ", "porkbun");
  ASSERT_TRUE(zone);
  EXPECT_EQ(*zone, "example.com");
  for (const char* blank : {"", "  ", "."}) {
    auto missing = RequireZone(blank, "porkbun");
    ASSERT_FALSE(missing) << blank;
    EXPECT_EQ(missing.error().Message(), "validation error: porkbun zone name is required");
  }
}

TEST(SplitRecordNameTest, Lenient) {
  struct Case {
    std::string name, zone, host;
  };
  const std::vector<Case> cases = {
      {"home.example.com", "example.com", "home"},
      {"a.b.example.com.", "Example.com.", "a.b"},
      {" HOME.Example.COM ", "example.com", "home"},
      {"example.com", "example.com", "@"},
      {"EXAMPLE.com.", "example.com", "@"},
      {"", "example.com", "@"},
      {"home.example.com", "", "@"},
      // Outside the zone: the whole normalised name goes as the host.
      {"home.other.org", "example.com", "home.other.org"},
      {"homeexample.com", "example.com", "homeexample.com"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitRecordName(c.name, c.zone), c.host) << c.name << " in " << c.zone;
  }
  EXPECT_EQ(SplitRecordName("Home.Example.com", "Example.com", LetterCase::kKeep), "Home");
  EXPECT_EQ(SplitRecordName("Home.example.com", "Example.com", LetterCase::kKeep),
            "Home.example.com");
  EXPECT_EQ(SplitRecordName("Example.com.", "Example.com", LetterCase::kKeep), "@");
}

TEST(SplitRecordNameTest, StrictKeepsCaseAndRefusesNamesOutsideTheZone) {
  struct Case {
    std::string name, zone;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"Home.EXAMPLE.COM", "example.com", "Home"},
      {" a.B.example.com. ", "example.com", "a.B"},
      {"Example.Com.", "example.com", "@"},
      {"home.example.com", "Example.com.", "home"},
      {"home.other.org", "example.com", std::nullopt},
      {"homeexample.com", "example.com", std::nullopt},
      {"example.com.evil", "example.com", std::nullopt},
      {"home.example.com", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitRecordNameStrict(c.name, c.zone), c.host) << c.name << " in " << c.zone;
  }
}

TEST(JoinRecordNameTest, ApexAndLabels) {
  EXPECT_EQ(JoinRecordName("@", "example.com"), "example.com");
  EXPECT_EQ(JoinRecordName("", "example.com"), "example.com");
  EXPECT_EQ(JoinRecordName("home", "example.com"), "home.example.com");
}

Record Rec(std::string id, std::string name, std::string type, std::string value,
           std::int64_t ttl = 0) {
  Record r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.type = std::move(type);
  r.value = std::move(value);
  r.ttl = ttl;
  return r;
}

struct ValidationCase {
  Record record;
  MutationOp op;
  std::string error;  // empty: valid
};

void ExpectValidation(const std::vector<ValidationCase>& cases, const MutationRules& rules) {
  for (const auto& c : cases) {
    const auto status = ValidateMutationRecord(c.record, c.op, rules);
    const std::string what = c.record.type + " " + c.record.name + "=" + c.record.value;
    if (c.error.empty()) {
      EXPECT_TRUE(status) << what << ": " << status.error().Message();
      continue;
    }
    ASSERT_FALSE(status) << what;
    EXPECT_EQ(apperror::KindOf(status.error()), "validation") << what;
    EXPECT_EQ(apperror::DetailOf(status.error())->cause, c.error) << what;
  }
}

TEST(ValidateMutationRecordTest, CommonRules) {
  const auto create = MutationOp::kCreate;
  const auto update = MutationOp::kUpdate;
  ExpectValidation(
      {
          {Rec("", "home.example.com", "A", "192.0.2.1"), create, ""},
          {Rec("", "home.example.com", "AAAA", "2001:db8::1"), create, ""},
          // Without IP checks the value is not parsed.
          {Rec("", "home.example.com", "A", "not-an-ip"), create, ""},
          {Rec(" 7 ", "home.example.com", "A", "192.0.2.1"), update, ""},
          {Rec(" ", "home.example.com", "A", "192.0.2.1"), update,
           "porkbun DNS record ID is required"},
          // The ID check comes first.
          {Rec("", "", "TXT", ""), update, "porkbun DNS record ID is required"},
          {Rec("", " ", "A", "192.0.2.1"), create, "porkbun DNS record name and value are invalid"},
          {Rec("", "home.example.com", "A", "\t"), create,
           "porkbun DNS record name and value are invalid"},
          {Rec("", "home.example.com", "a", "192.0.2.1"), create,
           "porkbun only supports A and AAAA mutations"},
          {Rec("", "home.example.com", "CNAME", "x.example.com"), create,
           "porkbun only supports A and AAAA mutations"},
      },
      DefaultMutationRules("porkbun"));
}

TEST(ValidateMutationRecordTest, IpFamilyAndTtlRange) {
  // Configured as the Cloudflare adapter does.
  MutationRules rules = DefaultMutationRules("cloudflare");
  rules.check_ip_family = true;
  rules.min_ttl = 0;
  rules.max_ttl = 86400;
  rules.name_value_invalid = "cloudflare DNS record name, value, and TTL are invalid";
  const auto create = MutationOp::kCreate;
  ExpectValidation(
      {
          {Rec("", "h.example.com", "A", "192.0.2.1", 86400), create, ""},
          {Rec("", "h.example.com", "AAAA", "2001:db8::1"), create, ""},
          {Rec("", "h.example.com", "A", "192.0.2.1", 86401), create,
           "cloudflare DNS record name, value, and TTL are invalid"},
          {Rec("", "h.example.com", "A", "192.0.2.1", -1), create,
           "cloudflare DNS record name, value, and TTL are invalid"},
          {Rec("", "h.example.com", "A", "example.org"), create,
           "cloudflare DNS record value is not an IP address"},
          {Rec("", "h.example.com", "A", " 192.0.2.1"), create,
           "cloudflare DNS record value is not an IP address"},
          // The value is parsed before the type is looked at.
          {Rec("", "h.example.com", "TXT", "hello"), create,
           "cloudflare DNS record value is not an IP address"},
          {Rec("", "h.example.com", "TXT", "192.0.2.1"), create,
           "cloudflare only supports A and AAAA mutations"},
          {Rec("", "h.example.com", "A", "2001:db8::1"), create,
           "cloudflare A record requires an IPv4 address"},
          {Rec("", "h.example.com", "A", "::ffff:192.0.2.1"), create,
           "cloudflare A record requires an IPv4 address"},
          {Rec("", "h.example.com", "AAAA", "192.0.2.1"), create,
           "cloudflare AAAA record requires an IPv6 address"},
          {Rec("", "h.example.com", "AAAA", "::ffff:192.0.2.1"), create,
           "cloudflare AAAA record requires an IPv6 address"},
      },
      rules);
}

TEST(RecordIDTest, TrimmedOrValidationError) {
  auto id = RequireRecordID(Rec(" 42 ", "", "", ""), DeletionIDRequiredMessage("porkbun"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "42");
  auto missing = RequireRecordID(Rec(" ", "", "", ""), DeletionIDRequiredMessage("porkbun"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "validation error: porkbun DNS record ID is required for deletion");
}

TEST(TtlTest, ZeroMeansTheDefault) {
  EXPECT_EQ(EffectiveTTL(0, 600), 600);
  EXPECT_EQ(EffectiveTTL(120, 600), 120);
}

TEST(ParseApiBaseTest, NeedsSchemeAndHost) {
  EXPECT_TRUE(ParseApiBase("https://api.example.com/api/json/v3/dns", "Porkbun"));
  for (const char* base : {"api.example.com", "https://", "", "://x", "/path"}) {
    auto got = ParseApiBase(base, "Porkbun");
    ASSERT_FALSE(got) << base;
    EXPECT_EQ(got.error().Message(), "invalid Porkbun API URL " + std::string("\"") + base + "\"");
    EXPECT_FALSE(got.error().Kind().has_value());
  }
}

// Every adapter builds its call URLs here: the base's path is kept, its query
// and fragment are not, and outside text stays inside its own segment.
TEST(ApiUrlTest, EndpointsAndRoot) {
  struct Case {
    std::string base;
    std::vector<std::string> segments;
    platform::QueryValues query;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com/client/v4/",
       {"zones", "z1"},
       {},
       "https://api.example.com/client/v4/zones/z1"},
      {"http://127.0.0.1:8443",
       {"v1", "domains"},
       {{"limit", {"1"}}},
       "http://127.0.0.1:8443/v1/domains?limit=1"},
      {"https://api.example.com/v1?x=1#top",
       {"a/b", "c d"},
       {},
       "https://api.example.com/v1/a%2Fb/c%20d"},
      {"https://api.example.com/%7Euser", {"x"}, {}, "https://api.example.com/%7Euser/x"},
  };
  for (const Case& c : cases) {
    auto base = ParseApiBase(c.base, "Test");
    ASSERT_TRUE(base) << c.base;
    EXPECT_EQ(ApiEndpoint(*base, c.segments, c.query), c.url) << c.base;
  }
  auto root = ParseApiBase("https://dns.example.com?old=1#f", "Test");
  ASSERT_TRUE(root);
  EXPECT_EQ(ApiRootUrl(*root), "https://dns.example.com/");
  EXPECT_EQ(ApiRootUrl(*root, "Action=List&b=2"), "https://dns.example.com/?Action=List&b=2");
  auto with_path = ParseApiBase("https://dns.example.com/gw", "Test");
  ASSERT_TRUE(with_path);
  EXPECT_EQ(ApiRootUrl(*with_path), "https://dns.example.com/gw");
}

HttpResponse Response(int status, std::string body = {}) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers.Add("X-Request-ID", "req-1");
  return response;
}

TEST(ClassifyHttpErrorTest, StatusFamiliesWithUpstreamDetail) {
  struct Case {
    int status;
    std::string kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {401, "permanent_provider", "porkbun authentication failed"},
      {403, "authorization", "porkbun access denied"},
      {404, "permanent_provider", "porkbun service returned HTTP 404"},
      {429, "rate_limit", "porkbun rate limit exceeded"},
      {400, "permanent_provider", "porkbun service returned HTTP 400"},
      {302, "permanent_provider", "porkbun service returned HTTP 302"},
      {499, "permanent_provider", "porkbun service returned HTTP 499"},
      {500, "temporary", "porkbun service returned HTTP 500"},
      {501, "temporary", "porkbun service returned HTTP 501"},
      {503, "temporary", "porkbun service returned HTTP 503"},
  };
  for (const auto& c : cases) {
    const Error err = ClassifyHttpError(Response(c.status, R"({"status":"ERROR"})"), "porkbun");
    const auto detail = apperror::DetailOf(err);
    ASSERT_TRUE(detail) << c.status;
    EXPECT_EQ(detail->kind, c.kind) << c.status;
    EXPECT_EQ(detail->cause, c.message) << c.status;
    ASSERT_TRUE(detail->upstream) << c.status;
    EXPECT_EQ(detail->upstream->service, "porkbun");
    EXPECT_EQ(detail->upstream->http_status, c.status);
    EXPECT_EQ(detail->upstream->request_id, "req-1");
    EXPECT_EQ(detail->upstream->response, R"({"status":"ERROR"})");
  }
}

TEST(ClassifyHttpErrorTest, AdapterSpecificRules) {
  HttpStatusRules godaddy = DefaultHttpStatusRules("godaddy");
  godaddy.not_found = "godaddy resource not found";
  const Error not_found = ClassifyHttpError(Response(404), godaddy);
  EXPECT_EQ(apperror::KindOf(not_found), "not_found");
  EXPECT_EQ(apperror::DetailOf(not_found)->cause, "godaddy resource not found");

  HttpStatusRules cloudflare = DefaultHttpStatusRules("cloudflare");
  cloudflare.unauthorized = "cloudflare authentication failed (invalid API token)";
  cloudflare.forbidden = "cloudflare access denied (insufficient token permissions)";
  cloudflare.forbidden_kind = apperror::kPermanentProvider;
  const Error denied = ClassifyHttpError(Response(403), cloudflare);
  EXPECT_EQ(apperror::KindOf(denied), "permanent_provider");
  EXPECT_EQ(apperror::DetailOf(denied)->cause,
            "cloudflare access denied (insufficient token permissions)");

  // An empty text switches its row off (Alibaba Cloud DNS has no 401/403 rows).
  HttpStatusRules alidns = DefaultHttpStatusRules("alidns");
  alidns.unauthorized.clear();
  alidns.forbidden.clear();
  EXPECT_EQ(ClassifyHttpStatus(403, alidns).Message(),
            "permanent_provider error: alidns service returned HTTP 403");

  EXPECT_TRUE(CheckHttpStatus(Response(204), "porkbun"));
  EXPECT_TRUE(CheckHttpStatus(Response(299), "porkbun"));
  EXPECT_FALSE(CheckHttpStatus(Response(300), "porkbun"));
  EXPECT_FALSE(CheckHttpStatus(Response(199), "porkbun"));
}

TEST(UpstreamErrorTest, ServiceLevelAndInvalidResponses) {
  const HttpResponse ok = Response(200, "<html>");
  const Error invalid = InvalidApiResponse("porkbun", ok);
  EXPECT_EQ(apperror::KindOf(invalid), "permanent_provider");
  EXPECT_EQ(apperror::DetailOf(invalid)->cause, "invalid porkbun API response");
  EXPECT_EQ(apperror::DetailOf(invalid)->upstream->http_status, 200);

  const Error api =
      UpstreamError(apperror::kNotFound, "porkbun resource not found: gone", "porkbun", ok);
  EXPECT_EQ(apperror::KindOf(api), "not_found");
  EXPECT_EQ(api.Message(),
            "not_found error: porkbun resource not found: gone; upstream porkbun; HTTP 200; "
            "request_id=req-1; response=<html>");

  const Error listed = InvalidListedRecord("porkbun");
  EXPECT_EQ(listed.Message(), "permanent_provider error: porkbun returned an invalid DNS record");
}

class SendApiRequestTest : public ::testing::Test {
 protected:
  platform::Result<HttpResponse> Send(const platform::Context& ctx, SendOptions options = {}) {
    if (options.label.empty()) options.label = "porkbun";
    if (options.service.empty()) options.service = "porkbun";
    return SendApiRequest(ctx, transport_, NewApiRequest("POST", "https://api.test/ping"), options);
  }

  testsupport::FakeHttpTransport transport_;
};

TEST_F(SendApiRequestTest, RequestCarriesTheStandardLimits) {
  const auto request = NewApiRequest("POST", "https://api.test/x");
  EXPECT_EQ(request.max_response_bytes, 10485760u);
  EXPECT_FALSE(request.redirect_policy);
  EXPECT_EQ(request.method, "POST");

  // A redirect is handed back, not followed; its status is then classified.
  platform::HttpHeaders location;
  location.Add("Location", "https://elsewhere.test/");
  transport_.EnqueueResponse(302, "", location);
  auto got = Send(platform::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(transport_.Requests().size(), 1u);
}

TEST_F(SendApiRequestTest, BodyLimitIsTenMebibytes) {
  transport_.EnqueueResponse(200, std::string(kMaxResponseBytes, 'a'));
  auto exact = Send(platform::Context::Background());
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->body.size(), 10485760u);

  transport_.EnqueueResponse(200, std::string(kMaxResponseBytes + 1, 'a'));
  auto over = Send(platform::Context::Background());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            "permanent_provider error: porkbun API response exceeds maximum size");

  // The size error comes before any status handling, even for an error status.
  transport_.EnqueueResponse(500, std::string(kMaxResponseBytes + 1, 'a'));
  SendOptions alidns;
  alidns.label = "AliDNS";
  alidns.service = "alidns";
  alidns.size_message = "alidns response exceeds maximum size";
  auto custom = Send(platform::Context::Background(), alidns);
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error().Message(),
            "permanent_provider error: alidns response exceeds maximum size");
}

TEST_F(SendApiRequestTest, TransportFailuresAreTemporaryAndKeepTheirCause) {
  for (const Error* sentinel : {&platform::HttpTimeout(), &platform::HttpConnectionReset(),
                                &platform::HttpUnexpectedEof()}) {
    transport_.Enqueue([sentinel](const platform::HttpRequest&) -> platform::Result<HttpResponse> {
      return platform::Fail(*sentinel);
    });
    SendOptions options;
    options.label = "Cloudflare";
    options.service = "cloudflare";
    auto got = Send(platform::Context::Background(), options);
    ASSERT_FALSE(got);
    EXPECT_EQ(apperror::KindOf(got.error()), "temporary");
    EXPECT_TRUE(got.error().Is(*sentinel));
    EXPECT_TRUE(IsRetryableTransportError(got.error()));
    EXPECT_EQ(apperror::DetailOf(got.error())->cause,
              "request Cloudflare API: Post \"https://api.test/ping\": " + sentinel->Message());
  }

  transport_.Enqueue([](const platform::HttpRequest&) -> platform::Result<HttpResponse> {
    return platform::Fail("dial tcp: connection refused");
  });
  auto refused = Send(platform::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(apperror::KindOf(refused.error()), "temporary");
  EXPECT_FALSE(IsRetryableTransportError(refused.error()));
}

TEST_F(SendApiRequestTest, EndedContextReturnsItsOwnErrorUnchanged) {
  // Cancelled while the request is in flight.
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  transport_.Enqueue(
      [cancel = cancel](const platform::HttpRequest&) -> platform::Result<HttpResponse> {
        cancel.Cancel();
        return platform::Fail(platform::Cancelled());
      });
  auto cancelled = Send(ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), platform::Cancelled());
  EXPECT_FALSE(IsRetryableTransportError(cancelled.error()));
  // Still recognisable after the callers' own wrapping.
  EXPECT_TRUE(cancelled.error().Wrap("list porkbun records").Is(platform::Cancelled()));

  // The attempt's own deadline (here already past) ends the call with
  // DeadlineExceeded, not a temporary transport error.
  SendOptions bounded;
  bounded.attempt_timeout = std::chrono::nanoseconds(0);
  auto expired = Send(platform::Context::Background(), bounded);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), platform::DeadlineExceeded());

  // A caller's context that ends while the answer arrives wins over the
  // answer when the attempt is bounded.
  auto [ctx2, cancel2] = platform::WithCancel(platform::Context::Background());
  transport_.Enqueue(
      [cancel2 = cancel2](const platform::HttpRequest&) -> platform::Result<HttpResponse> {
        cancel2.Cancel();
        HttpResponse response;
        response.status = 200;
        return response;
      });
  bounded.attempt_timeout = kAttemptTimeout;
  auto late = Send(ctx2, bounded);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), platform::Cancelled());

  // A send failure after the context ended: its error, not "request ... API".
  auto [ctx3, cancel3] = platform::WithCancel(platform::Context::Background());
  cancel3.Cancel();
  EXPECT_EQ(SendFailure(ctx3, "porkbun", Error("boom")), platform::Cancelled());
}

TEST(FailureTextsTest, BuildReadEncode) {
  const Error cause("bad");
  const Error read = ReadFailure("porkbun", cause);
  EXPECT_EQ(read.Message(), "temporary error: read porkbun API response: bad");
  const Error build = BuildFailure("porkbun", cause);
  EXPECT_EQ(build.Message(), "build porkbun request: bad");
  EXPECT_FALSE(build.Kind().has_value());
  const Error encode = EncodeFailure("porkbun", cause);
  EXPECT_EQ(encode.Message(), "internal error: encode porkbun request: bad");
  EXPECT_TRUE(encode.Is(cause));
}

}  // namespace
}  // namespace brivel::provider
