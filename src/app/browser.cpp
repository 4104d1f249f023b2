#include "app/browser.hpp"

#include "app/process.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"
#include "platform/encoding/netaddr.hpp"

namespace brivel::app::browser {

platform::Result<std::string> LocalURL(std::string_view listen_address) {
  const std::string_view address = platform::TrimSpace(listen_address);
  auto split = platform::SplitHostPort(address);
  if (!split) {
    return platform::Fail(split.error().Wrap("split listen address " + platform::Quote(address)));
  }
  auto [host, port] = *split;
  std::string bare = host;
  if (bare.starts_with('[')) bare.erase(0, 1);
  if (bare.ends_with(']')) bare.pop_back();
  const std::string lowered = platform::ToLowerAscii(bare);
  if (lowered.empty() || lowered == "*" || lowered == "::" || lowered == "0.0.0.0" ||
      lowered == "any") {
    host = "127.0.0.1";
  } else if (host.find(':') != std::string::npos && !host.starts_with('[')) {
    host = "[" + host + "]";
  }
  return "http://" + host + ":" + port;
}

platform::Status Open(std::string_view url) {
  if (url.empty()) return platform::Fail("browser URL must not be empty");
  return process::Start({"xdg-open", std::string(url)});
}

}  // namespace brivel::app::browser
