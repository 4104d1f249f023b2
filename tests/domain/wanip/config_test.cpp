#include "domain/wanip/config.hpp"

#include <gtest/gtest.h>

namespace brivel::source::wanip {
namespace {

Config V4(std::vector<std::string> urls, bool enabled = true) {
  return Config{.ipv4 = {.enabled = enabled, .api_urls = std::move(urls)}};
}

std::string Outcome(const platform::Result<Config>& r) { return r ? "ok" : r.error().Message(); }

TEST(WanIPConfigTest, LimitsAndUrlRules) {
  const std::string long_url = "https://ip.example/" + std::string(2048, 'a');
  Config both_disabled = V4({"https://ip.example/"}, false);
  Config disabled_invalid = V4({"https://ip.example/"});
  disabled_invalid.ipv6 = {.enabled = false, .api_urls = {"https://ok.example/", "ftp://x/"}};
  struct Case {
    const char* name;
    Config config;
    std::string want;
  };
  const Case cases[] = {
      {"nothing enabled", both_disabled,
       "invalid wanip configuration: at least one address family must be enabled"},
      {"nine URLs", V4(std::vector<std::string>(9, "https://ip.example/")),
       "invalid wanip configuration: IPv4 has too many API URLs (maximum 8)"},
      {"enabled without URLs", V4({}), "invalid wanip configuration: enabled IPv4 has no API URLs"},
      {"disabled family still checked", disabled_invalid,
       "invalid wanip configuration: IPv6 API URL 2: URL must use HTTPS"},
      {"too long", V4({long_url}),
       "invalid wanip configuration: IPv4 API URL 1: URL exceeds 2048 bytes"},
      {"blank", V4({"https://a.example/", "  "}),
       "invalid wanip configuration: IPv4 API URL 2: URL must not be empty"},
      {"unparsable", V4({"https://a b/"}),
       "invalid wanip configuration: IPv4 API URL 1: invalid URL: "},
      {"plain HTTP", V4({"http://ip.example/"}),
       "invalid wanip configuration: IPv4 API URL 1: URL must use HTTPS"},
      {"no host", V4({"https:///path"}),
       "invalid wanip configuration: IPv4 API URL 1: URL must include a host"},
      {"userinfo", V4({"https://user@ip.example/"}),
       "invalid wanip configuration: IPv4 API URL 1: URL must not contain userinfo"},
      {"fragment", V4({"https://ip.example/#x"}),
       "invalid wanip configuration: IPv4 API URL 1: URL must not contain a fragment"},
      {"bad query", V4({"https://ip.example/?a=%zz"}),
       "invalid wanip configuration: IPv4 API URL 1: invalid query: "},
      {"api_key", V4({"https://ip.example/?api_key=1"}),
       "invalid wanip configuration: IPv4 API URL 1: URL query must not contain credentials"},
      {"X-Auth-Token", V4({"https://ip.example/?X-Auth-Token=1"}),
       "invalid wanip configuration: IPv4 API URL 1: URL query must not contain credentials"},
      {"monkey", V4({"https://ip.example/?monkey=1"}),
       "invalid wanip configuration: IPv4 API URL 1: URL query must not contain credentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NormalizeConfig(c.config);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    EXPECT_TRUE(got.error().Is(InvalidConfig()));
  }

  // Eight URLs are fine; the scheme is lowered, white space trimmed, and a
  // harmless query parameter kept.
  auto eight =
      NormalizeConfig(V4(std::vector<std::string>(8, " HTTPS://ip.example/?format=text ")));
  ASSERT_TRUE(eight) << eight.error().Message();
  EXPECT_EQ(eight->ipv4.api_urls.front(), "https://ip.example/?format=text");
  EXPECT_TRUE(eight->ipv4.enabled);
  EXPECT_FALSE(eight->ipv6.enabled);
}

TEST(WanIPConfigTest, DecodesStrictlyAndEncodesInOrder) {
  auto decoded = DecodeConfig(R"({"ipv6":{"enabled":true,"api_urls":[" https://a.example/ "]}})");
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(*decoded, (Config{.ipv6 = {.enabled = true, .api_urls = {" https://a.example/ "}}}));
  EXPECT_EQ(
      EncodeConfig(TrimUrls(*decoded)),
      R"({"ipv4":{"enabled":false,"api_urls":[]},"ipv6":{"enabled":true,"api_urls":["https://a.example/"]}})");

  EXPECT_EQ(Outcome(DecodeConfig(R"({"ipv4":{"enabled":true},"extra":1})")),
            "json: unknown field \"extra\"");
  EXPECT_EQ(Outcome(DecodeConfig(R"({"ipv4":{"enabled":"yes"}})")).substr(0, 22),
            "json: cannot unmarshal");
  EXPECT_FALSE(DecodeConfig(R"({"ipv4":{}} {})"));
}

}  // namespace
}  // namespace brivel::source::wanip
