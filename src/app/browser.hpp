// Opening the web UI in the desktop's browser.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace brivel::app::browser {

// The URL a local browser should open for `listen_address`: any-addresses
// become 127.0.0.1, IPv6 hosts are bracketed.
platform::Result<std::string> LocalURL(std::string_view listen_address);

// Starts the desktop's URL handler (xdg-open) for `url` without waiting for it.
platform::Status Open(std::string_view url);

}  // namespace brivel::app::browser
