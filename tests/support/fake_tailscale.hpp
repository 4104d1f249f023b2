// Tailscale's device-list API on a loopback server, for tests that drive a
// Tailscale source end to end.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "platform/core/crypto.hpp"
#include "support/fake_cloudflare.hpp"
#include "support/loopback_http_server.hpp"

namespace brivel::testsupport {

// Answers every request that carries the API key (HTTP Basic, the key as the
// user name) with the current device list, a JSON object with "devices";
// anything else gets 401.
class FakeTailscale {
 public:
  FakeTailscale(std::string api_key, std::string devices)
      : authorization_("Basic " + platform::Base64Encode(api_key + ":")),
        devices_(std::move(devices)) {}

  // Replaces the device list answered from now on.
  void SetDevices(std::string devices) {
    std::lock_guard lock(mu_);
    devices_ = std::move(devices);
  }

  LoopbackReply Handle(const LoopbackRequest& request) const {
    if (request.headers.Get("Authorization") != authorization_) {
      return JsonReply(401, R"({"message":"API token invalid"})");
    }
    std::lock_guard lock(mu_);
    return JsonReply(200, devices_);
  }

 private:
  const std::string authorization_;
  mutable std::mutex mu_;  // guards devices_
  std::string devices_;
};

}  // namespace brivel::testsupport
