// The handler the listener serves: paths under /api and /health go to the
// API; every other GET or HEAD is answered from the front-end files compiled
// into the program. The front end routes inside the URL fragment, so a path
// that names no file is simply not found.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "platform/httpserver/http_server.hpp"

namespace brivel::webui {

// One front-end file: its name below the front end's root ("index.html",
// "assets/app-1a2b.js") and its bytes.
struct File {
  std::string_view name;
  std::string_view content;
};

// The files embedded at build time, sorted by name.
std::span<const File> EmbeddedFiles();

// The media type of a file extension (".svg"), from a table built into the
// program so that answers do not depend on the host; nothing when unknown.
std::optional<std::string_view> MediaTypeFor(std::string_view extension);

// The top-level handler over the embedded files.
platform::HttpHandler New(platform::HttpHandler api);
// The same over other files (sorted by name), for tests.
platform::HttpHandler New(platform::HttpHandler api, std::span<const File> files);

}  // namespace brivel::webui
