// The request's header fields as libcurl's header list. Internal to the HTTP
// client package; a header of its own so tests can check that no copy of a
// value is left behind.
#pragma once

#include <memory>

#include "platform/core/error.hpp"
#include "platform/httpclient/http_client.hpp"

struct curl_slist;

namespace brivel::platform::http_internal {

// Wipes every line of the list (they carry header values, tokens among
// them), then frees it.
struct CurlHeaderListFree {
  void operator()(curl_slist* list) const;
};
using CurlHeaderList = std::unique_ptr<curl_slist, CurlHeaderListFree>;

// The request's header lines in curl's syntax, then lines that keep curl from
// adding headers the caller did not ask for (a default Accept, an
// "Expect: 100-continue" round trip, a form Content-Type when `sends_body`).
// A field that cannot be sent as it stands is an error. Every line built on
// the way is wiped once curl has its copy.
Result<CurlHeaderList> BuildCurlHeaderList(const HttpRequest& request, bool sends_body);

}  // namespace brivel::platform::http_internal
