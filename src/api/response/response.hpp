// JSON answers of the API and its one error body:
//   {"error":{"code":"...","message":"...","request_id":"...","detail":{...}}}
// `message` is always the fixed text of the code; the specific reason reaches
// the client only through `detail.cause`.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "apperror/apperror.hpp"
#include "platform/core/error.hpp"
#include "platform/httpserver/http_server.hpp"

namespace brivel::api::response {

// Sets the status, "Content-Type: application/json; charset=utf-8" and the
// body: the value with <, >, & escaped, then a newline.
void WriteJSON(platform::ServerResponse& out, int status, const nlohmann::ordered_json& value);

// The error body without detail.
void WriteError(platform::ServerResponse& out, int status, std::string_view code,
                std::string_view message, std::string_view request_id);

// The status, code and message answered for an application error's kind.
struct KindAnswer {
  int status;
  std::string_view code;
  std::string_view message;
};
KindAnswer AnswerForKind(std::string_view kind);

// The detail an error may show: for the kinds validation, conflict,
// temporary, permanent_provider and internal, or when an outside service's
// answer is attached; nothing for the others.
std::optional<apperror::Detail> BuildDetail(const platform::Error& err);

// The error body for an application error, with detail when `include_detail`
// and BuildDetail gives one.
void WriteApplicationErrorWithDetail(platform::ServerResponse& out, const platform::Error& err,
                                     std::string_view request_id, bool include_detail);

}  // namespace brivel::api::response
