#include "provider/provider.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apperror/apperror.hpp"
#include "provider/types.hpp"

namespace brivel::provider {
namespace {

TEST(MarkerTest, ReadsOnlyTheExactPrefix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"brivel:abc", "abc"},
      {"brivel:", ""},
      {"brivel:a:b c", "a:b c"},
      {"Brivel:abc", ""},  // letter case matters
      {"BRIVEL:abc", ""},
      {"brivel abc", ""},  // no colon
      {"brivel", ""},
      {"x brivel:abc", ""},  // text before the prefix
      {" brivel:abc", ""},
      {"", ""},
  };
  for (const auto& [comment, want] : cases) {
    EXPECT_EQ(MarkerFromComment(comment), want) << comment;
  }
}

TEST(MarkerTest, CommentRoundTripsAndIsEmptyWithoutMarker) {
  EXPECT_EQ(MarkerComment("0123abcd"), "brivel:0123abcd");
  EXPECT_EQ(MarkerFromComment(MarkerComment("0123abcd")), "0123abcd");
  EXPECT_EQ(MarkerComment(""), "");
}

TEST(ProviderTypeTest, ThirteenKeysWithTheirDefaults) {
  const std::vector<std::pair<std::string, std::int64_t>> ttl = {
      {"cloudflare", 1}, {"alidns", 600},    {"dnspod", 600},   {"tencentcloud", 600},
      {"huawei", 300},   {"baidu", 300},     {"cloudns", 3600}, {"godaddy", 600},
      {"porkbun", 600},  {"spaceship", 600}, {"kitrel", 600},   {"mondaro", 600},
      {"vospera", 600},
  };
  ASSERT_EQ(ttl.size(), kProviderTypes.size());
  for (const auto& [key, want] : ttl) {
    EXPECT_TRUE(IsSupportedType(key)) << key;
    EXPECT_EQ(DefaultTTL(key), want) << key;
  }
  for (const char* key : {"harlune", "Cloudflare", "", "cloudflare ", "route53"}) {
    EXPECT_FALSE(IsSupportedType(key)) << key;
    EXPECT_EQ(DefaultTTL(key), std::nullopt) << key;
  }
  EXPECT_EQ(FindProviderType("cloudflare")->credential_form, CredentialForm::kToken);
  EXPECT_EQ(FindProviderType("kitrel")->adapter, "harlune");
  EXPECT_TRUE(StoresMarker("porkbun"));
  EXPECT_FALSE(StoresMarker("godaddy"));
  EXPECT_FALSE(StoresMarker("baidu"));
}

TEST(ConnectionTestRequiresZoneTest, RecognisedThroughKindAndWrapping) {
  const platform::Error err = ConnectionTestRequiresZoneError("kitrel");
  EXPECT_EQ(err.Message(), "validation error: kitrel connection test requires a DNS zone");
  EXPECT_EQ(apperror::KindOf(err), "validation");
  EXPECT_TRUE(err.Is(ConnectionTestRequiresZone()));
  EXPECT_TRUE(err.Wrap("test provider").Is(ConnectionTestRequiresZone()));
  // Same text, different identity: not the sentinel.
  EXPECT_FALSE(
      platform::Error("connection test requires a DNS zone").Is(ConnectionTestRequiresZone()));
  EXPECT_EQ(apperror::DetailOf(err)->cause, "kitrel connection test requires a DNS zone");
}

}  // namespace
}  // namespace brivel::provider
