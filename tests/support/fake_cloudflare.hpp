// Cloudflare's API on a loopback server, for tests that drive the Cloudflare
// adapter end to end; the server's Requests() is its request log.
#pragma once

#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/provider/provider.hpp"
#include "platform/core/strings.hpp"
#include "platform/encoding/url.hpp"
#include "support/loopback_http_server.hpp"

namespace brivel::testsupport {

// A JSON answer.
inline LoopbackReply JsonReply(int status, std::string body) {
  LoopbackReply reply;
  reply.status = status;
  reply.headers.Set("Content-Type", "application/json");
  reply.body = std::move(body);
  return reply;
}

// Cloudflare's API as far as the adapter uses it, for one zone: the zone
// lookups, record listings, and record create, patch and delete. Every change
// is logged. Listings behave as the service documents them: `page` (from 1)
// and `per_page` (1 to 5,000,000, 100 when absent; outside that range the
// request is refused), and the filters `comment.exact` (compared ignoring
// letter case), `name` / `name.exact` and `type`, all of which must hold.
class FakeCloudflare {
 public:
  struct Stored {
    std::string id, name, type, content;
    nlohmann::json comment;  // null when the record has none
  };

  FakeCloudflare(std::string token, std::vector<Stored> records)
      : token_(std::move(token)), records_(std::move(records)) {}

  LoopbackReply Handle(const LoopbackRequest& request) {
    if (request.headers.Get("Authorization") != "Bearer " + token_) {
      return JsonReply(403, R"({"success":false,"errors":[{"code":9109,"message":"bad token"}]})");
    }
    const std::size_t q = request.target.find('?');
    const std::string path = request.target.substr(0, q);
    auto query =
        brivel::platform::ParseQuery(q == std::string::npos ? "" : request.target.substr(q + 1));
    if (!query) return JsonReply(400, "{}");
    std::lock_guard lock(mu_);
    ++requests_;
    if (path == "/client/v4/zones" && request.method == "GET") {
      const bool match = !query->contains("name") || query->at("name").at(0) == "example.com";
      return List(match ? nlohmann::json::array({{{"id", kZoneId}, {"name", "example.com"}}})
                        : nlohmann::json::array());
    }
    const std::string records = "/client/v4/zones/" + std::string(kZoneId) + "/dns_records";
    if (path == records && request.method == "GET") return ListRecords(*query);
    if (path == records && request.method == "POST") {
      const nlohmann::json body = nlohmann::json::parse(request.body);
      Stored r{"rec-" + std::to_string(next_id_++), body.at("name").get<std::string>(),
               body.at("type").get<std::string>(), body.at("content").get<std::string>(),
               body.value("comment", nlohmann::json())};
      records_.push_back(r);
      writes_.push_back("POST " + r.name + " " + r.type);
      return One(r);
    }
    if (path.starts_with(records + "/")) {
      const std::string id = path.substr(records.size() + 1);
      for (auto it = records_.begin(); it != records_.end(); ++it) {
        if (it->id != id) continue;
        writes_.push_back(request.method + " " + it->name + " " + it->type);
        if (request.method == "DELETE") {
          records_.erase(it);
          return JsonReply(200, nlohmann::json{{"success", true}, {"result", {{"id", id}}}}.dump());
        }
        const nlohmann::json body = nlohmann::json::parse(request.body);
        it->name = body.at("name").get<std::string>();
        it->type = body.at("type").get<std::string>();
        it->content = body.at("content").get<std::string>();
        return One(*it);
      }
    }
    return JsonReply(404, R"({"success":false,"errors":[{"code":7003,"message":"no route"}]})");
  }

  // Every request answered so far (a listing, a change, a zone lookup).
  std::int64_t RequestCount() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // "name type content" of every record, with " marked" for a marker comment.
  std::vector<std::string> Records() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Stored& r : records_) {
      const bool marked = r.comment.is_string() &&
                          r.comment.get<std::string>().starts_with(brivel::provider::kMarkerPrefix);
      out.push_back(r.name + " " + r.type + " " + r.content + (marked ? " marked" : ""));
    }
    return out;
  }
  // The ID of the record `name type`, or empty.
  std::string IdOf(std::string_view name, std::string_view type) const {
    std::lock_guard lock(mu_);
    for (const Stored& r : records_) {
      if (r.name == name && r.type == type) return r.id;
    }
    return "";
  }
  // The changes since the last call: "POST home.example.com A".
  std::vector<std::string> TakeWrites() {
    std::lock_guard lock(mu_);
    return std::exchange(writes_, {});
  }

 private:
  static constexpr std::string_view kZoneId = "zone-1";
  static constexpr std::int64_t kDefaultPerPage = 100;
  static constexpr std::int64_t kMaxPerPage = 5000000;

  // The value of a paging parameter, or `fallback` when absent; nullopt when
  // it is not a whole number.
  static std::optional<std::int64_t> Number(const brivel::platform::QueryValues& query,
                                            const std::string& key, std::int64_t fallback) {
    const auto it = query.find(key);
    if (it == query.end() || it->second.empty()) return fallback;
    const std::string& text = it->second.front();
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  }

  static bool Passes(const Stored& r, const brivel::platform::QueryValues& query) {
    const auto first = [&](const std::string& key) -> const std::string* {
      const auto it = query.find(key);
      return it == query.end() || it->second.empty() ? nullptr : &it->second.front();
    };
    if (const std::string* want = first("comment.exact")) {
      if (!r.comment.is_string() ||
          !brivel::platform::EqualFoldAscii(r.comment.get<std::string>(), *want)) {
        return false;
      }
    }
    for (const char* key : {"name", "name.exact"}) {
      if (const std::string* want = first(key); want && r.name != *want) return false;
    }
    if (const std::string* want = first("type"); want && r.type != *want) return false;
    return true;
  }

  LoopbackReply ListRecords(const brivel::platform::QueryValues& query) const {
    const auto page = Number(query, "page", 1);
    const auto per_page = Number(query, "per_page", kDefaultPerPage);
    if (!page || !per_page || *page < 1 || *per_page < 1 || *per_page > kMaxPerPage) {
      return JsonReply(400, R"({"success":false,"errors":[{"code":1004,"message":"bad paging"}]})");
    }
    std::vector<const Stored*> matching;
    for (const Stored& r : records_) {
      if (Passes(r, query)) matching.push_back(&r);
    }
    const auto count = static_cast<std::int64_t>(matching.size());
    nlohmann::json result = nlohmann::json::array();
    for (std::int64_t i = (*page - 1) * *per_page; i < count && i < *page * *per_page; ++i) {
      result.push_back(ToJson(*matching[static_cast<std::size_t>(i)]));
    }
    return JsonReply(200, nlohmann::json{{"success", true},
                                         {"errors", nlohmann::json::array()},
                                         {"result", std::move(result)},
                                         {"result_info",
                                          {{"page", *page},
                                           {"per_page", *per_page},
                                           {"total_count", count},
                                           {"total_pages", (count + *per_page - 1) / *per_page}}}}
                              .dump());
  }

  static nlohmann::json ToJson(const Stored& r) {
    return {{"id", r.id}, {"name", r.name},   {"type", r.type},      {"content", r.content},
            {"ttl", 300}, {"proxied", false}, {"comment", r.comment}};
  }
  static LoopbackReply List(nlohmann::json result) {
    const auto count = static_cast<std::int64_t>(result.size());
    return JsonReply(200, nlohmann::json{{"success", true},
                                         {"errors", nlohmann::json::array()},
                                         {"result", std::move(result)},
                                         {"result_info",
                                          {{"total_count", count}, {"total_pages", count ? 1 : 0}}}}
                              .dump());
  }
  static LoopbackReply One(const Stored& r) {
    return JsonReply(200, nlohmann::json{{"success", true},
                                         {"errors", nlohmann::json::array()},
                                         {"result", ToJson(r)}}
                              .dump());
  }

  const std::string token_;
  mutable std::mutex mu_;  // guards everything below
  std::vector<Stored> records_;
  std::vector<std::string> writes_;
  int next_id_ = 1;
  std::int64_t requests_ = 0;
};

}  // namespace brivel::testsupport
