// Reads one HTTP/1.x request out of the bytes of a connection: parses it and
// applies every framing and sanity check the server makes. The server feeds
// it from the socket; ParseHttpRequest feeds it a whole buffer. Internal to
// the HTTP server; Beast stays inside request_reader.cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/httpserver/http_server.hpp"

namespace brivel::platform {

struct RequestLimits {
  std::size_t max_header_bytes = 1 << 20;  // request line and fields; zero: 1 MiB
  std::size_t max_body_bytes = 1 << 20;
  std::size_t max_header_fields = 100;  // zero: 100
};

class RequestReader {
 public:
  explicit RequestReader(const RequestLimits& limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Parses as much of `bytes` as it can (the header section once it is
  // complete, then body bytes as they come) and returns how many it used.
  // The caller drops those and offers the rest again, with whatever arrives
  // next appended. Stops at the end of the request (later bytes belong to the
  // next one) and at the first fault.
  std::size_t Feed(std::string_view bytes);

  // The header section is in and was accepted.
  [[nodiscard]] bool HeaderDone() const;
  // The whole request is in.
  [[nodiscard]] bool Done() const;
  // The status of the answer that refuses the request (400, 413, 417, 431 or
  // 501), or 0 while nothing is wrong. After a refusal the connection must
  // close: its framing can no longer be trusted.
  [[nodiscard]] int RefusalStatus() const;
  // Why, in a few words (for example, that the header has too many fields).
  [[nodiscard]] const std::string& RefusalReason() const;
  // The client waits for "100 Continue" before it sends the body.
  [[nodiscard]] bool ExpectsContinue() const;
  // The client allows another request on the connection.
  [[nodiscard]] bool KeepAlive() const;

  // The request; after a refusal, as far as it was read (method, target,
  // the fields so far, and the path when the target could be read).
  ServerRequest& Request();

 private:
  class Parser;
  void CheckHeader();
  void Refuse(int status, std::string reason);

  const RequestLimits limits_;
  std::unique_ptr<Parser> parser_;
  std::size_t header_bytes_ = 0;  // of the header section, used so far
  bool header_checked_ = false;
  // The header bytes used so far end a line, so a blank or tab next would
  // continue that line (obsolete line folding).
  bool at_line_start_ = false;
  bool folded_ = false;
  int refusal_status_ = 0;
  std::string refusal_reason_;
};

}  // namespace brivel::platform
