#include "api/middleware/middleware.hpp"

#include <utility>

#include "api/response/response.hpp"
#include "platform/core/crypto.hpp"

namespace brivel::api::middleware {

std::string RequestIDFromContext(const platform::Context& ctx) {
  const std::string* id = ctx.Value<RequestIdKey>();
  return id ? *id : std::string();
}

platform::HttpHandler SecurityHeaders(platform::HttpHandler next) {
  return [next = std::move(next)](const platform::Context& ctx,
                                  const platform::ServerRequest& request) {
    platform::ServerResponse out = next(ctx, request);
    static constexpr std::pair<std::string_view, std::string_view> kHeaders[] = {
        {"Cache-Control", "no-store"},
        {"Content-Security-Policy",
         "default-src 'self'; base-uri 'self'; frame-ancestors 'none'; form-action 'self'"},
        {"Permissions-Policy", "geolocation=(), microphone=(), camera=()"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
    };
    for (const auto& [name, value] : kHeaders) {
      if (!out.headers.Has(name)) out.headers.Set(std::string(name), std::string(value));
    }
    return out;
  };
}

platform::HttpHandler AccessLog(std::optional<platform::Logger> logger,
                                std::shared_ptr<const ClientIPResolver> resolver,
                                platform::HttpHandler next) {
  return [logger = std::move(logger), resolver = std::move(resolver), next = std::move(next)](
             const platform::Context& ctx, const platform::ServerRequest& request) {
    const auto start = std::chrono::steady_clock::now();
    platform::ServerResponse out = next(ctx, request);
    if (!logger) return out;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::vector<platform::Attr> attrs = {
        {"request_id", out.headers.Get("X-Request-ID")},
        {"method", request.method},
        {"path", request.path},
        {"status", out.status},
        {"duration_ms", static_cast<std::int64_t>(elapsed.count())},
    };
    if (resolver) {
      if (auto ip = resolver->Resolve(request)) attrs.push_back({"client_ip", *ip});
    }
    if (out.status >= 500) {
      logger->Log(platform::LogLevel::Error, "HTTP request failed", std::move(attrs));
    } else if (out.status < 400) {
      logger->Log(platform::LogLevel::Info, "HTTP request completed", std::move(attrs));
    } else {
      logger->Log(platform::LogLevel::Warn, "HTTP request returned an error status",
                  std::move(attrs));
    }
    return out;
  };
}

platform::HttpHandler RequestID(platform::HttpHandler next) {
  return [next = std::move(next)](const platform::Context& ctx,
                                  const platform::ServerRequest& request) {
    auto bytes = platform::RandomBytes(16);
    if (!bytes) {
      platform::ServerResponse out;
      response::WriteError(out, 500, "INTERNAL_ERROR", "internal server error", "");
      return out;
    }
    std::string id = platform::HexEncode(*bytes);
    const platform::Context with_id = platform::WithValue<RequestIdKey>(ctx, id);
    platform::ServerResponse out = next(with_id, request);
    out.headers.Set("X-Request-ID", std::move(id));
    return out;
  };
}

}  // namespace brivel::api::middleware
