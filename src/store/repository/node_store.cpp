/*
 * Turns a source's full node report into rows and reads them back as pages, single nodes or the
 * short form for DNS. UpsertSnapshot checks the report, then in one transaction marks the source's
 * active nodes missing and upserts each reported node, which takes the mark off again. That order
 * matters: whatever the upserts do not touch stays missing. Reads map columns by position and fail
 * on a stored address or time that does not parse, while unreadable tags read as none.
 */
#include "store/repository/node_store.hpp"

#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apperror/apperror.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"
#include "platform/core/try.hpp"
#include "platform/encoding/json.hpp"
#include "store/repository/transaction_scope.hpp"

namespace brivel::repository {

namespace {

using database::Arg;
using database::Row;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::IpAddress;
using platform::Ok;
using platform::Result;
using platform::Status;

// A stored tag list larger than this is not read (it reads as no tags).
constexpr std::size_t kMaxTagsBytes = 1 << 20;
constexpr std::int64_t kMaxPageSize = 100;

// Touches active rows only, so a node that went missing in an earlier snapshot keeps its time.
// Reported nodes are marked too, but the upserts in the same transaction undo that before anything
// is committed.
constexpr std::string_view kMarkMissing =
    "UPDATE nodes SET active = 0, missing_since = COALESCE(missing_since, ?) "
    "WHERE source_id = ? AND active = 1";
// A known (source, external ID) keeps its row ID and first-seen time; the
// row is written only when something changed or it comes back.
constexpr std::string_view kUpsertNode =
    "INSERT INTO nodes (id, source_id, external_id, hostname, display_name, ipv4, ipv6, online, "
    "active, tags_json, last_seen, missing_since, first_seen_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9, ?10, NULL, ?11, ?11) "
    "ON CONFLICT (source_id, external_id) DO UPDATE SET "
    "hostname = excluded.hostname, display_name = excluded.display_name, "
    "ipv4 = excluded.ipv4, ipv6 = excluded.ipv6, online = excluded.online, "
    "tags_json = excluded.tags_json, last_seen = excluded.last_seen, "
    "updated_at = excluded.updated_at, active = 1, missing_since = NULL "
    "WHERE nodes.hostname IS NOT excluded.hostname "
    "OR nodes.display_name IS NOT excluded.display_name "
    "OR nodes.ipv4 IS NOT excluded.ipv4 OR nodes.ipv6 IS NOT excluded.ipv6 "
    "OR nodes.online IS NOT excluded.online OR nodes.tags_json IS NOT excluded.tags_json "
    "OR brivel_time_ns(nodes.last_seen) IS NOT brivel_time_ns(excluded.last_seen) "
    "OR nodes.active = 0 OR nodes.missing_since IS NOT NULL";

// ScanNode reads these by position, 0 to 11, for both the page and the single node; change the two
// together.
#define BRIVEL_NODE_COLUMNS                                                          \
  "id, source_id, external_id, hostname, display_name, ipv4, ipv6, online, active, " \
  "tags_json, last_seen, missing_since"

// Filters are put together from these fixed fragments only; every value is
// bound.
constexpr std::string_view kCountNodes = "SELECT COUNT(*) FROM nodes";
constexpr std::string_view kPageNodes = "SELECT " BRIVEL_NODE_COLUMNS " FROM nodes";
// The ID breaks ties between equal hostnames. Without it their order could differ between two
// queries, and a node could show up on two pages or on none.
constexpr std::string_view kPageOrder = " ORDER BY hostname COLLATE NOCASE, id LIMIT ? OFFSET ?";
constexpr std::string_view kFilterSource = "source_id = ?";
constexpr std::string_view kFilterOnline = "online = ?";
// One pattern is bound three times, once per column. The doubled backslash is a single one in the
// SQL, the same character EscapeLike puts in.
constexpr std::string_view kFilterSearch =
    "(hostname LIKE ? ESCAPE '\\' OR display_name LIKE ? ESCAPE '\\' "
    "OR external_id LIKE ? ESCAPE '\\')";
constexpr std::string_view kSelectNode = "SELECT " BRIVEL_NODE_COLUMNS " FROM nodes WHERE id = ?";
// Has its own, shorter column order, which ListForDNS reads by position.
constexpr std::string_view kListForDNS =
    "SELECT id, hostname, ipv4, ipv6, active FROM nodes ORDER BY id";
constexpr std::string_view kCountActive =
    "SELECT COUNT(*) FROM nodes WHERE source_id = ? AND active = 1";

#undef BRIVEL_NODE_COLUMNS

// A backslash before every backslash, "%" and "_", so LIKE matches them
// literally.
std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// Stored tags: a JSON list of texts; anything else reads as no tags.
std::vector<std::string> DecodeTags(std::string_view text) {
  auto decoded = platform::DecodeJsonStrict(text, kMaxTagsBytes);
  std::vector<std::string> tags;
  if (!decoded || !decoded->is_array()) return tags;
  for (const auto& item : *decoded) {
    // One item that is not text discards the whole list, including the tags read so far: ["a", 1]
    // gives no tags, not "a".
    if (!item.is_string()) return {};
    tags.push_back(item.get<std::string>());
  }
  return tags;
}

std::string EncodeTags(const std::vector<std::string>& tags) {
  // Starts as an array so that a node without tags is stored as an empty list and not as JSON
  // null.
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& tag : tags) out.push_back(tag);
  return platform::EncodeJson(out);
}

Result<InventoryNode> ScanNode(const Row& row) {
  InventoryNode node{
      .id = row.Text(0),
      .source_id = row.Text(1),
      .external_id = row.Text(2),
      .hostname = row.Text(3),
      .display_name = row.Text(4),
      .ipv4 = std::nullopt,
      .ipv6 = std::nullopt,
      .online = row.Bool(7),
      .active = row.Bool(8),
      .tags = DecodeTags(row.Text(9)),
      .last_seen = std::nullopt,
      .missing_since = std::nullopt,
  };
  // Addresses and times are filled in after the plain fields because each can fail. The address
  // errors name the node by its ID, which is already set by then.
  auto ipv4 = internal::ReadIPv4(row, 5);
  if (!ipv4)
    return Fail(ipv4.error().Wrap(fmt::format("parse node {} IPv4", platform::Quote(node.id))));
  node.ipv4 = *ipv4;
  auto ipv6 = internal::ReadIPv6(row, 6);
  if (!ipv6)
    return Fail(ipv6.error().Wrap(fmt::format("parse node {} IPv6", platform::Quote(node.id))));
  node.ipv6 = *ipv6;
  auto last_seen = database::ParseStoredTimeLenient(row.Text(10));
  if (!last_seen) return Fail(last_seen.error().Wrap("parse node last seen"));
  node.last_seen = *last_seen;
  auto missing_since = database::ParseStoredTimeLenient(row.Text(11));
  if (!missing_since) return Fail(missing_since.error().Wrap("parse node missing since"));
  node.missing_since = *missing_since;
  return node;
}

// Checks the whole snapshot before anything is written.
Status CheckSnapshot(std::span<const node::Node> nodes) {
  std::set<std::string_view> seen;
  for (const node::Node& n : nodes) {
    if (Status st = n.Validate(); !st) return Fail(st.error().Wrap("validate node snapshot"));
    // A repeated external ID would hit the same row twice, and the later node would silently
    // overwrite the earlier one. The set holds views into the snapshot, which outlives it.
    if (!seen.insert(n.external_id).second) {
      return Fail(fmt::format("duplicate node external ID {} in source snapshot",
                              platform::Quote(n.external_id)));
    }
  }
  return Ok();
}

Status WriteSnapshot(const Context& ctx, database::Transaction& tx, std::string_view source_id,
                     std::span<const node::Node> nodes, platform::Time now) {
  // Must run before the upserts; run after them, it would mark the nodes just reported as missing
  // as well.
  if (auto marked = tx.Exec(ctx, kMarkMissing, {now, source_id}); !marked) {
    return Fail(marked.error().Wrap("mark missing source nodes"));
  }
  for (const node::Node& n : nodes) {
    // Follows ?1 to ?11 of kUpsertNode. The new ID is used only when the row is inserted; on a
    // conflict the statement sets neither the ID nor first_seen_at, so a known node keeps both.
    // The last argument serves as first-seen and update time of a new row.
    const std::array<Arg, 11> args = {
        Arg(platform::NewID()),
        Arg(source_id),
        Arg(n.external_id),
        Arg(n.hostname),
        Arg(n.display_name),
        internal::AddressArg(n.ipv4),
        internal::AddressArg(n.ipv6),
        Arg(n.online),
        Arg(EncodeTags(n.tags)),
        Arg(n.last_seen),
        Arg(now),
    };
    // Returns without committing, so the marks and the earlier upserts are still pending when
    // UpsertSnapshot handles the failure.
    if (auto upserted = tx.Exec(ctx, kUpsertNode, std::span<const Arg>(args)); !upserted) {
      return Fail(
          upserted.error().Wrap(fmt::format("upsert node {}", platform::Quote(n.external_id))));
    }
  }
  if (Status st = tx.Commit(); !st) return Fail(st.error().Wrap("commit node snapshot"));
  return Ok();
}

}  // namespace

namespace internal {

Arg AddressArg(const std::optional<IpAddress>& address) {
  if (!address) return Arg(nullptr);
  return Arg(address->String());
}

Result<std::optional<IpAddress>> ReadIPv4(const Row& row, std::size_t column) {
  const std::optional<std::string> text = row.OptionalText(column);
  if (!text) return std::optional<IpAddress>();
  BRIVEL_TRY(auto parsed, IpAddress::Parse(*text));
  // Unwrapping comes before the check, because an IPv4-mapped address still has IPv6 form and
  // would fail Is4. A real IPv6 address is unchanged by it and is refused.
  const IpAddress address = parsed.Unmap();
  if (!address.Is4()) return Fail("address is not IPv4");
  return std::optional<IpAddress>(address);
}

Result<std::optional<IpAddress>> ReadIPv6(const Row& row, std::size_t column) {
  const std::optional<std::string> text = row.OptionalText(column);
  if (!text) return std::optional<IpAddress>();
  BRIVEL_TRY(auto parsed, IpAddress::Parse(*text));
  // The mapped form needs its own test, since it is not Is4 until it is unwrapped.
  if (parsed.Is4() || parsed.Is4In6()) return Fail("address is not IPv6");
  return std::optional<IpAddress>(parsed);
}

}  // namespace internal

Result<std::shared_ptr<NodeStore>> NodeStore::New(std::shared_ptr<database::Database> db,
                                                  const platform::Clock& clock) {
  if (!db) return Fail("node store database is missing");
  return std::shared_ptr<NodeStore>(new NodeStore(std::move(db), clock));
}

Status NodeStore::UpsertSnapshot(const Context& ctx, std::string_view source_id,
                                 std::span<const node::Node> nodes) const {
  if (source_id.empty()) return Fail("source ID must not be empty");
  // Runs before the transaction begins, so a bad snapshot never opens one. An empty snapshot
  // passes: nothing is upserted, and all active nodes of the source become missing.
  if (Status st = CheckSnapshot(nodes); !st) return st;
  BRIVEL_TRY(auto tx, db_->Begin(ctx), "begin node snapshot");
  // The clock is read once, so nodes that go missing and nodes that are written carry the same
  // time.
  Status result = WriteSnapshot(ctx, tx, source_id, nodes, clock_->Now());
  return internal::RollbackUnlessDone(tx, std::move(result), "rollback node snapshot");
}

Result<NodePage> NodeStore::List(const Context& ctx, const NodeQuery& query) const {
  // Limits 1 and 100 pass, 0 and 101 do not; the values are refused, not clamped.
  if (query.limit < 1 || query.limit > kMaxPageSize || query.offset < 0) {
    return Fail("invalid node page");
  }
  // An unset filter adds no condition. Each clause is added together with its values, which keeps
  // placeholders and arguments in the same order.
  database::Where where;
  if (query.source_id) where.Add(kFilterSource, {*query.source_id});
  if (query.online) where.Add(kFilterOnline, {*query.online});
  if (!query.search.empty()) {
    // A search for web_1 becomes %web\_1%, which finds my-web_1 but not webx1.
    const std::string pattern = "%" + EscapeLike(query.search) + "%";
    where.Add(kFilterSearch, {pattern, pattern, pattern});
  }

  // Must run before the limit and offset are appended below, as the count has no placeholders for
  // them.
  BRIVEL_TRY(auto counted, db_->QueryOne(ctx, std::string(kCountNodes) + where.Sql(), where.Args()),
             "count nodes");
  NodePage page;
  // Counts all matches, not the page: with 120 matches, limit 50 and offset 100, the page holds 20
  // nodes and the total is 120.
  page.total = counted.Int64(0);

  where.Args().emplace_back(query.limit);
  where.Args().emplace_back(query.offset);
  // Reuses the filter of the count, with the limit and then the offset as last arguments, in the
  // order kPageOrder expects.
  BRIVEL_TRY(auto rows,
             db_->Query(ctx, std::string(kPageNodes) + where.Sql() + std::string(kPageOrder),
                        where.Args()),
             "list nodes");
  page.nodes.reserve(rows.size());
  for (const Row& row : rows) {
    // One row that does not parse fails the whole page; it is not skipped, so the page never
    // disagrees with the total for that reason.
    BRIVEL_TRY(auto node, ScanNode(row));
    page.nodes.push_back(std::move(node));
  }
  return page;
}

Result<InventoryNode> NodeStore::Get(const Context& ctx, std::string_view id) const {
  auto row = db_->QueryOne(ctx, kSelectNode, {id});
  if (!row) {
    // Only a missing row gets a kind here; other database errors are passed on with context.
    if (row.error().Is(database::NoRows())) {
      return Fail(apperror::New(apperror::kNotFound, "node not found"));
    }
    return Fail(row.error().Wrap("get node"));
  }
  return ScanNode(*row);
}

Result<std::vector<DNSNode>> NodeStore::ListForDNS(const Context& ctx) const {
  BRIVEL_TRY(auto rows, db_->Query(ctx, kListForDNS), "list nodes for DNS");
  std::vector<DNSNode> nodes;
  nodes.reserve(rows.size());
  for (const Row& row : rows) {
    DNSNode node{.id = row.Text(0), .hostname = row.Text(1), .active = row.Bool(4)};
    // A stored address that does not parse fails the whole list, so the caller does not mistake a
    // node with a bad address for one without an address.
    auto ipv4 = internal::ReadIPv4(row, 2);
    if (!ipv4) {
      return Fail(ipv4.error().Wrap(fmt::format("parse node {} IPv4", platform::Quote(node.id))));
    }
    auto ipv6 = internal::ReadIPv6(row, 3);
    if (!ipv6) {
      return Fail(ipv6.error().Wrap(fmt::format("parse node {} IPv6", platform::Quote(node.id))));
    }
    node.ipv4 = *ipv4;
    node.ipv6 = *ipv6;
    nodes.push_back(std::move(node));
  }
  return nodes;
}

Result<std::int64_t> NodeStore::CountActiveBySource(const Context& ctx,
                                                    std::string_view source_id) const {
  // Trimming serves only this check for a blank ID; the query binds the ID as given.
  if (platform::TrimSpace(source_id).empty()) return Fail("source ID must not be empty");
  BRIVEL_TRY(auto row, db_->QueryOne(ctx, kCountActive, {source_id}), "count active source nodes");
  // COUNT yields a row even when nothing matches, so an unknown source gives 0 and not an error.
  return row.Int64(0);
}

}  // namespace brivel::repository
