// URL parsing and resolution, query strings and query escaping.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "platform/encoding/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brivel::platform;
  const std::string_view text = brivel::fuzz::Text(data, size);

  if (auto url = ParseUrl(text)) {
    // What String() writes parses back to a URL that writes the same text.
    const std::string written = url->String();
    auto again = ParseUrl(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->String() == written);
    (void)url->HostPort();
  } else {
    FUZZ_CHECK(url.error().Message().starts_with("parse "));
  }

  static const Url base = ParseUrl("https://user:pw@api.example.com:8443/a/b/c;p?q=1#f").value();
  if (auto resolved = ResolveUrl(base, text)) FUZZ_CHECK(resolved->IsAbsolute());

  auto unescaped = QueryUnescape(QueryEscape(text));
  FUZZ_CHECK(unescaped.has_value() && *unescaped == text);
  (void)PathEscape(text);

  if (auto values = ParseQuery(text)) {
    auto again = ParseQuery(EncodeQuery(*values));
    FUZZ_CHECK(again.has_value() && *again == *values);
  }
  return 0;
}
