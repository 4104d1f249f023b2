// Sources of addresses and the node inventory they produce.
#include <utility>

#include "api/json/sources.hpp"
#include "api/params.hpp"
#include "api/server.hpp"
#include "apperror/apperror.hpp"
#include "platform/core/crypto.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"
#include "platform/encoding/json.hpp"
#include "service/admin/admin.hpp"
#include "service/source/manager.hpp"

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

nlohmann::ordered_json SourceJson(const source::SourceView& view) {
  nlohmann::ordered_json out;
  json::ToJson(out, view);
  return out;
}

}  // namespace

ServerResponse ListNodes(const Server& s, const Context& ctx, const ServerRequest& request,
                         const PathIds&) {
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
  auto page = s.Deps().sources->ListNodes(ctx, q);
  if (!page) return s.ApplicationError(ctx, page.error());
  nlohmann::ordered_json body = platform::JsonObject(4);
  nlohmann::ordered_json& list = body["nodes"] = nlohmann::ordered_json::array();
  list.get_ref<nlohmann::ordered_json::array_t&>().reserve(page->nodes.size());
  for (const auto& node : page->nodes) json::ToJson(list.emplace_back(), node);
  body["total"] = page->total;
  body["limit"] = q.limit;
  body["offset"] = q.offset;
  return s.JSON(200, body);
}

ServerResponse GetNode(const Server& s, const Context& ctx, const ServerRequest&,
                       const PathIds& ids) {
  auto node = s.Deps().sources->GetNode(ctx, ids.at(0));
  if (!node) return s.ApplicationError(ctx, node.error());
  nlohmann::ordered_json body;
  json::ToJson(body, *node);
  return s.JSON(200, body);
}

ServerResponse ListSources(const Server& s, const Context& ctx, const ServerRequest&,
                           const PathIds&) {
  auto sources = s.Deps().sources->List(ctx);
  if (!sources) return s.ApplicationError(ctx, sources.error());
  nlohmann::ordered_json body;
  body["sources"] = nlohmann::ordered_json::array();
  for (const auto& view : *sources) body["sources"].push_back(SourceJson(view));
  return s.JSON(200, body);
}

ServerResponse CreateSource(const Server& s, const Context& ctx, const ServerRequest& request,
                            const PathIds&) {
  admin::NewSource create;
  WipeKey wipe(create.api_key);
  std::optional<nlohmann::json> config;
  if (auto st = s.DecodeJSON(request,
                             [&](platform::JsonObjectReader& r) {
                               r.String("type", create.type);
                               r.String("name", create.name);
                               r.String("tailnet", create.tailnet);
                               r.OptionalString("api_key", create.api_key);
                               r.Raw("config", config);
                               r.Bool("enabled", create.enabled);
                             });
      !st) {
    return s.ApplicationError(ctx, st.error());
  }
  return AnswerChange(
      s, ctx, s.Deps().admin->CreateSource(ctx, create, config),
      [&](const source::SourceView& view) { return s.JSON(201, SourceJson(view)); });
}

ServerResponse GetSource(const Server& s, const Context& ctx, const ServerRequest&,
                         const PathIds& ids) {
  auto view = s.Deps().sources->Get(ctx, ids.at(0));
  if (!view) return s.ApplicationError(ctx, view.error());
  return s.JSON(200, SourceJson(*view));
}

ServerResponse UpdateSource(const Server& s, const Context& ctx, const ServerRequest& request,
                            const PathIds& ids) {
  admin::SourceChange change;
  WipeKey wipe(change.fields.api_key);
  std::optional<nlohmann::json> config;
  if (auto st = s.DecodeJSON(request,
                             [&](platform::JsonObjectReader& r) {
                               r.OptionalString("type", change.type);
                               r.OptionalString("name", change.fields.name);
                               r.OptionalString("tailnet", change.fields.tailnet);
                               r.OptionalString("api_key", change.fields.api_key);
                               r.Raw("config", config);
                               r.OptionalBool("enabled", change.fields.enabled);
                             });
      !st) {
    return s.ApplicationError(ctx, st.error());
  }
  return AnswerChange(
      s, ctx, s.Deps().admin->UpdateSource(ctx, ids.at(0), change, config),
      [&](const source::SourceView& view) { return s.JSON(200, SourceJson(view)); });
}

ServerResponse DeleteSource(const Server& s, const Context& ctx, const ServerRequest&,
                            const PathIds& ids) {
  return AnswerChange(s, ctx, s.Deps().admin->DeleteSource(ctx, ids.at(0)), [&] {
    return s.JSON(200, {{"deleted", true}});
  });
}

ServerResponse TestSource(const Server& s, const Context& ctx, const ServerRequest&,
                          const PathIds& ids) {
  if (auto st = s.Deps().sources->TestSource(ctx, ids.at(0)); !st) {
    return s.ApplicationError(ctx, st.error());
  }
  return s.JSON(200, {{"status", "ok"}});
}

ServerResponse SyncSource(const Server& s, const Context& ctx, const ServerRequest&,
                          const PathIds& ids) {
  if (auto st = s.Deps().sources->SyncSource(ctx, ids.at(0)); !st) {
    return s.ApplicationError(ctx, st.error());
  }
  return s.JSON(200, {{"status", "ok"}});
}

}  // namespace brivel::api
