#include <filesystem>
#include <system_error>

#include "app/app.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"

namespace brivel::app {

Result<std::vector<std::string>> ApplyWorkingDirectory(std::vector<std::string> args) {
  constexpr std::string_view kOption = "--workdir";
  constexpr std::string_view kOptionEq = "--workdir=";
  std::vector<std::string> rest;
  rest.reserve(args.size());
  std::string dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == kOption) {
      if (i + 1 >= args.size()) return platform::Fail("--workdir requires a directory");
      dir = args[++i];
    } else if (arg.starts_with(kOptionEq)) {
      dir = arg.substr(kOptionEq.size());
    } else {
      rest.push_back(arg);
    }
  }
  if (platform::TrimSpace(dir).empty()) return rest;

  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  if (ec) {
    return platform::Fail(platform::Error(ec.message()).Wrap("resolve service working directory"));
  }
  std::filesystem::current_path(absolute, ec);
  if (ec) {
    return platform::Fail(
        platform::Error(ec.message())
            .Wrap("change to service working directory " + platform::Quote(absolute.string())));
  }
  return rest;
}

}  // namespace brivel::app
