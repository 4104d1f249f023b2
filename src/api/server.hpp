// The API's internals shared by the route table and the endpoints.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "platform/encoding/json.hpp"

namespace brivel::api {

using platform::Context;
using platform::ServerRequest;
using platform::ServerResponse;

// The raw session token once the authentication guard has passed.
struct SessionKey {
  using Type = std::string;
};

// The identifiers a prefix route read from the path, in order.
using PathIds = std::vector<std::string>;

class Server;
using Endpoint = std::function<ServerResponse(const Server&, const Context&, const ServerRequest&,
                                              const PathIds&)>;

// Every handler shares this, read-only.
class Server {
 public:
  explicit Server(Dependencies deps) : deps_(std::move(deps)) {}
  [[nodiscard]] const Dependencies& Deps() const { return deps_; }

  [[nodiscard]] ServerResponse JSON(int status, const nlohmann::ordered_json& value) const;
  [[nodiscard]] ServerResponse Error(const Context& ctx, int status, std::string_view code,
                                     std::string_view message) const;
  // Logs the failure and writes its error body; detail only for requests
  // that passed the authentication guard.
  [[nodiscard]] ServerResponse ApplicationError(const Context& ctx,
                                                const platform::Error& err) const;
  [[nodiscard]] ServerResponse NotReady(const Context& ctx) const;
  [[nodiscard]] ServerResponse NotFound(const Context& ctx) const;
  [[nodiscard]] ServerResponse MethodNotAllowed(const Context& ctx, std::string_view allow) const;

  // Decodes a JSON object request body strictly: Content-Type
  // application/json, at most 1 MiB, exactly one value, no unknown members.
  // `read` takes the members through a JsonObjectReader. Failures are of
  // kind validation.
  platform::Status DecodeJSON(const ServerRequest& request,
                              const std::function<void(platform::JsonObjectReader&)>& read) const;
  // Reads the body {"confirm": true} that a destructive action requires;
  // anything else, a false or absent member included, is a validation
  // error.
  platform::Status DecodeConfirm(const ServerRequest& request) const;

  // Guards. Each answers the refusal itself, or runs `next` (the
  // authentication guard with the session token in the context).
  [[nodiscard]] ServerResponse RequireAuthentication(
      const Context& ctx, const ServerRequest& request,
      const std::function<ServerResponse(const Context&)>& next) const;
  [[nodiscard]] ServerResponse RequireCSRF(
      const Context& ctx, const ServerRequest& request,
      const std::function<ServerResponse(const Context&)>& next) const;

  // Records an audit event, logging a failure without changing the answer.
  void Audit(const Context& ctx, platform::Status recorded) const;

 private:
  Dependencies deps_;
};

// What a stored change reported: its audit failures are logged; a later
// step that failed (clearing a gate or Safe Delete marks) is the answer, its
// error logged at ERROR with what was stored heading its detail. Nothing
// when the step (if any) succeeded.
std::optional<ServerResponse> Reported(const Server& s, const Context& ctx,
                                       const audit::ChangeReport& report);

// The answer to a change: its report first, then its failure, or `ok` on
// its value.
template <typename T, typename Ok>
ServerResponse AnswerChange(const Server& s, const Context& ctx, const audit::Changed<T>& changed,
                            Ok&& ok) {
  if (auto failed = Reported(s, ctx, changed.report)) return *failed;
  if (!changed.value) return s.ApplicationError(ctx, changed.value.error());
  if constexpr (std::is_void_v<T>) {
    return ok();
  } else {
    return ok(*changed.value);
  }
}

// Force-deletes every managed record of one owner in its zone, one engine
// run per record, and answers "status" ("deleted", or "already_absent" when
// the owner has none), "deleted_count" and "run_ids". The first failing run
// is the answer; records deleted before it stay deleted.
ServerResponse ForceDeleteOwnerManagedRecords(const Server& s, const Context& ctx,
                                              std::string_view owner_kind,
                                              std::string_view owner_id, std::string_view zone_id);

// The value of a request cookie, or nothing.
std::optional<std::string> RequestCookie(const ServerRequest& request, std::string_view name);

// Endpoints.
ServerResponse SetupStatus(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse CreateAdministrator(const Server&, const Context&, const ServerRequest&,
                                   const PathIds&);
ServerResponse Login(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse Logout(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse ChangePassword(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse Me(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse Csrf(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse Live(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse Ready(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse ReconcilePreview(const Server&, const Context&, const ServerRequest&,
                                const PathIds&);
ServerResponse ReconcileApply(const Server&, const Context&, const ServerRequest&, const PathIds&);

// Sources and nodes.
ServerResponse ListNodes(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse GetNode(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse ListSources(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse CreateSource(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse GetSource(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse UpdateSource(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse DeleteSource(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse TestSource(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse SyncSource(const Server&, const Context&, const ServerRequest&, const PathIds&);

// Node publications and DDNS records.
ServerResponse ListNodePublications(const Server&, const Context&, const ServerRequest&,
                                    const PathIds&);
ServerResponse CreateNodePublication(const Server&, const Context&, const ServerRequest&,
                                     const PathIds&);
ServerResponse GetNodePublication(const Server&, const Context&, const ServerRequest&,
                                  const PathIds&);
ServerResponse UpdateNodePublication(const Server&, const Context&, const ServerRequest&,
                                     const PathIds&);
ServerResponse DeleteNodePublication(const Server&, const Context&, const ServerRequest&,
                                     const PathIds&);
ServerResponse RetireNodePublication(const Server&, const Context&, const ServerRequest&,
                                     const PathIds&);
ServerResponse RestoreNodePublication(const Server&, const Context&, const ServerRequest&,
                                      const PathIds&);
ServerResponse ForceDeleteNodePublication(const Server&, const Context&, const ServerRequest&,
                                          const PathIds&);
ServerResponse ListDDNSRecords(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse CreateDDNSRecord(const Server&, const Context&, const ServerRequest&,
                                const PathIds&);
ServerResponse GetDDNSRecord(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse UpdateDDNSRecord(const Server&, const Context&, const ServerRequest&,
                                const PathIds&);
ServerResponse DeleteDDNSRecord(const Server&, const Context&, const ServerRequest&,
                                const PathIds&);
ServerResponse TriggerDDNSRecordUpdate(const Server&, const Context&, const ServerRequest&,
                                       const PathIds&);
ServerResponse AdoptDDNSRecord(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse RetireDDNSRecord(const Server&, const Context&, const ServerRequest&,
                                const PathIds&);
ServerResponse RestoreDDNSRecord(const Server&, const Context&, const ServerRequest&,
                                 const PathIds&);
ServerResponse ForceDeleteDDNSRecord(const Server&, const Context&, const ServerRequest&,
                                     const PathIds&);

// A change was stored (and its audit event written) but a later step of the
// same request failed: logs at ERROR and answers with the step's kind; the
// detail begins with `stored`, what was stored, followed by the step's
// error.
ServerResponse StoredChangeIncomplete(const Server& s, const Context& ctx, std::string_view stored,
                                      const platform::Error& err);

// Providers, zones and managed records.
ServerResponse ListProviders(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse ListProviderTypes(const Server&, const Context&, const ServerRequest&,
                                 const PathIds&);
ServerResponse CreateProvider(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse GetProvider(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse UpdateProvider(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse DeleteProvider(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse TestProvider(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse GetProviderDeletePreview(const Server&, const Context&, const ServerRequest&,
                                        const PathIds&);
ServerResponse ListZones(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse CreateZone(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse GetZone(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse UpdateZone(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse DeleteZone(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse ListManagedRecords(const Server&, const Context&, const ServerRequest&,
                                  const PathIds&);
ServerResponse ForceDeleteManagedRecord(const Server&, const Context&, const ServerRequest&,
                                        const PathIds&);
ServerResponse RestoreManagedRecord(const Server&, const Context&, const ServerRequest&,
                                    const PathIds&);

// Audit trail, health, version and updates.
ServerResponse ListAudit(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse Health(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse Version(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse UpdateStatus(const Server&, const Context&, const ServerRequest&, const PathIds&);
ServerResponse CheckUpdate(const Server&, const Context&, const ServerRequest&, const PathIds&);

}  // namespace brivel::api
