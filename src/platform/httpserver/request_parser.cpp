#include "platform/httpserver/request_parser.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/httpserver/request_reader.hpp"

namespace brivel::platform {

Result<ServerRequest> ParseHttpRequest(std::string_view bytes, std::size_t max_header_bytes,
                                       std::size_t max_body_bytes, std::size_t max_header_fields) {
  RequestReader reader(RequestLimits{max_header_bytes, max_body_bytes, max_header_fields});
  (void)reader.Feed(bytes);
  if (reader.RefusalStatus() != 0) {
    return Fail(fmt::format("parse HTTP request: {} (status {})", reader.RefusalReason(),
                            reader.RefusalStatus()));
  }
  if (!reader.Done()) return Fail("parse HTTP request: incomplete request");
  return std::move(reader.Request());
}

}  // namespace brivel::platform
