// The outgoing HTTP client over libcurl, and the redirect handling above the
// wire (shared with the tests' fake transport).
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"
#include "platform/encoding/url.hpp"
#include "platform/httpclient/http_client.hpp"
#include "platform/httpclient/http_curl_headers.hpp"
#include "platform/httpclient/http_redirect.hpp"

namespace brivel::platform {

const Error& HttpTimeout() {
  static const Error kTimeout = Error::Sentinel("request timed out");
  return kTimeout;
}

const Error& HttpConnectionReset() {
  static const Error kReset = Error::Sentinel("connection reset by peer");
  return kReset;
}

const Error& HttpUnexpectedEof() {
  static const Error kEof = Error::Sentinel("unexpected EOF");
  return kEof;
}

// ---------------------------------------------------------------------------
// Redirects and error texts (shared with the tests' fake transport)

namespace http_internal {

namespace {

// Hops after which a chain of redirects is given up, whatever the policy says.
constexpr std::size_t kMaxRedirects = 10;

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view EffectiveMethod(const HttpRequest& request) {
  return request.method.empty() ? std::string_view("GET") : std::string_view(request.method);
}

// The request for the next hop of a redirect: 301, 302 and 303 turn
// everything but GET and HEAD into a GET and drop the body; 307 and 308 keep
// both. Credentials are not handed to another host.
HttpRequest NextHop(const HttpRequest& current, const Url& current_url, int status,
                    const Url& target) {
  HttpRequest next;
  next.method = std::string(EffectiveMethod(current));
  next.url = target.String();
  next.headers = current.headers;
  next.body = current.body;
  next.max_response_bytes = current.max_response_bytes;
  next.timeout = current.timeout;
  next.ip_family = current.ip_family;
  next.redirect_policy = current.redirect_policy;
  if (status == 301 || status == 302 || status == 303) {
    if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
    next.body.clear();
    next.headers.Remove("Content-Length");
  }
  if (!EqualFoldAscii(current_url.host, target.host)) {
    for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
      next.headers.Remove(name);
    }
  }
  return next;
}

}  // namespace

std::string UrlForError(std::string_view url) {
  const std::string_view base = url.substr(0, url.find_first_of("?#"));
  const auto scheme_end = base.find("://");
  if (scheme_end != std::string_view::npos) {
    const auto authority_start = scheme_end + 3;
    const auto authority_end = std::min(base.find('/', authority_start), base.size());
    const auto authority = base.substr(authority_start, authority_end - authority_start);
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const auto user_info = authority.substr(0, at);
      const auto colon = user_info.find(':');
      if (colon != std::string_view::npos) {
        std::string shown(base.substr(0, authority_start));
        shown.append(user_info.substr(0, colon)).append(":***");
        shown.append(base.substr(authority_start + at));
        return shown;
      }
    }
  }
  return std::string(base);
}

std::string MethodForError(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op = ToLowerAscii(method);
  if (op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

Result<HttpResponse> DoWithRedirects(const Context& ctx, const HttpRequest& request,
                                     const SendFunc& send) {
  const std::string op = MethodForError(request.method);
  const auto fail = [&op](std::string_view url, const Error& cause) {
    return Fail(cause.Wrap(fmt::format("{} {}", op, Quote(UrlForError(url)))));
  };

  std::vector<HttpRequest> via;  // requests made so far, oldest first
  std::optional<HttpRequest> hop;
  const HttpRequest* current = &request;
  for (;;) {
    if (auto err = ctx.Err()) return fail(current->url, *err);
    auto response = send(*current);
    if (!response) return fail(current->url, response.error());
    response->url = current->url;
    if (!request.redirect_policy || !IsRedirectStatus(response->status)) return response;
    const std::string location = response->headers.Get("Location");
    if (location.empty()) return response;

    auto current_url = ParseUrl(current->url);
    if (!current_url) return fail(current->url, current_url.error());
    auto target = ResolveUrl(*current_url, location);
    if (!target) {
      return fail(current->url, Error::WithCause(fmt::format("failed to parse Location header {}",
                                                             Quote(UrlForError(location))),
                                                 target.error()));
    }
    HttpRequest next = NextHop(*current, *current_url, response->status, *target);
    via.push_back(*current);
    if (via.size() >= kMaxRedirects) {
      return fail(next.url, Error(fmt::format("stopped after {} redirects", kMaxRedirects)));
    }
    if (auto allowed = request.redirect_policy(next, via); !allowed) {
      return fail(next.url, allowed.error());
    }
    hop = std::move(next);
    current = &*hop;
  }
}

}  // namespace http_internal

// ---------------------------------------------------------------------------
// The libcurl client

namespace {

using namespace std::chrono_literals;

// Response header bytes accepted at most (all header blocks of one hop);
// below libcurl's own limit (300 KiB), so the error text is always ours.
constexpr std::size_t kMaxResponseHeaderBytes = 256 << 10;
// Idle transfer handles (each with its live connections) kept for reuse.
constexpr std::size_t kMaxIdleHandles = 8;
// Longest single wait for network activity before the loop looks again.
constexpr int kPollIntervalMs = 1000;

Status GlobalInit() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK)
    return Fail(fmt::format("initialise libcurl: {}", curl_easy_strerror(code)));
  return Ok();
}

std::string EnvOr(const std::string& value, const char* name) {
  if (!value.empty()) return value;
  const char* env = std::getenv(name);
  return env != nullptr ? std::string(env) : std::string();
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// DNS answers and TLS sessions shared by every transfer of one client. The
// connection cache is not shared: libcurl does not support sharing it between
// concurrent threads. Each pooled handle keeps its own connections instead.
class CurlShare {
 public:
  CurlShare() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;
  ~CurlShare() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  [[nodiscard]] CURLSH* get() const { return share_; }

 private:
  static std::size_t Index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < kLocks ? i : 0;
  }
  static void Lock(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* self) {
    static_cast<CurlShare*>(self)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL* /*handle*/, curl_lock_data data, void* self) {
    static_cast<CurlShare*>(self)->locks_[Index(data)].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_;
  std::array<std::mutex, kLocks> locks_;  // one per kind of shared data
};

// One transfer handle with the multi handle that drives it (and keeps its
// idle connections). Used by one call at a time.
struct TransferHandle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;

  TransferHandle() = default;
  TransferHandle(const TransferHandle&) = delete;
  TransferHandle& operator=(const TransferHandle&) = delete;
  ~TransferHandle() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

// What the callbacks of one transfer collect.
struct Transfer {
  const Context* ctx = nullptr;
  std::size_t max_body = 0;
  std::string body;
  bool truncated = false;
  std::vector<std::pair<std::string, std::string>> fields;  // of the last header block
  bool in_header_block = false;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::size_t room = t.max_body - t.body.size();
  if (n <= room) {
    t.body.append(data, n);
    return n;
  }
  t.body.append(data, room);
  t.truncated = true;
  return 0;  // stops the transfer
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.header_bytes += n;
  if (t.header_bytes > kMaxResponseHeaderBytes) {
    t.headers_too_large = true;
    return 0;
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx answer, for instance):
    // only the last one's fields count.
    t.fields.clear();
    t.in_header_block = true;
  } else if (line.empty()) {
    t.in_header_block = false;  // trailers after the body are not kept
  } else if (t.in_header_block) {
    if (line.front() == ' ' || line.front() == '\t') {
      // Obsolete line folding continues the previous field.
      if (!t.fields.empty()) t.fields.back().second.append(" ").append(TrimHttpSpace(line));
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      t.fields.emplace_back(TrimHttpSpace(line.substr(0, colon)),
                            TrimHttpSpace(line.substr(colon + 1)));
    }
  }
  return n;
}

int OnProgress(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
               curl_off_t /*ulnow*/) {
  const auto& t = *static_cast<Transfer*>(user);
  return t.ctx->Done() ? 1 : 0;
}

// The cause of a failed transfer, with the sentinel a caller may look for.
Error TransferError(CURLcode code, const char* error_buffer) {
  std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return Error::WithCause("request timed out: " + text, HttpTimeout());
  }
  if (Contains(text, "Connection reset by peer")) {
    return Error::WithCause(std::move(text), HttpConnectionReset());
  }
  if (code == CURLE_GOT_NOTHING || code == CURLE_PARTIAL_FILE || Contains(text, "unexpected eof")) {
    return Error::WithCause(std::move(text), HttpUnexpectedEof());
  }
  return Error(std::move(text));
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(const CurlHttpClientOptions& options)
      : init_(GlobalInit()),
        default_timeout_(options.default_timeout),
        ca_file_(EnvOr(options.ca_file, "SSL_CERT_FILE")),
        ca_dir_(EnvOr(options.ca_dir, "SSL_CERT_DIR")) {}

  ~CurlHttpClient() override {
    // Every handle goes before the share it uses.
    std::lock_guard lock(idle_mu_);
    idle_.clear();
  }

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) override {
    // The time-out covers the whole call, redirects included.
    const auto timeout = request.timeout.value_or(default_timeout_);
    std::optional<SteadyTime> own_deadline;
    if (timeout > 0ms) own_deadline = std::chrono::steady_clock::now() + timeout;

    std::unique_ptr<TransferHandle> handle;
    auto result = http_internal::DoWithRedirects(
        ctx, request, [&](const HttpRequest& hop) -> Result<HttpResponse> {
          if (!handle) {
            auto acquired = Acquire();
            if (!acquired) return Fail(acquired.error());
            handle = std::move(*acquired);
          }
          return Perform(ctx, *handle, hop, own_deadline);
        });
    if (handle) Release(std::move(handle));
    return result;
  }

 private:
  Result<std::unique_ptr<TransferHandle>> Acquire() {
    if (!init_) return Fail(init_.error());
    if (share_.get() == nullptr) return Fail("libcurl: cannot create a share handle");
    {
      std::lock_guard lock(idle_mu_);
      if (!idle_.empty()) {
        auto handle = std::move(idle_.back());
        idle_.pop_back();
        return handle;
      }
    }
    auto handle = std::make_unique<TransferHandle>();
    handle->easy = curl_easy_init();
    handle->multi = curl_multi_init();
    if (handle->easy == nullptr || handle->multi == nullptr) {
      return Fail("libcurl: cannot create a transfer handle");
    }
    return handle;
  }

  void Release(std::unique_ptr<TransferHandle> handle) {
    // Forget the finished call's options (and pointers into it); live
    // connections and caches stay.
    curl_easy_reset(handle->easy);
    std::lock_guard lock(idle_mu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
  }

  // One request over the wire, without following redirects.
  Result<HttpResponse> Perform(const Context& ctx, TransferHandle& handle,
                               const HttpRequest& request,
                               std::optional<SteadyTime> own_deadline) const {
    const std::string_view method =
        request.method.empty() ? std::string_view("GET") : std::string_view(request.method);
    if (!IsHttpToken(method))
      return Fail(fmt::format("net/http: invalid method {}", Quote(method)));
    for (unsigned char c : request.url) {
      if (IsControl(c)) return Fail("net/url: invalid control character in URL");
    }
    if (const auto sep = request.url.find("://");
        sep == std::string::npos || (!EqualFoldAscii(request.url.substr(0, sep), "http") &&
                                     !EqualFoldAscii(request.url.substr(0, sep), "https"))) {
      const auto scheme = sep == std::string::npos ? std::string() : request.url.substr(0, sep);
      return Fail(fmt::format("unsupported protocol scheme {}", Quote(scheme)));
    }

    // The nearer of the call's own deadline and the context's.
    std::optional<SteadyTime> deadline = own_deadline;
    bool context_deadline = false;
    if (auto ctx_deadline = ctx.Deadline();
        ctx_deadline && (!deadline || *ctx_deadline <= *deadline)) {
      deadline = ctx_deadline;
      context_deadline = true;
    }
    long timeout_ms = 0;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= 0ns) return Fail(context_deadline ? DeadlineExceeded() : HttpTimeout());
      // Rounded up, so that a context's deadline has passed when curl gives up.
      timeout_ms = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }

    const bool head = method == "HEAD";
    const bool sends_body = !head && (!request.body.empty() || method == "POST" ||
                                      method == "PUT" || method == "PATCH");
    auto headers = http_internal::BuildCurlHeaderList(request, sends_body);
    if (!headers) return Fail(headers.error());

    Transfer transfer;
    transfer.ctx = &ctx;
    transfer.max_body = request.max_response_bytes;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};

    // Every hop starts from curl's defaults: a handle keeps its options from
    // one transfer to the next, and an option this hop does not set (a
    // custom method, a body to send, no body to read) must not carry over
    // from the hop before. Live connections and caches stay.
    CURL* easy = handle.easy;
    curl_easy_reset(easy);
    CURLcode set = CURLE_OK;
    const auto option = [&](CURLoption opt, auto value) {
      if (set == CURLE_OK) set = curl_easy_setopt(easy, opt, value);
    };
    option(CURLOPT_SHARE, share_.get());
    option(CURLOPT_URL, request.url.c_str());
    option(CURLOPT_NOSIGNAL, 1L);
    option(CURLOPT_PROTOCOLS_STR, "http,https");
    option(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    option(CURLOPT_FOLLOWLOCATION, 0L);
    option(CURLOPT_PATH_AS_IS, 1L);
    option(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    option(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    option(CURLOPT_SSL_VERIFYPEER, 1L);
    option(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file_.empty()) option(CURLOPT_CAINFO, ca_file_.c_str());
    if (!ca_dir_.empty()) option(CURLOPT_CAPATH, ca_dir_.c_str());
    switch (request.ip_family) {
      case IpFamily::kAny:
        option(CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_WHATEVER));
        break;
      case IpFamily::kV4Only:
        option(CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
        break;
      case IpFamily::kV6Only:
        option(CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V6));
        break;
    }
    option(CURLOPT_TIMEOUT_MS, timeout_ms);
    option(CURLOPT_ERRORBUFFER, error_buffer.data());
    option(CURLOPT_WRITEFUNCTION, &OnBody);
    option(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    option(CURLOPT_HEADERFUNCTION, &OnHeader);
    option(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    option(CURLOPT_NOPROGRESS, 0L);
    option(CURLOPT_XFERINFOFUNCTION, &OnProgress);
    option(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    if (head) {
      option(CURLOPT_NOBODY, 1L);
    } else if (sends_body) {
      option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      option(CURLOPT_POSTFIELDS, request.body.data());
      if (method != "POST") option(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
      option(CURLOPT_HTTPGET, 1L);
      if (method != "GET") option(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    option(CURLOPT_HTTPHEADER, headers->get());
    if (set != CURLE_OK) {
      return Fail(fmt::format("configure request: {}", curl_easy_strerror(set)));
    }

    auto code = Run(ctx, handle);
    if (!code) return Fail(code.error());
    if (*code != CURLE_OK && !(*code == CURLE_WRITE_ERROR && transfer.truncated)) {
      if (auto err = ctx.Err()) return Fail(*err);
      if (transfer.headers_too_large) {
        return Fail(fmt::format("net/http: server response headers exceeded {} bytes; aborted",
                                kMaxResponseHeaderBytes));
      }
      if (*code == CURLE_OPERATION_TIMEDOUT && context_deadline) return Fail(DeadlineExceeded());
      return Fail(TransferError(*code, error_buffer.data()));
    }

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    HttpResponse response;
    response.status = static_cast<int>(status);
    for (auto& [name, value] : transfer.fields) {
      response.headers.Add(std::move(name), std::move(value));
    }
    response.body = std::move(transfer.body);
    response.body_truncated = transfer.truncated;
    return response;
  }

  // Drives the transfer until it ends or the context does; a cancellation
  // wakes the wait at once.
  static Result<CURLcode> Run(const Context& ctx, TransferHandle& handle) {
    if (auto mc = curl_multi_add_handle(handle.multi, handle.easy); mc != CURLM_OK) {
      return Fail(fmt::format("start transfer: {}", curl_multi_strerror(mc)));
    }
    std::optional<CURLcode> result;
    std::optional<Error> failure;
    {
      std::stop_callback wake(ctx.StopToken(),
                              [multi = handle.multi] { curl_multi_wakeup(multi); });
      for (;;) {
        int running = 0;
        if (auto mc = curl_multi_perform(handle.multi, &running); mc != CURLM_OK) {
          failure = Error(fmt::format("run transfer: {}", curl_multi_strerror(mc)));
          break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(handle.multi, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle.easy) {
            result = msg->data.result;
          }
        }
        if (result) break;
        if (auto err = ctx.Err()) {
          failure = *err;
          break;
        }
        if (running == 0) {
          failure = Error("run transfer: ended without a result");
          break;
        }
        if (auto mc = curl_multi_poll(handle.multi, nullptr, 0, kPollIntervalMs, nullptr);
            mc != CURLM_OK) {
          failure = Error(fmt::format("run transfer: {}", curl_multi_strerror(mc)));
          break;
        }
      }
    }
    curl_multi_remove_handle(handle.multi, handle.easy);
    if (failure) return Fail(*failure);
    return *result;
  }

  const Status init_;
  const std::chrono::milliseconds default_timeout_;
  const std::string ca_file_;
  const std::string ca_dir_;
  CurlShare share_;  // outlives every handle below

  std::mutex idle_mu_;  // guards idle_
  std::vector<std::unique_ptr<TransferHandle>> idle_;
};

}  // namespace

std::shared_ptr<HttpClient> NewCurlHttpClient(CurlHttpClientOptions options) {
  return std::make_shared<CurlHttpClient>(std::move(options));
}

}  // namespace brivel::platform
