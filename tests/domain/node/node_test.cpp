#include "domain/node/node.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brivel::node {
namespace {

using platform::IpAddress;

IpAddress Ip(std::string_view text) { return IpAddress::Parse(text).value(); }

TEST(NormalizeTest, TrimsUnmapsAndSortsTags) {
  Node given{.external_id = " dev-1 ",
             .hostname = " laptop\n",
             .display_name = "\tMy Laptop ",
             .ipv4 = Ip("::ffff:100.64.0.1"),
             .ipv6 = Ip("::ffff:10.0.0.1"),
             .online = true,
             .tags = {" tag:b", "tag:a", "", "  ", "tag:b ", "Tag:a", "tag:a"},
             .last_seen = platform::Time(std::chrono::seconds(1700000000))};
  const Node node = Normalize(given);
  EXPECT_EQ(node.external_id, "dev-1");
  EXPECT_EQ(node.hostname, "laptop");
  EXPECT_EQ(node.display_name, "My Laptop");
  EXPECT_EQ(node.ipv4, Ip("100.64.0.1"));
  EXPECT_EQ(node.ipv6, Ip("10.0.0.1"));  // unmapped; Validate then rejects it
  EXPECT_EQ(node.tags, (std::vector<std::string>{"Tag:a", "tag:a", "tag:b"}));
  EXPECT_TRUE(node.online);
  EXPECT_EQ(node.last_seen, given.last_seen);
  ASSERT_FALSE(node.Validate());
  EXPECT_EQ(node.Validate().error().Message(), "node IPv6 address \"10.0.0.1\" is not IPv6");
}

TEST(ValidateTest, Cases) {
  const Node valid{.external_id = "dev-1", .ipv4 = Ip("100.64.0.1"), .ipv6 = Ip("fd7a::1")};
  const std::vector<std::pair<Node, std::string>> cases = {
      {valid, ""},
      {Node{.external_id = "dev-1"}, ""},  // no addresses and no host name
      {[&] {
         auto n = valid;
         n.external_id = "";
         return n;
       }(),
       "node external ID must not be empty"},
      {[&] {
         auto n = valid;
         n.ipv4 = Ip("fd7a::2");
         return n;
       }(),
       "node IPv4 address \"fd7a::2\" is not IPv4"},
      {[&] {
         auto n = valid;
         n.ipv4 = Ip("::ffff:1.2.3.4");
         return n;
       }(),
       "node IPv4 address \"::ffff:1.2.3.4\" is not IPv4"},
      {[&] {
         auto n = valid;
         n.ipv6 = Ip("1.2.3.4");
         return n;
       }(),
       "node IPv6 address \"1.2.3.4\" is not IPv6"},
      {[&] {
         auto n = valid;
         n.ipv6 = Ip("::ffff:1.2.3.4");
         return n;
       }(),
       "node IPv6 address \"::ffff:1.2.3.4\" is not IPv6"},
  };
  for (const auto& [node, want] : cases) {
    SCOPED_TRACE(want);
    const auto st = node.Validate();
    EXPECT_EQ(st ? "" : st.error().Message(), want);
  }
}

}  // namespace
}  // namespace brivel::node
