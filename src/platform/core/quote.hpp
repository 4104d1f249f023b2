// Quoting of values inside messages.
#pragma once

#include <string>
#include <string_view>

namespace brivel::platform {

// A double-quoted literal with the escapes \" \\ \a \b \f \n \r \t \v, \xNN
// for other control bytes and invalid UTF-8, \uNNNN or \UNNNNNNNN for
// non-printable characters; printable UTF-8 kept as it is.
std::string Quote(std::string_view s);

}  // namespace brivel::platform
