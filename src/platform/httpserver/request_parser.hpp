// Parsing of one HTTP/1.x request from memory, through the same parser and
// the same framing checks the server applies to a connection (for tests and
// fuzzing).
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/httpserver/http_server.hpp"

namespace brivel::platform {

// Parses the first request in `bytes`; bytes after its end are ignored.
// Fails when the server would refuse the request (the message says why) and
// when `bytes` ends before the request does. A zero max_header_bytes or
// max_header_fields means the server's default (1 MiB, 100). remote_address
// stays empty.
Result<ServerRequest> ParseHttpRequest(std::string_view bytes, std::size_t max_header_bytes,
                                       std::size_t max_body_bytes, std::size_t max_header_fields);

}  // namespace brivel::platform
