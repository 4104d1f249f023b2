// The route table and the router. Paths are matched on the request's
// segments as received (each percent-decoded on its own), so an escaped "/"
// never splits a segment.
#include <algorithm>
#include <span>
#include <utility>

#include "api/response/response.hpp"
#include "api/server.hpp"
#include "apperror/apperror.hpp"

namespace brivel::api {
namespace {

using Segments = std::vector<std::string>;

// One method of a route: its handler and whether the CSRF guard runs after
// the method has been chosen.
struct MethodRoute {
  // Compared with the request's method as an exact string.
  std::string method;
  bool csrf;
  Endpoint endpoint;
};

// One path with its guards, in the order they run: authentication, CSRF
// (when `csrf_first`), the method check, then the method's own CSRF guard.
struct Route {
  Segments pattern;  // "{id}" matches one non-empty segment
  // The router reads this only for exact routes. Below a family prefix it authenticates in every
  // case, so a family route must be true here for RouteTable to report what really happens.
  bool auth;
  bool csrf_first;
  std::vector<MethodRoute> methods;
};

// A family of routes below a prefix whose remainder holds identifiers.
struct Family {
  Segments prefix;
  // Counts the segments after the prefix. It must be at least the length of the longest pattern in
  // `routes`, or RouteFamily refuses that path before trying to match it.
  std::size_t max_segments;
  std::string invalid_cause;
  std::vector<Route> routes;  // patterns relative to the prefix
};

// Splits a table path into segments. The path must begin with "/", because the first character is
// skipped unseen. For "/{id}/test" the search from 1 finds the slash at 5 and stores "{id}", then
// continues at 6 and stores "test". A trailing slash would add an empty last segment.
Segments Split(std::string_view path) {
  Segments out;
  std::size_t start = 1;  // after the leading "/"
  while (true) {
    const std::size_t slash = path.find('/', start);
    out.emplace_back(
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

MethodRoute Get(Endpoint e) { return {"GET", false, std::move(e)}; }
// CSRF is on unless the caller turns it off, which is done for routes that run the guard earlier
// or have none, such as login.
MethodRoute Post(Endpoint e, bool csrf = true) { return {"POST", csrf, std::move(e)}; }
MethodRoute Patch(Endpoint e) { return {"PATCH", true, std::move(e)}; }
MethodRoute Delete(Endpoint e) { return {"DELETE", true, std::move(e)}; }

// "auth, method": a read.
Route AuthGet(std::string_view path, Endpoint e) {
  return {Split(path), true, false, {Get(std::move(e))}};
}
// "auth, CSRF, method": the CSRF guard answers before a wrong method is seen.
Route AuthCsrfPost(std::string_view path, Endpoint e) {
  // The method's own flag is false because the route-level guard already covers it; true would run
  // the guard twice.
  return {Split(path), true, true, {Post(std::move(e), false)}};
}
// "auth, method, CSRF".
Route AuthPostCsrf(std::string_view path, Endpoint e) {
  return {Split(path), true, false, {Post(std::move(e), true)}};
}
// A collection: GET lists, POST creates.
Route Collection(std::string_view path, Endpoint list, Endpoint create) {
  // The list needs no CSRF token and the create does. As the method is chosen first, an
  // unsupported method gets its 405 without a CSRF check.
  return {Split(path), true, false, {Get(std::move(list)), Post(std::move(create))}};
}
// An item: GET, PATCH, DELETE.
Route Item(std::string_view path, Endpoint get, Endpoint update, Endpoint remove) {
  return {Split(path),
          true,
          false,
          {Get(std::move(get)), Patch(std::move(update)), Delete(std::move(remove))}};
}

// Built once, on first use, and never changed, so references to its routes stay valid for the life
// of the program. These patterns hold no "{id}". Setup, login and the two /health paths run
// without authentication; the other routes require it.
const std::vector<Route>& ExactRoutes() {
  static const std::vector<Route> routes = {
      {Split("/api/v1/auth/setup"),
       false,
       false,
       {Get(SetupStatus), Post(CreateAdministrator, false)}},
      {Split("/api/v1/auth/login"), false, false, {Post(Login, false)}},
      AuthCsrfPost("/api/v1/auth/logout", Logout),
      AuthCsrfPost("/api/v1/auth/password", ChangePassword),
      AuthGet("/api/v1/auth/me", Me),
      AuthGet("/api/v1/auth/csrf", Csrf),
      AuthGet("/api/v1/nodes", ListNodes),
      Collection("/api/v1/sources", ListSources, CreateSource),
      Collection("/api/v1/providers", ListProviders, CreateProvider),
      AuthGet("/api/v1/provider-types", ListProviderTypes),
      Collection("/api/v1/zones", ListZones, CreateZone),
      Collection("/api/v1/dns/records/nodes", ListNodePublications, CreateNodePublication),
      Collection("/api/v1/dns/records/ddns", ListDDNSRecords, CreateDDNSRecord),
      AuthCsrfPost("/api/v1/reconcile/preview", ReconcilePreview),
      AuthCsrfPost("/api/v1/reconcile/apply", ReconcileApply),
      AuthGet("/api/v1/audit", ListAudit),
      AuthGet("/api/v1/health", Health),
      AuthGet("/api/v1/version", Version),
      AuthGet("/api/v1/updates/status", UpdateStatus),
      AuthCsrfPost("/api/v1/updates/check", CheckUpdate),
      {Split("/health/live"), false, false, {Get(Live)}},
      {Split("/health/ready"), false, false, {Get(Ready)}},
  };
  return routes;
}

// No prefix here is the start of another, so at most one family fits a request and their order
// does not matter. Keep it that way when adding one: the router stops at the first family that
// fits. For zones the limit is 4 because "/{id}/managed-records/{id}/restore" has four segments.
const std::vector<Family>& Families() {
  static const std::vector<Family> families = {
      {Split("/api/v1/nodes"), 1, "invalid node ID", {AuthGet("/{id}", GetNode)}},
      {Split("/api/v1/sources"),
       2,
       "invalid source path",
       {Item("/{id}", GetSource, UpdateSource, DeleteSource),
        AuthPostCsrf("/{id}/test", TestSource), AuthPostCsrf("/{id}/sync", SyncSource)}},
      {Split("/api/v1/providers"),
       2,
       "invalid provider path",
       {Item("/{id}", GetProvider, UpdateProvider, DeleteProvider),
        AuthCsrfPost("/{id}/test", TestProvider),
        AuthGet("/{id}/delete-preview", GetProviderDeletePreview)}},
      {Split("/api/v1/zones"),
       4,
       "invalid DNS zone ID",
       {Item("/{id}", GetZone, UpdateZone, DeleteZone),
        AuthGet("/{id}/managed-records", ListManagedRecords),
        AuthCsrfPost("/{id}/managed-records/{id}/force-delete", ForceDeleteManagedRecord),
        AuthCsrfPost("/{id}/managed-records/{id}/restore", RestoreManagedRecord)}},
      {Split("/api/v1/dns/records/nodes"),
       2,
       "invalid node publication ID",
       {Item("/{id}", GetNodePublication, UpdateNodePublication, DeleteNodePublication),
        AuthCsrfPost("/{id}/retire", RetireNodePublication),
        AuthCsrfPost("/{id}/restore", RestoreNodePublication),
        AuthCsrfPost("/{id}/force-delete", ForceDeleteNodePublication)}},
      {Split("/api/v1/dns/records/ddns"),
       2,
       "invalid DDNS record path",
       {Item("/{id}", GetDDNSRecord, UpdateDDNSRecord, DeleteDDNSRecord),
        AuthCsrfPost("/{id}/update", TriggerDDNSRecordUpdate),
        AuthCsrfPost("/{id}/adopt", AdoptDDNSRecord),
        AuthCsrfPost("/{id}/retire", RetireDDNSRecord),
        AuthCsrfPost("/{id}/restore", RestoreDDNSRecord),
        AuthCsrfPost("/{id}/force-delete", ForceDeleteDDNSRecord)}},
  };
  return families;
}

// Matches `segments` against a pattern; the "{id}" segments go to `ids`.
bool Match(const Segments& pattern, std::span<const std::string> segments, PathIds& ids) {
  if (pattern.size() != segments.size()) return false;
  // Collected apart from `ids`, so a mismatch in a later segment leaves the caller's list
  // untouched. Identifiers keep their path order: in "/{id}/managed-records/{id}/restore" the zone
  // comes first and the record second.
  PathIds found;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == "{id}") {
      // An empty identifier is no match, so handlers never receive one.
      if (segments[i].empty()) return false;
      found.push_back(segments[i]);
    } else if (pattern[i] != segments[i]) {
      return false;
    }
  }
  ids = std::move(found);
  return true;
}

// Joins the methods in table order; an Item route gives "GET, PATCH, DELETE".
std::string AllowOf(const Route& route) {
  std::string allow;
  for (const auto& m : route.methods) allow += (allow.empty() ? "" : ", ") + m.method;
  return allow;
}

// Runs the route's guards after authentication, then its handler.
ServerResponse Dispatch(const Server& s, const Route& route, const Context& ctx,
                        const ServerRequest& request, const PathIds& ids) {
  // Holds the method check as a step that can run directly or as the continuation of the CSRF
  // guard. It captures by reference, so a guard has to call it before returning. Each guard passes
  // on a context, and the handler must get that one rather than the outer `ctx`.
  const auto by_method = [&](const Context& c) -> ServerResponse {
    const auto it = std::ranges::find(route.methods, request.method, &MethodRoute::method);
    if (it == route.methods.end()) return s.MethodNotAllowed(c, AllowOf(route));
    if (!it->csrf) return it->endpoint(s, c, request, ids);
    return s.RequireCSRF(c, request,
                         [&](const Context& c2) { return it->endpoint(s, c2, request, ids); });
  };
  // Here a GET on the logout path must pass the CSRF guard before it is told 405; on other routes
  // the 405 comes first.
  if (route.csrf_first) return s.RequireCSRF(ctx, request, by_method);
  return by_method(ctx);
}

// Serves a path below a family prefix once the caller is authenticated. Router has already checked
// that the request has more segments than the prefix, which the subspan call relies on.
ServerResponse RouteFamily(const Server& s, const Family& family, const Context& ctx,
                           const ServerRequest& request) {
  const std::span<const std::string> rest =
      std::span(request.segments).subspan(family.prefix.size());
  // A remainder of the wrong shape is a validation error, not a 404. For nodes the limit is 1, so
  // "/api/v1/nodes/a/b" leaves two segments and answers "invalid node ID". For sources, "/a/b" is
  // within the limit of 2, matches no pattern and ends in the 404 below.
  if (rest.empty() || rest.front().empty() || rest.size() > family.max_segments) {
    return s.ApplicationError(ctx, apperror::New(apperror::kValidation, family.invalid_cause));
  }
  for (const Route& route : family.routes) {
    PathIds ids;
    if (Match(route.pattern, rest, ids)) {
      return Dispatch(s, route, ctx, request, ids);
    }
  }
  return s.NotFound(ctx);
}

// Tries the exact routes, then the families, then answers 404. A path below a family prefix is
// authenticated before its shape is judged, so a caller who is not logged in cannot learn from the
// answer which paths exist there. A path outside both tables gets its 404 without authentication.
ServerResponse Router(const Server& s, const Context& ctx, const ServerRequest& request) {
  const std::span<const std::string> segments(request.segments);
  for (const Route& route : ExactRoutes()) {
    PathIds ids;
    if (!Match(route.pattern, segments, ids)) continue;
    if (!route.auth) return Dispatch(s, route, ctx, request, ids);
    // The lambda refers to `ids`, which lives only for this loop pass, so the guard must run it
    // before returning.
    return s.RequireAuthentication(
        ctx, request, [&](const Context& c) { return Dispatch(s, route, c, request, ids); });
  }
  for (const Family& family : Families()) {
    // The size test must come first: it keeps std::equal inside `segments`, and it leaves a bare
    // prefix such as "/api/v1/nodes" to the exact routes.
    if (segments.size() <= family.prefix.size() ||
        !std::equal(family.prefix.begin(), family.prefix.end(), segments.begin())) {
      continue;
    }
    return s.RequireAuthentication(
        ctx, request, [&](const Context& c) { return RouteFamily(s, family, c, request); });
  }
  return s.NotFound(ctx);
}

// Turns a pattern back into a concrete path with "x1" for each identifier: the zone restore
// pattern becomes "/x1/managed-records/x1/restore".
std::string Example(const Segments& pattern) {
  std::string path;
  for (const auto& seg : pattern) path += "/" + (seg == "{id}" ? std::string("x1") : seg);
  return path;
}

// Adds one entry per method. The CSRF flag is true whether the guard runs before or after the
// method check, so the entry does not show the order.
void AddInfo(std::vector<RouteInfo>& out, const Route& route, const std::string& path) {
  for (const auto& m : route.methods) {
    out.push_back({path, m.method, route.auth, route.csrf_first || m.csrf});
  }
}

}  // namespace

// The router shares ownership of the Server, which therefore lives as long as any copy of the
// handler. A request passes SecurityHeaders, AccessLog and RequestID in that order before it is
// routed.
platform::HttpHandler New(Dependencies deps) {
  auto server = std::make_shared<const Server>(std::move(deps));
  platform::HttpHandler router = [server](const Context& ctx, const ServerRequest& request) {
    return Router(*server, ctx, request);
  };
  return middleware::SecurityHeaders(middleware::AccessLog(
      server->Deps().access_logger, server->Deps().client_ip, middleware::RequestID(router)));
}

// Builds the answer for a request refused with `status` before routing. Only "/api" and paths
// below it get the JSON body; "/apix" or "/health/live" yields nullopt, leaving the answer to the
// caller.
std::optional<ServerResponse> RefusalResponse(int status, const ServerRequest& request) {
  if (request.path != "/api" && !request.path.starts_with("/api/")) return std::nullopt;
  struct Refusal {
    int status;
    std::string_view code;
    std::string_view message;
  };
  static constexpr Refusal kRefusals[] = {
      {413, "REQUEST_TOO_LARGE", "request body too large"},
      {431, "REQUEST_HEADER_TOO_LARGE", "request header too large"},
      {417, "EXPECTATION_FAILED", "expectation not supported"},
      {501, "NOT_IMPLEMENTED", "transfer coding not implemented"},
  };
  // Any status missing from the table keeps its number and gets the general code: 400 stays 400
  // with BAD_REQUEST, while 413 is replaced by the REQUEST_TOO_LARGE entry.
  Refusal refusal{status, "BAD_REQUEST", "malformed request"};
  for (const Refusal& known : kRefusals) {
    if (known.status == status) refusal = known;
  }
  // Wraps a fixed answer instead of the router, so no guard or handler runs. RequestID has to stay
  // in the chain because the error body takes its request_id from the context.
  const platform::HttpHandler answer = middleware::SecurityHeaders(
      middleware::RequestID([refusal](const Context& ctx, const ServerRequest&) {
        ServerResponse out;
        response::WriteError(out, refusal.status, refusal.code, refusal.message,
                             middleware::RequestIDFromContext(ctx));
        return out;
      }));
  return answer(Context::Background(), request);
}

// Lists every method of both tables with an example path, exact routes first. Family patterns are
// relative, so the prefix goes in front: "/api/v1/nodes" and "/{id}" give "/api/v1/nodes/x1".
// Since it reads the same tables as the router, a new route appears here without further work.
std::vector<RouteInfo> RouteTable() {
  std::vector<RouteInfo> out;
  for (const Route& route : ExactRoutes()) AddInfo(out, route, Example(route.pattern));
  for (const Family& family : Families()) {
    for (const Route& route : family.routes) {
      AddInfo(out, route, Example(family.prefix) + Example(route.pattern));
    }
  }
  return out;
}

}  // namespace brivel::api
