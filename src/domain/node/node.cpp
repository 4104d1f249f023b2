#include "domain/node/node.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"

namespace brivel::node {

using platform::Fail;

platform::Status Node::Validate() const {
  if (external_id.empty()) return Fail("node external ID must not be empty");
  if (ipv4 && !ipv4->Is4()) {
    return Fail(fmt::format("node IPv4 address {} is not IPv4", platform::Quote(ipv4->String())));
  }
  if (ipv6 && (ipv6->Is4() || ipv6->Is4In6())) {
    return Fail(fmt::format("node IPv6 address {} is not IPv6", platform::Quote(ipv6->String())));
  }
  return platform::Ok();
}

Node Normalize(Node node) {
  node.external_id = std::string(platform::TrimSpace(node.external_id));
  node.hostname = std::string(platform::TrimSpace(node.hostname));
  node.display_name = std::string(platform::TrimSpace(node.display_name));
  if (node.ipv4) node.ipv4 = node.ipv4->Unmap();
  if (node.ipv6) node.ipv6 = node.ipv6->Unmap();

  std::vector<std::string> tags;
  tags.reserve(node.tags.size());
  for (const std::string& tag : node.tags) {
    const std::string_view trimmed = platform::TrimSpace(tag);
    if (!trimmed.empty()) tags.emplace_back(trimmed);
  }
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  node.tags = std::move(tags);
  return node;
}

}  // namespace brivel::node
