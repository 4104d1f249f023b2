#include <algorithm>
#include <array>
#include <charconv>

#include "api/middleware/middleware.hpp"
#include "platform/core/strings.hpp"

namespace brivel::api::middleware {
namespace {

using platform::Fail;
using platform::IpAddress;

}  // namespace

platform::Result<IpNetwork> IpNetwork::Parse(std::string_view text) {
  const auto invalid = [&] { return Fail("invalid CIDR address: " + std::string(text)); };
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  auto ip = IpAddress::Parse(text.substr(0, slash));
  if (!ip) return invalid();
  const std::string_view digits = text.substr(slash + 1);
  int bits = -1;
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) {
    return invalid();
  }
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  if (ec != std::errc() || end != digits.data() + digits.size()) return invalid();
  const int max_bits = ip->Is4() ? 32 : 128;
  if (bits < 0 || bits > max_bits) return invalid();
  IpAddress base = *ip;
  if (base.Is4In6() && bits >= 96) {
    base = base.Unmap();
    bits -= 96;
  }
  return IpNetwork(base, bits);
}

bool IpNetwork::Contains(const IpAddress& address) const {
  const IpAddress a = address.Unmap();
  if (a.family() != base_.family()) return false;
  const std::string_view x = a.Bytes();
  const std::string_view y = base_.Bytes();
  int left = bits_;
  for (std::size_t i = 0; i < x.size() && left > 0; ++i, left -= 8) {
    const unsigned mask = left >= 8 ? 0xFFu : (0xFFu << (8 - left)) & 0xFFu;
    if ((static_cast<unsigned char>(x[i]) & mask) != (static_cast<unsigned char>(y[i]) & mask)) {
      return false;
    }
  }
  return true;
}

platform::Result<std::shared_ptr<const ClientIPResolver>> ClientIPResolver::New(
    const std::vector<std::string>& cidrs) {
  std::vector<IpNetwork> trusted;
  for (const std::string& entry : cidrs) {
    const std::string_view text = platform::TrimSpace(entry);
    if (text.empty()) continue;
    auto network = IpNetwork::Parse(text);
    if (!network) return Fail(network.error());
    trusted.push_back(*network);
  }
  return std::shared_ptr<const ClientIPResolver>(new ClientIPResolver(std::move(trusted)));
}

bool ClientIPResolver::Trusted(const IpAddress& address) const {
  return std::ranges::any_of(trusted_, [&](const IpNetwork& n) { return n.Contains(address); });
}

platform::Result<std::string> ClientIPResolver::Resolve(
    const platform::ServerRequest& request) const {
  auto hostport = platform::SplitHostPort(request.remote_address);
  if (!hostport) return Fail(hostport.error());
  auto remote = IpAddress::Parse(hostport->first);
  if (!remote) return Fail("remote address is not an IP address");
  const IpAddress peer = remote->Unmap();
  if (trusted_.empty() || !Trusted(peer)) return peer.String();
  const std::string forwarded = request.headers.Get("X-Forwarded-For");
  std::string_view rest = forwarded;
  while (!rest.empty()) {
    const std::size_t comma = rest.rfind(',');
    const std::string_view entry =
        platform::TrimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    auto ip = IpAddress::Parse(entry);
    if (!ip) continue;
    const IpAddress candidate = ip->Unmap();
    if (!Trusted(candidate)) return candidate.String();
  }
  return peer.String();
}

}  // namespace brivel::api::middleware
