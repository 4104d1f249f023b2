// Shared by the checker and the manifest code of the update package only.
#pragma once

#include <string_view>

#include "platform/core/error.hpp"
#include "platform/encoding/url.hpp"

namespace brivel::update::internal {

// The trimmed text is an absolute https URL with a host, without user
// information and without a fragment; otherwise a plain error, the same
// whatever rule the URL breaks.
platform::Status ValidateHttpsUrl(std::string_view text);

}  // namespace brivel::update::internal
