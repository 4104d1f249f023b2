#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/encoding/netaddr.hpp"
#include "service/auth/auth.hpp"

namespace brivel::auth {

std::string RateLimiter::KeyFor(std::string_view key) {
  auto ip = platform::IpAddress::Parse(key);
  if (!ip) return std::string(key);
  const platform::IpAddress address = ip->Unmap();
  if (address.Is4()) return address.String();
  std::array<std::uint8_t, 16> network{};
  const std::string_view bytes = address.Bytes();
  std::copy_n(bytes.begin(), 8, network.begin());
  return platform::IpAddress::V6(network).String() + "/64";
}

bool RateLimiter::Allow(std::string_view key) {
  if (key.empty()) return false;
  const std::string counted = KeyFor(key);
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  std::erase_if(attempts_,
                [&](const auto& item) { return now - item.second.window_start >= window_; });
  if (auto it = attempts_.find(counted); it != attempts_.end()) {
    if (it->second.count >= max_attempts_) return false;
    ++it->second.count;
    return true;
  }
  if (attempts_.size() >= kMaxKeys) return false;
  attempts_.emplace(counted, Entry{.count = 1, .window_start = now});
  return true;
}

}  // namespace brivel::auth
