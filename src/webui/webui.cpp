#include "webui/webui.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "platform/encoding/json.hpp"

namespace brivel::webui {
namespace {

using platform::ServerRequest;
using platform::ServerResponse;

ServerResponse PlainText(int status, std::string_view text) {
  ServerResponse out;
  out.status = status;
  out.headers.Set("Content-Type", "text/plain; charset=utf-8");
  out.body = std::string(text) + "\n";
  return out;
}

ServerResponse PageNotFound() { return PlainText(404, "404 page not found"); }

// The file name a request asks for, or nothing when it is no valid name of
// the tree or names a hidden file or directory.
std::optional<std::string> FileName(const ServerRequest& request) {
  std::string name;
  for (std::size_t i = 0; i < request.segments.size(); ++i) {
    const std::string& segment = request.segments[i];
    // An escaped "/" inside a segment would name something else than it shows.
    if (segment.find('/') != std::string::npos || segment.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    if (i > 0) name += '/';
    name += segment;
  }
  if (name.empty()) return std::string("index.html");
  if (name.front() == '.' || name.find("/.") != std::string::npos) return std::nullopt;
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view segment = std::string_view(name).substr(
        start, slash == std::string::npos ? name.npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return name;
}

std::string_view CachePolicy(std::string_view name) {
  if (name.starts_with("assets/")) return "public, max-age=31536000, immutable";
  if (name == "index.html") return "no-store";
  return "public, max-age=3600";
}

std::string_view ContentType(std::string_view name, std::string_view content) {
  const std::string_view last = name.substr(name.rfind('/') + 1);
  if (const std::size_t dot = last.rfind('.'); dot != std::string_view::npos) {
    if (auto type = MediaTypeFor(last.substr(dot))) return *type;
  }
  // No known extension: text when the bytes read as text, else bytes.
  const bool binary =
      content.find('\0') != std::string_view::npos || !platform::IsValidUtf8(content);
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

std::optional<std::uint64_t> ParseNumber(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Answers one "bytes=" range of `size` bytes: [first, last]. Nothing when the
// header is absent, malformed or asks for several ranges (the whole file is
// then served); `unsatisfiable` when no byte of it exists.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool unsatisfiable = false;
};
std::optional<ByteRange> RequestedRange(std::string_view header, std::uint64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  const std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view from = spec.substr(0, dash);
  const std::string_view to = spec.substr(dash + 1);
  if (from.empty()) {  // the last N bytes
    auto n = ParseNumber(to);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return ByteRange{.unsatisfiable = true};
    return ByteRange{size - std::min(*n, size), size - 1, false};
  }
  auto first = ParseNumber(from);
  if (!first) return std::nullopt;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    auto parsed = ParseNumber(to);
    if (!parsed || *parsed < *first) return std::nullopt;
    last = std::min(*parsed, last);
  }
  if (*first >= size) return ByteRange{.unsatisfiable = true};
  return ByteRange{*first, last, false};
}

ServerResponse Serve(const ServerRequest& request, std::span<const File> files) {
  static constexpr std::pair<std::string_view, std::string_view> kHeaders[] = {
      {"Content-Security-Policy",
       "default-src 'self'; base-uri 'self'; frame-ancestors 'none'; form-action 'self'"},
      {"Permissions-Policy", "geolocation=(), microphone=(), camera=()"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
  };
  ServerResponse out;
  if (request.method != "GET" && request.method != "HEAD") {
    out = PlainText(405, "method not allowed");
    out.headers.Set("Allow", "GET, HEAD");
  } else if (auto name = FileName(request); !name) {
    out = PageNotFound();
  } else {
    const auto it = std::ranges::lower_bound(files, std::string_view(*name), {}, &File::name);
    if (it == files.end() || it->name != *name) {
      out = PageNotFound();
    } else {
      const std::string_view content = it->content;
      out.headers.Set("Content-Type", std::string(ContentType(*name, content)));
      out.headers.Set("Cache-Control", std::string(CachePolicy(*name)));
      out.headers.Set("Accept-Ranges", "bytes");
      const auto range = RequestedRange(request.headers.Get("Range"), content.size());
      if (!range) {
        out.body = std::string(content);
      } else if (range->unsatisfiable) {
        out = PlainText(416, "invalid range: failed to overlap");
        out.headers.Set("Content-Range", "bytes */" + std::to_string(content.size()));
      } else {
        out.status = 206;
        out.headers.Set("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                             std::to_string(range->last) + "/" +
                                             std::to_string(content.size()));
        out.body = std::string(content.substr(range->first, range->last - range->first + 1));
      }
    }
  }
  for (const auto& [header, value] : kHeaders) {
    out.headers.Set(std::string(header), std::string(value));
  }
  return out;
}

}  // namespace

platform::HttpHandler New(platform::HttpHandler api) {
  return New(std::move(api), EmbeddedFiles());
}

platform::HttpHandler New(platform::HttpHandler api, std::span<const File> files) {
  return [api = std::move(api), files](const platform::Context& ctx, const ServerRequest& request) {
    // "/api", "/api/...", "/health", "/health/...": the segments as sent, so
    // an escaped "/" does not make a path look like one of these.
    if (!request.segments.empty() &&
        (request.segments.front() == "api" || request.segments.front() == "health")) {
      return api(ctx, request);
    }
    return Serve(request, files);
  };
}

}  // namespace brivel::webui
