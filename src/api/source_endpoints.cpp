// Sources of addresses and the node inventory they produce.
#include <utility>

#include "api/params.hpp"
#include "api/server.hpp"
#include "apperror/apperror.hpp"
#include "platform/core/crypto.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"
#include "platform/encoding/json.hpp"
#include "service/source/manager.hpp"
#include "store/repository/node_store.hpp"
#include "store/repository/reconcile_store.hpp"
#include "store/repository/source_store.hpp"

namespace brivel::api {
namespace {

constexpr std::int64_t kDefaultNodeLimit = 50;

platform::Error Invalid(std::string cause) {
  return apperror::New(apperror::kValidation, std::move(cause));
}

// Wipes an API key read from a request when the handler ends.
class WipeKey {
 public:
  explicit WipeKey(std::optional<std::string>& key) : key_(key) {}
  WipeKey(const WipeKey&) = delete;
  WipeKey& operator=(const WipeKey&) = delete;
  ~WipeKey() {
    if (key_) platform::SecureZero(*key_);
  }

 private:
  std::optional<std::string>& key_;
};

// The window of a node listing: limit 1 to 100 (50 when not given), offset 0
// or more (0 when not given).
platform::Status ReadNodePage(const QueryParams& query, repository::NodeQuery& out) {
  const auto read = [&](std::string_view name, std::int64_t& value) -> platform::Status {
    const std::string text = query.Get(name).value_or("");
    if (text.empty()) return platform::Ok();
    auto parsed = ParseDecimalInt(text);
    if (!parsed) return platform::Fail(Invalid("invalid node page"));
    value = *parsed;
    return platform::Ok();
  };
  out.limit = kDefaultNodeLimit;
  out.offset = 0;
  if (auto st = read("limit", out.limit); !st) return st;
  if (auto st = read("offset", out.offset); !st) return st;
  if (out.limit < 1 || out.limit > 100 || out.offset < 0) {
    return platform::Fail(Invalid("invalid node page"));
  }
  return platform::Ok();
}

// The "online" filter: absent or empty means none; otherwise a boolean
// literal as the configuration accepts them (1, t, true, 0, f, false in
// their usual spellings).
platform::Result<std::optional<bool>> ReadOnlineFilter(const QueryParams& query) {
  const std::string text = query.Get("online").value_or("");
  if (text.empty()) return std::optional<bool>();
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return std::optional<bool>(true);
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return std::optional<bool>(false);
  }
  return platform::Fail(
      Invalid("invalid online filter: " + platform::Quote(text) + " is not true or false"));
}

// The prober configuration of a wan-ip request body.
platform::Result<source::wanip::Config> WanConfig(const nlohmann::json& raw) {
  auto config = source::wanip::DecodeConfigLenient(raw);
  if (!config) return platform::Fail(apperror::New(apperror::kValidation, config.error()));
  return std::move(*config);
}

nlohmann::ordered_json SourceJson(const source::SourceView& view) {
  nlohmann::ordered_json out;
  ToJson(out, view);
  return out;
}

// After a source changed or went: its dependants' terminal-failure gates
// open again. Nothing when done (or there is no run store), else the answer.
std::optional<ServerResponse> ClearSourceGates(const Server& s, const Context& ctx,
                                               const std::string& id, std::string_view change) {
  if (!s.Deps().reconcile) return std::nullopt;
  return AfterStoredChange(s, ctx, s.Deps().reconcile->ClearTerminalFailuresForSource(ctx, id),
                           "source " + platform::Quote(id) + " was " + std::string(change) +
                               ", but clearing the terminal-failure gates of its owners failed");
}

}  // namespace

ServerResponse ListNodes(const Server& s, const Context& ctx, const ServerRequest& request,
                         const PathIds&) {
  const auto& nodes = s.Deps().nodes;
  if (!nodes) return s.NotReady(ctx);
  auto query = QueryParams::Parse(request.raw_query);
  if (!query) return s.ApplicationError(ctx, query.error());
  repository::NodeQuery q;
  if (auto st = ReadNodePage(*query, q); !st) return s.ApplicationError(ctx, st.error());
  auto online = ReadOnlineFilter(*query);
  if (!online) return s.ApplicationError(ctx, online.error());
  q.online = *online;
  if (std::string source_id = query->Get("source_id").value_or(""); !source_id.empty()) {
    q.source_id = std::move(source_id);
  }
  q.search = query->Get("search").value_or("");
  auto page = nodes->List(ctx, q);
  if (!page) return s.ApplicationError(ctx, page.error());
  nlohmann::ordered_json body = platform::JsonObject(4);
  nlohmann::ordered_json& list = body["nodes"] = nlohmann::ordered_json::array();
  list.get_ref<nlohmann::ordered_json::array_t&>().reserve(page->nodes.size());
  for (const auto& node : page->nodes) ToJson(list.emplace_back(), node);
  body["total"] = page->total;
  body["limit"] = q.limit;
  body["offset"] = q.offset;
  return s.JSON(200, body);
}

ServerResponse GetNode(const Server& s, const Context& ctx, const ServerRequest&,
                       const PathIds& ids) {
  if (!s.Deps().nodes) return s.NotReady(ctx);
  auto node = s.Deps().nodes->Get(ctx, ids.at(0));
  if (!node) return s.ApplicationError(ctx, node.error());
  nlohmann::ordered_json body;
  ToJson(body, *node);
  return s.JSON(200, body);
}

ServerResponse ListSources(const Server& s, const Context& ctx, const ServerRequest&,
                           const PathIds&) {
  if (!s.Deps().sources) return s.NotReady(ctx);
  auto sources = s.Deps().sources->List(ctx);
  if (!sources) return s.ApplicationError(ctx, sources.error());
  nlohmann::ordered_json body;
  body["sources"] = nlohmann::ordered_json::array();
  for (const auto& view : *sources) body["sources"].push_back(SourceJson(view));
  return s.JSON(200, body);
}

ServerResponse CreateSource(const Server& s, const Context& ctx, const ServerRequest& request,
                            const PathIds&) {
  const auto& sources = s.Deps().sources;
  if (!sources) return s.NotReady(ctx);
  std::string type;
  std::string name;
  std::string tailnet;
  std::optional<std::string> api_key;
  WipeKey wipe(api_key);
  std::optional<nlohmann::json> config;
  bool enabled = false;
  if (auto st = s.DecodeJSON(request,
                             [&](platform::JsonObjectReader& r) {
                               r.String("type", type);
                               r.String("name", name);
                               r.String("tailnet", tailnet);
                               r.OptionalString("api_key", api_key);
                               r.Raw("config", config);
                               r.Bool("enabled", enabled);
                             });
      !st) {
    return s.ApplicationError(ctx, st.error());
  }
  type = std::string(platform::TrimSpace(type));

  platform::Result<source::SourceView> created = platform::Fail(Invalid("unsupported source type"));
  if (type == repository::kSourceTypeWanIP) {
    if (!config) return s.ApplicationError(ctx, Invalid("wan-ip source config is required"));
    auto wan = WanConfig(*config);
    if (!wan) return s.ApplicationError(ctx, wan.error());
    created = sources->CreateWanIP(ctx, name, *wan, enabled);
  } else if (type.empty() || type == repository::kSourceTypeTailscale) {
    created = sources->CreateTailscale(ctx, name, tailnet, api_key.value_or(""), enabled);
  }
  if (!created) return s.ApplicationError(ctx, created.error());
  if (s.Deps().audit) s.Audit(ctx, s.Deps().audit->SourceCreate(ctx, created->id));
  return s.JSON(201, SourceJson(*created));
}

ServerResponse GetSource(const Server& s, const Context& ctx, const ServerRequest&,
                         const PathIds& ids) {
  if (!s.Deps().sources) return s.NotReady(ctx);
  auto view = s.Deps().sources->Get(ctx, ids.at(0));
  if (!view) return s.ApplicationError(ctx, view.error());
  return s.JSON(200, SourceJson(*view));
}

ServerResponse UpdateSource(const Server& s, const Context& ctx, const ServerRequest& request,
                            const PathIds& ids) {
  const auto& sources = s.Deps().sources;
  if (!sources) return s.NotReady(ctx);
  const std::string& id = ids.at(0);
  std::optional<std::string> type;
  source::TailscaleUpdate tailscale;
  WipeKey wipe(tailscale.api_key);
  std::optional<nlohmann::json> config;
  if (auto st = s.DecodeJSON(request,
                             [&](platform::JsonObjectReader& r) {
                               r.OptionalString("type", type);
                               r.OptionalString("name", tailscale.name);
                               r.OptionalString("tailnet", tailscale.tailnet);
                               r.OptionalString("api_key", tailscale.api_key);
                               r.Raw("config", config);
                               r.OptionalBool("enabled", tailscale.enabled);
                             });
      !st) {
    return s.ApplicationError(ctx, st.error());
  }
  auto stored = sources->Get(ctx, id);
  if (!stored) return s.ApplicationError(ctx, stored.error());
  if (type && !type->empty() && *type != stored->type) {
    return s.ApplicationError(ctx, Invalid("source type cannot be changed"));
  }

  platform::Result<source::SourceView> updated =
      platform::Fail(apperror::New(apperror::kConflict, "unsupported source type"));
  if (stored->type == repository::kSourceTypeWanIP) {
    source::WanIPUpdate wan{
        .name = tailscale.name, .config = std::nullopt, .enabled = tailscale.enabled};
    if (config) {
      auto decoded = WanConfig(*config);
      if (!decoded) return s.ApplicationError(ctx, decoded.error());
      wan.config = std::move(*decoded);
    }
    updated = sources->UpdateWanIP(ctx, id, wan);
  } else if (stored->type == repository::kSourceTypeTailscale) {
    updated = sources->UpdateTailscale(ctx, id, tailscale);
  }
  if (!updated) return s.ApplicationError(ctx, updated.error());
  if (s.Deps().audit) {
    s.Audit(ctx, s.Deps().audit->SourceUpdate(ctx, id, tailscale.api_key.has_value()));
  }
  if (auto failed = ClearSourceGates(s, ctx, id, "updated")) return *failed;
  return s.JSON(200, SourceJson(*updated));
}

ServerResponse DeleteSource(const Server& s, const Context& ctx, const ServerRequest&,
                            const PathIds& ids) {
  if (!s.Deps().sources) return s.NotReady(ctx);
  const std::string& id = ids.at(0);
  if (auto st = s.Deps().sources->Delete(ctx, id); !st) return s.ApplicationError(ctx, st.error());
  if (s.Deps().audit) s.Audit(ctx, s.Deps().audit->SourceDelete(ctx, id));
  if (auto failed = ClearSourceGates(s, ctx, id, "deleted")) return *failed;
  return s.JSON(200, {{"deleted", true}});
}

ServerResponse TestSource(const Server& s, const Context& ctx, const ServerRequest&,
                          const PathIds& ids) {
  if (!s.Deps().sources) return s.NotReady(ctx);
  if (auto st = s.Deps().sources->TestSource(ctx, ids.at(0)); !st) {
    return s.ApplicationError(ctx, st.error());
  }
  return s.JSON(200, {{"status", "ok"}});
}

ServerResponse SyncSource(const Server& s, const Context& ctx, const ServerRequest&,
                          const PathIds& ids) {
  if (!s.Deps().sources || !s.Deps().nodes) return s.NotReady(ctx);
  if (auto st = s.Deps().sources->SyncSource(ctx, ids.at(0)); !st) {
    return s.ApplicationError(ctx, st.error());
  }
  return s.JSON(200, {{"status", "ok"}});
}

}  // namespace brivel::api
