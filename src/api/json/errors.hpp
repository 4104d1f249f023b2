// JSON forms of application errors as the API shows them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "apperror/apperror.hpp"

namespace brivel::api::json {

// {"kind","cause"?,"upstream"?}: cause left out when empty, upstream when absent.
void ToJson(nlohmann::ordered_json& out, const apperror::Detail& detail);
// {"service","http_status"?,"request_id"?,"response"?}: a zero status and
// empty texts are left out.
void ToJson(nlohmann::ordered_json& out, const platform::UpstreamDetail& upstream);

}  // namespace brivel::api::json
