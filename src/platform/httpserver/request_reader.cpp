#include "platform/httpserver/request_reader.hpp"

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>: the standard headers come before Boost's.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"
#include "platform/encoding/url.hpp"

namespace brivel::platform {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// A declared body length is taken as a hint for this much memory at most;
// the rest grows as the bytes actually arrive.
constexpr std::size_t kMaxBodyReserve = 64 << 10;
constexpr std::size_t kDefaultMaxHeaderBytes = 1 << 20;
constexpr std::size_t kDefaultMaxHeaderFields = 100;

// Beast (1.74) speaks boost::string_view.
std::string_view Std(beast::string_view text) { return {text.data(), text.size()}; }

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Splits a request target (origin form "/p?q", absolute form
// "http://host/p?q", or "*") into the raw path, its decoded segments, the
// decoded path and the raw query.
Status ParseTarget(std::string_view target, ServerRequest& request) {
  if (target == "*") {
    request.raw_path = "*";
    request.path = "*";
    return Ok();
  }
  std::string_view rest = target;
  if (!target.starts_with('/')) {
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0 ||
        !std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(scheme_end),
                     IsSchemeChar)) {
      return Fail("request target is not a path");
    }
    rest = target.substr(scheme_end + 3);
    const std::size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    request.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  request.raw_path = rest.empty() ? "/" : std::string(rest);

  auto path = PathUnescape(request.raw_path);
  if (!path) return Fail(path.error());
  if (path->find('\0') != std::string::npos) return Fail("NUL in request path");
  request.path = std::move(*path);

  // Split first, decode each piece after: an escaped "/" stays inside its
  // segment. The pieces decode without fault, as the whole path did.
  std::string_view segments = std::string_view(request.raw_path).substr(1);
  for (;;) {
    const std::size_t slash = segments.find('/');
    auto segment = PathUnescape(segments.substr(0, slash));
    if (!segment) return Fail(segment.error());
    request.segments.push_back(std::move(*segment));
    if (slash == std::string_view::npos) break;
    segments.remove_prefix(slash + 1);
  }
  return Ok();
}

}  // namespace

// Parses straight into a ServerRequest. Beast's own fields container cannot
// hold a field value over 64 KiB (it throws), while the header limit allows
// far longer ones.
class RequestReader::Parser final : public http::basic_parser<true> {
 public:
  Parser(std::size_t header_limit, std::uint64_t body_limit, std::size_t max_fields)
      : max_fields_(max_fields) {
    this->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(header_limit, std::numeric_limits<std::uint32_t>::max())));
    this->body_limit(body_limit);
  }

  ServerRequest request;
  std::size_t host_fields = 0;
  bool too_many_fields = false;
  std::optional<std::string> expect;
  std::vector<std::string> transfer_encodings;  // every field's value, in order

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    request.method = std::string(Std(method));
    request.target = std::string(Std(target));
    request.version = version >= 11 ? 11 : 10;  // the parser takes 1.0 and 1.1 only
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (++fields_ > max_fields_) {
      too_many_fields = true;
      ec = http::error::header_limit;
      return;
    }
    const std::string_view trimmed = TrimHttpSpace(Std(value));
    if (name == http::field::host) ++host_fields;
    if (name == http::field::expect && !expect) expect = std::string(trimmed);
    if (name == http::field::transfer_encoding) transfer_encodings.emplace_back(trimmed);
    request.headers.Add(std::string(Std(name_string)), std::string(trimmed));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    // The parser has already held a declared length against the body limit;
    // beyond a first share, memory follows the bytes that actually arrive.
    if (length) {
      request.body.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(*length, kMaxBodyReserve)));
    }
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  const std::size_t max_fields_;
  std::size_t fields_ = 0;
};

RequestReader::RequestReader(const RequestLimits& limits)
    : limits_{limits.max_header_bytes == 0 ? kDefaultMaxHeaderBytes : limits.max_header_bytes,
              limits.max_body_bytes,
              limits.max_header_fields == 0 ? kDefaultMaxHeaderFields : limits.max_header_fields},
      parser_(std::make_unique<Parser>(limits_.max_header_bytes,
                                       static_cast<std::uint64_t>(limits.max_body_bytes),
                                       limits_.max_header_fields)) {}

RequestReader::~RequestReader() = default;

std::size_t RequestReader::Feed(std::string_view bytes) {
  std::size_t used = 0;
  while (refusal_status_ == 0 && !parser_->is_done()) {
    const bool in_header = !parser_->is_header_done();
    const std::string_view rest = bytes.substr(used);
    if (!in_header && rest.empty()) break;
    beast::error_code ec;
    const std::size_t n = parser_->put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    used += n;
    if (in_header && n > 0) {
      // A line of the header section that starts with a blank or a tab
      // continues the line before it: obsolete folding, which the parser
      // would silently join.
      const std::string_view taken = rest.substr(0, n);
      if (at_line_start_ && (taken[0] == ' ' || taken[0] == '\t')) folded_ = true;
      for (std::size_t lf = taken.find('\n'); lf != std::string_view::npos && !folded_;
           lf = taken.find('\n', lf + 1)) {
        if (lf + 1 < taken.size() && (taken[lf + 1] == ' ' || taken[lf + 1] == '\t'))
          folded_ = true;
      }
      at_line_start_ = taken.back() == '\n';
      header_bytes_ += n;
    }
    if (ec == http::error::need_more) {
      // The parser holds each call's unused bytes to the limit; the header
      // lines earlier calls used count as well.
      if (in_header && header_bytes_ + (rest.size() - n) >= limits_.max_header_bytes) {
        Refuse(431, "request header too large");
      }
      break;
    }
    if (ec == http::error::header_limit) {
      Refuse(431, parser_->too_many_fields ? "too many header fields" : "request header too large");
      break;
    }
    if (ec == http::error::body_limit) {
      Refuse(413, "request body too large");
      break;
    }
    if (ec) {
      Refuse(400, "malformed request: " + ec.message());
      break;
    }
    if (in_header && parser_->is_header_done()) {
      CheckHeader();
      if (refusal_status_ != 0) break;
      parser_->eager(true);  // from here on, take every body byte offered
    }
    if (n == 0) break;
  }
  return used;
}

void RequestReader::CheckHeader() {
  const ServerRequest& request = parser_->request;
  if (header_bytes_ > limits_.max_header_bytes) return Refuse(431, "request header too large");
  if (folded_) return Refuse(400, "obsolete line folding in the header");

  // The body's length must be beyond doubt, or the bytes after it would be
  // read as another request: one "chunked" coding on HTTP/1.1, or a
  // Content-Length, never both.
  if (!parser_->transfer_encodings.empty()) {
    if (request.version < 11) return Refuse(400, "Transfer-Encoding in an HTTP/1.0 request");
    if (parser_->content_length()) {
      return Refuse(400, "both Transfer-Encoding and Content-Length");
    }
    std::size_t codings = 0;
    std::size_t chunked = 0;
    bool chunked_last = false;
    std::optional<std::string> unsupported;
    for (const std::string& value : parser_->transfer_encodings) {
      std::string_view list = value;
      for (;;) {
        const std::size_t comma = list.find(',');
        // Empty list elements are allowed and mean nothing.
        if (const std::string_view element = TrimHttpSpace(list.substr(0, comma));
            !element.empty()) {
          const std::size_t semicolon = element.find(';');
          const std::string_view name = TrimHttpSpace(element.substr(0, semicolon));
          if (!IsHttpToken(name)) return Refuse(400, "malformed Transfer-Encoding");
          ++codings;
          if (EqualFoldAscii(name, "chunked")) {
            // "chunked" takes no parameters.
            if (semicolon != std::string_view::npos) {
              return Refuse(400, "malformed Transfer-Encoding");
            }
            ++chunked;
            chunked_last = true;
          } else {
            if (!unsupported) unsupported = std::string(name);
            chunked_last = false;
          }
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
    if (codings == 0) return Refuse(400, "empty Transfer-Encoding");
    if (chunked > 1 || (chunked == 1 && !chunked_last)) {
      return Refuse(400, "chunked is not the one final transfer coding");
    }
    if (unsupported) return Refuse(501, "unsupported transfer coding " + Quote(*unsupported));
    // Exactly one "chunked": the parser must have seen it the same way.
    if (!parser_->chunked()) return Refuse(400, "malformed Transfer-Encoding");
  }

  // HTTP/1.1 requires exactly one Host field; HTTP/1.0 allows none.
  if (parser_->host_fields > 1) return Refuse(400, "more than one Host field");
  if (parser_->host_fields == 0 && request.version == 11) return Refuse(400, "missing Host field");

  if (Status target = ParseTarget(request.target, parser_->request); !target) {
    return Refuse(400, target.error().Message());
  }

  if (parser_->expect &&
      (!EqualFoldAscii(*parser_->expect, "100-continue") || request.version < 11)) {
    return Refuse(417, "unsupported expectation " + Quote(*parser_->expect));
  }
  header_checked_ = true;
}

void RequestReader::Refuse(int status, std::string reason) {
  refusal_status_ = status;
  refusal_reason_ = std::move(reason);
  // A refusal before the header was checked (a declared body over the limit
  // is one) still tells whose request it was: the path, when the request
  // line names one that can be read.
  ServerRequest& request = parser_->request;
  if (request.path.empty() && !request.target.empty()) {
    ServerRequest located;
    if (ParseTarget(request.target, located)) {
      request.raw_path = std::move(located.raw_path);
      request.path = std::move(located.path);
      request.segments = std::move(located.segments);
      request.raw_query = std::move(located.raw_query);
    }
  }
}

bool RequestReader::HeaderDone() const { return header_checked_; }

bool RequestReader::Done() const { return header_checked_ && parser_->is_done(); }

int RequestReader::RefusalStatus() const { return refusal_status_; }

const std::string& RequestReader::RefusalReason() const { return refusal_reason_; }

bool RequestReader::ExpectsContinue() const {
  return header_checked_ && parser_->expect.has_value() && !parser_->is_done();
}

bool RequestReader::KeepAlive() const { return header_checked_ && parser_->keep_alive(); }

ServerRequest& RequestReader::Request() { return parser_->request; }

}  // namespace brivel::platform
