#include "domain/provider/provider.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apperror/apperror.hpp"
#include "domain/provider/types.hpp"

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

TEST(ProviderTypeTest, ThirteenKeysWithTheirProperties) {
  struct Want {
    std::string key;
    std::int64_t ttl;
    std::string missing_access_id;  // empty: token only
  };
  // The texts are what API clients see; they are pinned here once more.
  const std::vector<Want> want = {
      {"cloudflare", 1, ""},
      {"alidns", 600, "alidns provider requires an access key id"},
      {"dnspod", 600, "dnspod provider requires an access id"},
      {"tencentcloud", 600, "tencentcloud provider requires a secret id"},
      {"huawei", 300, "huawei provider requires an access key id"},
      {"baidu", 300, "baidu provider requires an access key id"},
      {"cloudns", 3600, "cloudns provider requires an auth id"},
      {"godaddy", 600, "godaddy provider requires a key id"},
      {"porkbun", 600, "porkbun provider requires an api key id"},
      {"spaceship", 600, "spaceship provider requires an api key"},
      {"kitrel", 600, "kitrel provider requires an access instance id"},
      {"mondaro", 600, "mondaro provider requires an access instance id"},
      {"vospera", 600, "vospera provider requires an access instance id"},
  };
  ASSERT_EQ(want.size(), kProviderTypes.size());
  for (const Want& w : want) {
    SCOPED_TRACE(w.key);
    const ProviderType* type = FindProviderType(w.key);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(DefaultTTL(w.key), w.ttl);
    EXPECT_EQ(type->missing_access_id, w.missing_access_id);
    EXPECT_EQ(type->credential_form, w.missing_access_id.empty()
                                         ? CredentialForm::kToken
                                         : CredentialForm::kAccessIdAndSecret);
    EXPECT_EQ(&kProviderTypes[TypeIndex(*type)], type);
  }
  for (const char* key : {"harlune", "Cloudflare", "", "cloudflare ", "route53"}) {
    EXPECT_FALSE(IsSupportedType(key)) << key;
    EXPECT_EQ(DefaultTTL(key), std::nullopt) << key;
  }
  EXPECT_EQ(FindProviderType("kitrel")->adapter, "harlune");
  EXPECT_TRUE(StoresMarker("porkbun"));
  EXPECT_FALSE(StoresMarker("godaddy"));
  EXPECT_FALSE(StoresMarker("baidu"));
  // Known at compile time; KnownType("route53") would not compile.
  static_assert(KnownType("cloudflare").default_api_base == "https://api.cloudflare.com/client/v4");
  static_assert(KnownType("huawei").default_ttl == 300);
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
