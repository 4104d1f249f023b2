// A fake DNS hosting service for adapter tests: an HttpClient that answers
// each request from handlers the test registers by method and path pattern.
// It keeps an in-memory record store per zone for the handlers to use, logs
// every request (parsed) for assertions, and lets a test inject an answer or
// a transport failure for the next requests that match a route. A test
// writes only its service's dialect on top of it.
//
// Patterns: the path as sent, segment by segment (each segment compared
// decoded). "{name}" matches one non-empty segment and captures it;
// "{name...}" as the last segment matches the rest of the path (one segment
// or more). After "?", "&"-separated conditions: "name=value" must be one of
// the values of `name` in the query or, for a form body, in the body;
// "name" alone must be present. Method "*" matches every method.
//
//   service.On("GET", "/client/v4/zones/{zone_id}/dns_records", handler);
//   service.On("GET", "/?Action=DescribeDomainRecords", handler);
//
// What answers a request: the oldest injection that still has uses and
// matches, else the most recently registered matching route. A request that
// nothing matches fails as a transport error naming method and path, so a
// missing route shows in the adapter's error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/encoding/http.hpp"
#include "platform/encoding/url.hpp"
#include "platform/httpclient/http_client.hpp"

namespace brivel::testsupport {

class FakeDnsService final : public platform::HttpClient {
 public:
  // One request as the service received it.
  struct Request {
    std::string method;  // as sent; "GET" when the request left it empty
    std::string url;     // as sent
    std::string host;    // host and port, as in the URL
    std::string path;    // decoded
    platform::QueryValues query;
    platform::HttpHeaders headers;
    std::string body;
    // What the "{name}" segments of the answering route captured (empty for
    // an injected answer's request unless its pattern captured them).
    std::map<std::string, std::string, std::less<>> params;

    // The first value of query parameter `name`, or empty.
    [[nodiscard]] std::string Query(std::string_view name) const;
    // The captured path segment `name`, or empty.
    [[nodiscard]] std::string Param(std::string_view name) const;
    // The body read as a form ("a=1&b=2"); empty when it is not one.
    [[nodiscard]] platform::QueryValues Form() const;
    // The first value of form field `name`, or empty.
    [[nodiscard]] std::string FormValue(std::string_view name) const;
  };

  struct Answer {
    int status = 200;
    platform::HttpHeaders headers = {};
    std::string body = {};
  };
  // An answer with Content-Type application/json.
  static Answer Json(int status, std::string body);

  // A handler may fail: the client then sees that error as a transport failure.
  using Handler = std::function<platform::Result<Answer>(const Request&)>;
  // An extra condition on a route (a header, a JSON body member).
  using Predicate = std::function<bool(const Request&)>;

  // Routes: the most recently registered match answers.
  void On(std::string method, std::string pattern, Handler handler, Predicate when = {});

  // The next `times` requests matching answer `answer` instead of the route.
  void Inject(std::string method, std::string pattern, Answer answer, int times = 1,
              Predicate when = {});
  // The next `times` requests matching fail with `error` before they reach
  // the service.
  void InjectFailure(std::string method, std::string pattern, platform::Error error, int times = 1,
                     Predicate when = {});
  // The next `times` requests matching reach the service (their handler runs
  // and changes what it changes) but the answer is lost: the client sees the
  // connection close early (platform::HttpUnexpectedEof() in the chain).
  void LoseAnswers(std::string method, std::string pattern, int times = 1, Predicate when = {});

  platform::Result<platform::HttpResponse> Do(const platform::Context& ctx,
                                              const platform::HttpRequest& request) override;

  // Every request received, in order.
  [[nodiscard]] std::vector<Request> Requests() const;
  // The requests a route with this method and pattern would match.
  [[nodiscard]] std::vector<Request> Requests(std::string_view method,
                                              std::string_view pattern) const;
  void ClearRequests();

  // ---- The record store (for handlers and for seeding and checking) -----

  struct Zone {
    std::string id;
    std::string name;
  };
  struct StoredRecord {
    std::string id{};
    std::string name{};
    std::string type{};
    std::string value{};
    std::int64_t ttl = 0;
    std::string comment{};
  };

  // Adds a zone (an existing one is kept) and returns its ID: `id`, or
  // "zone-<n>" when empty.
  std::string AddZone(std::string name, std::string id = {});
  [[nodiscard]] std::optional<Zone> ZoneByName(std::string_view name) const;
  [[nodiscard]] std::optional<Zone> ZoneByID(std::string_view id) const;
  [[nodiscard]] std::vector<Zone> Zones() const;

  // Stores a record in `zone` (adding the zone when needed) and returns its
  // ID: `record.id`, or the next number from 1001 when empty.
  std::string AddRecord(std::string_view zone, StoredRecord record);
  // The zone's records in the order they were added.
  [[nodiscard]] std::vector<StoredRecord> Records(std::string_view zone) const;
  [[nodiscard]] std::optional<StoredRecord> FindRecord(std::string_view zone,
                                                       std::string_view id) const;
  // Replaces the record with `record.id`; false when there is none.
  bool ReplaceRecord(std::string_view zone, StoredRecord record);
  // Removes the record; false when there is none.
  bool RemoveRecord(std::string_view zone, std::string_view id);

 private:
  struct Pattern {
    std::string method;
    std::vector<std::string> segments;
    std::vector<std::pair<std::string, std::optional<std::string>>> conditions;
    Predicate when;
  };
  enum class InjectionKind { kAnswer, kFailure, kLoseAnswer };
  struct Injection {
    Pattern pattern;
    InjectionKind kind;
    Answer answer;
    std::optional<platform::Error> failure;
    int remaining;
  };
  struct Route {
    Pattern pattern;
    Handler handler;
  };

  static Pattern Compile(std::string method, std::string_view pattern, Predicate when);
  static bool Matches(const Pattern& pattern, Request& request);
  static platform::Result<Request> Parse(const platform::HttpRequest& request);
  platform::Result<platform::HttpResponse> Serve(const platform::HttpRequest& request);

  mutable std::mutex mu_;  // guards everything below; never held while a handler runs
  std::vector<Route> routes_;
  std::vector<Injection> injections_;
  std::vector<Request> log_;
  std::vector<Zone> zones_;
  std::map<std::string, std::vector<StoredRecord>, std::less<>> records_;  // by zone name
  std::int64_t next_record_id_ = 1001;
};

}  // namespace brivel::testsupport
