#include "platform/encoding/netaddr.hpp"

#include <gtest/gtest.h>

namespace brivel::platform {
namespace {

TEST(IpAddressTest, ParsesAndPrintsCanonically) {
  struct Case {
    std::string_view in;
    std::string_view want;
    bool v4;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"::", "::", false},
      {"::1", "::1", false},
      {"2001:DB8::1", "2001:db8::1", false},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", false},
      {"1:0:0:0:0:0:0:0", "1::", false},
      // A single zero group is not compressed.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},
      // The longest run wins; on a tie the first one.
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", false},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},
      // Embedded IPv4: mapped addresses keep the dotted form.
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", false},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4", false},
      {"::1.2.3.4", "::102:304", false},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", false},
  };
  for (const auto& c : cases) {
    auto ip = IpAddress::Parse(c.in);
    ASSERT_TRUE(ip.has_value()) << c.in << ": " << ip.error().Message();
    EXPECT_EQ(ip->String(), c.want) << c.in;
    EXPECT_EQ(ip->Is4(), c.v4) << c.in;
    EXPECT_EQ(ip->Bytes().size(), c.v4 ? 4u : 16u);
  }
}

TEST(IpAddressTest, RefusesMalformedAddresses) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"example.com", R"(ParseAddr("example.com"): unexpected character (at "example.com"))"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1.2.3.256", R"(ParseAddr("1.2.3.256"): IPv4 field has value >255)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {"1.2.3.4:80", R"(ParseAddr("1.2.3.4:80"): unexpected character (at ":80"))"},
      {"fe80::1%eth0", R"(ParseAddr("fe80::1%eth0"): IPv6 zone not allowed)"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"12345::", R"(ParseAddr("12345::"): each group must have 4 or less digits (at "12345::"))"},
      {"1:2", R"(ParseAddr("1:2"): address string too short)"},
      {"1:2:3:4:5:6:7:8:9",
       R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1:2:3:4:5:6:7::8",
       R"(ParseAddr("1:2:3:4:5:6:7::8"): the :: must expand to at least one field of zeros)"},
      {"1:2:3:4:5:6:7:1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:6:7:1.2.3.4"): embedded IPv4 address must replace )"
       R"(the final 2 fields of the address (at "1.2.3.4"))"},
      {"::ffff:1.2.3.04",
       R"(ParseAddr("::ffff:1.2.3.04"): IPv4 field has octet with leading zero)"},
      {"1:", R"(ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
  };
  for (const auto& c : cases) {
    auto ip = IpAddress::Parse(c.in);
    ASSERT_FALSE(ip.has_value()) << c.in;
    EXPECT_EQ(ip.error().Message(), c.want);
  }
}

TEST(IpAddressTest, ClassifiesAddresses) {
  struct Case {
    std::string_view in;
    bool loopback;
    bool unspecified;
    bool four_in_six;
    std::string_view unmapped;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, "127.0.0.1"},
      {"127.255.0.9", true, false, false, "127.255.0.9"},
      {"128.0.0.1", false, false, false, "128.0.0.1"},
      {"::1", true, false, false, "::1"},
      {"::2", false, false, false, "::2"},
      {"0.0.0.0", false, true, false, "0.0.0.0"},
      {"::", false, true, false, "::"},
      {"::ffff:127.0.0.1", true, false, true, "127.0.0.1"},
      {"::ffff:8.8.8.8", false, false, true, "8.8.8.8"},
  };
  for (const auto& c : cases) {
    const IpAddress ip = IpAddress::Parse(c.in).value();
    EXPECT_EQ(ip.IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(ip.IsUnspecified(), c.unspecified) << c.in;
    EXPECT_EQ(ip.Is4In6(), c.four_in_six) << c.in;
    EXPECT_EQ(ip.Unmap().String(), c.unmapped) << c.in;
  }
  EXPECT_EQ(IpAddress::Parse("::ffff:1.2.3.4")->Unmap(), IpAddress::V4({1, 2, 3, 4}));
  EXPECT_NE(IpAddress::Parse("::ffff:1.2.3.4").value(), IpAddress::V4({1, 2, 3, 4}));
}

TEST(HostPortTest, SplitsLikeGo) {
  struct Case {
    std::string_view in;
    std::string_view host;
    std::string_view port;
  };
  const Case cases[] = {
      {"localhost:http", "localhost", "http"},
      {"127.0.0.1:8080", "127.0.0.1", "8080"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%lo0]:80", "fe80::1%lo0", "80"},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"[::1]:", "::1", ""},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->first, c.host) << c.in;
    EXPECT_EQ(got->second, c.port) << c.in;
  }
}

TEST(HostPortTest, RefusesLikeGo) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "missing port in address"},
      {"example.com", "address example.com: missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[foo]bar:baz", "address [foo]bar:baz: missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"fe80::1%lo0:80", "address fe80::1%lo0:80: too many colons in address"},
      {"[foo]:[bar]:baz", "address [foo]:[bar]:baz: too many colons in address"},
      {"[foo:bar", "address [foo:bar: missing ']' in address"},
      {"[foo]:[bar]baz", "address [foo]:[bar]baz: unexpected '[' in address"},
      {"foo[bar]:baz", "address foo[bar]:baz: unexpected '[' in address"},
      {"foo]bar:baz", "address foo]bar:baz: unexpected ']' in address"},
      {"[foo]:bar]baz", "address [foo]:bar]baz: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(HostPortTest, JoinsAndBracketsIpv6) {
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
  EXPECT_EQ(JoinHostPort("::1", "8080"), "[::1]:8080");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  auto split = SplitHostPort(JoinHostPort("fe80::1%lo0", "80")).value();
  EXPECT_EQ(split.first, "fe80::1%lo0");
  EXPECT_EQ(split.second, "80");
}

}  // namespace
}  // namespace brivel::platform
