#include "platform/httpclient/http_curl_headers.hpp"

#include <cstring>
#include <string>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/core/crypto.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"

namespace brivel::platform::http_internal {

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Appends a copy of `line` to the list.
Status Append(CurlHeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return Fail("out of memory building request headers");
  (void)list.release();  // `grown` is the same list, one line longer
  list.reset(grown);
  return Ok();
}

}  // namespace

void CurlHeaderListFree::operator()(curl_slist* list) const {
  for (curl_slist* item = list; item != nullptr; item = item->next) {
    if (item->data != nullptr) SecureZero(item->data, std::strlen(item->data));
  }
  curl_slist_free_all(list);
}

Result<CurlHeaderList> BuildCurlHeaderList(const HttpRequest& request, bool sends_body) {
  CurlHeaderList list;
  for (const auto& [name, raw_value] : request.headers.Fields()) {
    if (!IsHttpToken(name)) {
      return Fail(fmt::format("net/http: invalid header field name {}", Quote(name)));
    }
    for (unsigned char c : raw_value) {
      if (IsControl(c) && c != '\t') {
        return Fail(fmt::format("net/http: invalid header field value for {}", Quote(name)));
      }
    }
    const std::string_view value = TrimHttpSpace(raw_value);
    // Built in one buffer of its own (no formatting library's scratch space)
    // so that wiping it leaves no copy of the value. "Name:" would remove a
    // header curl adds itself; "Name;" sends it empty.
    std::string line;
    ZeroOnExit wipe(line);
    line.reserve(name.size() + 2 + value.size());
    line.append(name);
    if (value.empty()) {
      line.push_back(';');
    } else {
      line.append(": ").append(value);
    }
    if (auto st = Append(list, line); !st) return Fail(st.error());
  }
  // Nothing the caller did not ask for: no default Accept, no
  // "Expect: 100-continue" round trip, no form content type.
  for (const std::string_view name : {"Accept", "Expect", "Content-Type"}) {
    if (name == "Content-Type" && !sends_body) continue;
    if (request.headers.Has(name)) continue;
    if (auto st = Append(list, std::string(name) + ":"); !st) return Fail(st.error());
  }
  return list;
}

}  // namespace brivel::platform::http_internal
