#include "support/fake_dns_service.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/core/strings.hpp"
#include "platform/httpclient/http_redirect.hpp"

namespace brivel::testsupport {

namespace {

using platform::Fail;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::Result;

std::vector<std::string_view> SplitPath(std::string_view path) {
  if (path.empty()) path = "/";
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool IsForm(const platform::HttpHeaders& headers) {
  return platform::ToLowerAscii(headers.Get("Content-Type"))
      .starts_with("application/x-www-form-urlencoded");
}

bool Holds(const platform::QueryValues& values, const std::string& name,
           const std::optional<std::string>& value) {
  const auto it = values.find(name);
  if (it == values.end()) return false;
  return !value || std::ranges::find(it->second, *value) != it->second.end();
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests and answers

std::string FakeDnsService::Request::Query(std::string_view name) const {
  const auto it = query.find(std::string(name));
  return it == query.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string FakeDnsService::Request::Param(std::string_view name) const {
  const auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

platform::QueryValues FakeDnsService::Request::Form() const {
  auto form = platform::ParseQuery(body);
  return form ? std::move(*form) : platform::QueryValues{};
}

std::string FakeDnsService::Request::FormValue(std::string_view name) const {
  const platform::QueryValues form = Form();
  const auto it = form.find(std::string(name));
  return it == form.end() || it->second.empty() ? std::string() : it->second.front();
}

FakeDnsService::Answer FakeDnsService::Json(int status, std::string body) {
  Answer answer{.status = status, .body = std::move(body)};
  answer.headers.Set("Content-Type", "application/json");
  return answer;
}

// ---------------------------------------------------------------------------
// Routes

FakeDnsService::Pattern FakeDnsService::Compile(std::string method, std::string_view pattern,
                                                Predicate when) {
  Pattern compiled{
      .method = std::move(method), .segments = {}, .conditions = {}, .when = std::move(when)};
  const std::size_t question = pattern.find('?');
  for (std::string_view segment : SplitPath(pattern.substr(0, question))) {
    compiled.segments.emplace_back(segment);
  }
  if (question != std::string_view::npos) {
    std::string_view rest = pattern.substr(question + 1);
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view item = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (item.empty()) continue;
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        compiled.conditions.emplace_back(std::string(item), std::nullopt);
      } else {
        compiled.conditions.emplace_back(std::string(item.substr(0, eq)),
                                         std::string(item.substr(eq + 1)));
      }
    }
  }
  return compiled;
}

bool FakeDnsService::Matches(const Pattern& pattern, Request& request) {
  if (pattern.method != "*" && pattern.method != request.method) return false;

  auto url = platform::ParseUrl(request.url);
  if (!url) return false;
  std::map<std::string, std::string, std::less<>> params;
  const std::string escaped = url->EscapedPath();
  const std::vector<std::string_view> raw = SplitPath(escaped);
  const std::vector<std::string>& want = pattern.segments;
  std::size_t i = 0;
  for (; i < want.size(); ++i) {
    const std::string& w = want[i];
    const bool capture = w.size() > 2 && w.front() == '{' && w.back() == '}';
    if (capture && w.ends_with("...}") && i + 1 == want.size()) {
      if (i >= raw.size()) return false;
      std::string restpath;
      for (std::size_t j = i; j < raw.size(); ++j) {
        if (j > i) restpath += '/';
        restpath += raw[j];
      }
      auto decoded = platform::PathUnescape(restpath);
      if (!decoded || decoded->empty()) return false;
      params[w.substr(1, w.size() - 5)] = std::move(*decoded);
      i = raw.size();
      break;
    }
    if (i >= raw.size()) return false;
    auto segment = platform::PathUnescape(raw[i]);
    if (!segment) return false;
    if (capture) {
      if (segment->empty()) return false;
      params[w.substr(1, w.size() - 2)] = std::move(*segment);
    } else if (*segment != w) {
      return false;
    }
  }
  if (i != raw.size()) return false;

  const platform::QueryValues form =
      IsForm(request.headers) ? request.Form() : platform::QueryValues{};
  for (const auto& [name, value] : pattern.conditions) {
    if (!Holds(request.query, name, value) && !Holds(form, name, value)) return false;
  }
  if (pattern.when && !pattern.when(request)) return false;
  request.params = std::move(params);
  return true;
}

void FakeDnsService::On(std::string method, std::string pattern, Handler handler, Predicate when) {
  std::lock_guard lock(mu_);
  routes_.push_back({Compile(std::move(method), pattern, std::move(when)), std::move(handler)});
}

void FakeDnsService::Inject(std::string method, std::string pattern, Answer answer, int times,
                            Predicate when) {
  std::lock_guard lock(mu_);
  injections_.push_back({Compile(std::move(method), pattern, std::move(when)),
                         InjectionKind::kAnswer, std::move(answer), std::nullopt, times});
}

void FakeDnsService::InjectFailure(std::string method, std::string pattern, platform::Error error,
                                   int times, Predicate when) {
  std::lock_guard lock(mu_);
  injections_.push_back({Compile(std::move(method), pattern, std::move(when)),
                         InjectionKind::kFailure,
                         {},
                         std::move(error),
                         times});
}

void FakeDnsService::LoseAnswers(std::string method, std::string pattern, int times,
                                 Predicate when) {
  std::lock_guard lock(mu_);
  injections_.push_back({Compile(std::move(method), pattern, std::move(when)),
                         InjectionKind::kLoseAnswer,
                         {},
                         std::nullopt,
                         times});
}

// ---------------------------------------------------------------------------
// Serving

Result<FakeDnsService::Request> FakeDnsService::Parse(const HttpRequest& request) {
  Request parsed;
  parsed.method = request.method.empty() ? "GET" : request.method;
  parsed.url = request.url;
  auto url = platform::ParseUrl(request.url);
  if (!url) return Fail(url.error());
  parsed.host = url->HostPort();
  parsed.path = url->path.empty() ? "/" : url->path;
  auto query = platform::ParseQuery(url->raw_query);
  if (!query) return Fail(query.error());
  parsed.query = std::move(*query);
  parsed.headers = request.headers;
  parsed.body = request.body;
  return parsed;
}

Result<HttpResponse> FakeDnsService::Do(const platform::Context& ctx, const HttpRequest& request) {
  return platform::http_internal::DoWithRedirects(
      ctx, request, [this](const HttpRequest& hop) { return Serve(hop); });
}

Result<HttpResponse> FakeDnsService::Serve(const HttpRequest& hop) {
  auto parsed = Parse(hop);
  if (!parsed) return Fail(parsed.error().Wrap("fake DNS service: read request"));
  Request& req = *parsed;

  Handler handler;
  std::optional<InjectionKind> injected;
  Answer injected_answer;
  std::optional<platform::Error> failure;
  {
    std::lock_guard lock(mu_);
    for (Injection& injection : injections_) {
      if (injection.remaining <= 0 || !Matches(injection.pattern, req)) continue;
      --injection.remaining;
      injected = injection.kind;
      injected_answer = injection.answer;
      failure = injection.failure;
      break;
    }
    if (!injected || *injected == InjectionKind::kLoseAnswer) {
      for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
        if (Matches(it->pattern, req)) {
          handler = it->handler;
          break;
        }
      }
    }
    log_.push_back(req);
  }

  if (injected == InjectionKind::kFailure) return Fail(*failure);
  if (injected == InjectionKind::kAnswer) {
    HttpResponse response;
    response.status = injected_answer.status;
    response.headers = std::move(injected_answer.headers);
    response.body = std::move(injected_answer.body);
    return response;
  }
  if (!handler) {
    return Fail(fmt::format("fake DNS service: no route for {} {}", req.method, req.path));
  }
  // Outside the lock: handlers use the record store and may read the log.
  auto answer = handler(req);
  if (!answer) return Fail(answer.error());
  if (injected == InjectionKind::kLoseAnswer) return Fail(platform::HttpUnexpectedEof());

  HttpResponse response;
  response.status = answer->status;
  response.headers = std::move(answer->headers);
  response.body = std::move(answer->body);
  if (response.body.size() > hop.max_response_bytes) {
    response.body.resize(hop.max_response_bytes);
    response.body_truncated = true;
  }
  return response;
}

std::vector<FakeDnsService::Request> FakeDnsService::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<FakeDnsService::Request> FakeDnsService::Requests(std::string_view method,
                                                              std::string_view pattern) const {
  const Pattern compiled = Compile(std::string(method), pattern, {});
  std::vector<Request> out;
  for (Request& req : Requests()) {
    if (Matches(compiled, req)) out.push_back(std::move(req));
  }
  return out;
}

void FakeDnsService::ClearRequests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// ---------------------------------------------------------------------------
// Record store

std::string FakeDnsService::AddZone(std::string name, std::string id) {
  std::lock_guard lock(mu_);
  for (const Zone& zone : zones_) {
    if (zone.name == name) return zone.id;
  }
  if (id.empty()) id = "zone-" + std::to_string(zones_.size() + 1);
  zones_.push_back({id, std::move(name)});
  return id;
}

std::optional<FakeDnsService::Zone> FakeDnsService::ZoneByName(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const Zone& zone : zones_) {
    if (zone.name == name) return zone;
  }
  return std::nullopt;
}

std::optional<FakeDnsService::Zone> FakeDnsService::ZoneByID(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const Zone& zone : zones_) {
    if (zone.id == id) return zone;
  }
  return std::nullopt;
}

std::vector<FakeDnsService::Zone> FakeDnsService::Zones() const {
  std::lock_guard lock(mu_);
  return zones_;
}

std::string FakeDnsService::AddRecord(std::string_view zone, StoredRecord record) {
  if (!ZoneByName(zone)) (void)AddZone(std::string(zone));
  std::lock_guard lock(mu_);
  if (record.id.empty()) record.id = std::to_string(next_record_id_++);
  std::string id = record.id;
  records_[std::string(zone)].push_back(std::move(record));
  return id;
}

std::vector<FakeDnsService::StoredRecord> FakeDnsService::Records(std::string_view zone) const {
  std::lock_guard lock(mu_);
  const auto it = records_.find(zone);
  return it == records_.end() ? std::vector<StoredRecord>{} : it->second;
}

std::optional<FakeDnsService::StoredRecord> FakeDnsService::FindRecord(std::string_view zone,
                                                                       std::string_view id) const {
  for (StoredRecord& record : Records(zone)) {
    if (record.id == id) return std::move(record);
  }
  return std::nullopt;
}

bool FakeDnsService::ReplaceRecord(std::string_view zone, StoredRecord record) {
  std::lock_guard lock(mu_);
  const auto it = records_.find(zone);
  if (it == records_.end()) return false;
  for (StoredRecord& stored : it->second) {
    if (stored.id == record.id) {
      stored = std::move(record);
      return true;
    }
  }
  return false;
}

bool FakeDnsService::RemoveRecord(std::string_view zone, std::string_view id) {
  std::lock_guard lock(mu_);
  const auto it = records_.find(zone);
  if (it == records_.end()) return false;
  return std::erase_if(it->second, [&](const StoredRecord& r) { return r.id == id; }) > 0;
}

}  // namespace brivel::testsupport
