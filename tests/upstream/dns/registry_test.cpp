/*
 * Checks the table of DNS provider descriptors from three sides: against a list of keys, default
 * TTLs and error texts written out by hand, against the adapters the descriptors build, and
 * against the front end's translation files. For TTLs, RuleSays works out the answer from the
 * descriptor's data alone, and the test compares it with EffectiveTTL of an adapter made by the
 * same descriptor, so data and behaviour cannot drift apart unnoticed. The translation check reads
 * the catalogues from the source tree, which therefore has to be present when the tests run.
 */
#include "upstream/dns/registry.hpp"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/httpclient/http_client.hpp"

namespace brivel::provider {
namespace {

TEST(ProviderRegistryTest, KeysWithTheirProperties) {
  struct Want {
    std::string key;
    std::int64_t ttl;
    std::string missing_access_id;  // empty: token only
  };
  // The texts are what API clients see; they are pinned here once more. The
  // order is the provider form's.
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
  // The loop uses one index for both lists, so a difference in length has to end the test here.
  ASSERT_EQ(want.size(), kProviderDescriptors.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Want& w = want[i];
    SCOPED_TRACE(w.key);
    const ProviderDescriptor* type = FindProviderType(w.key);
    ASSERT_NE(type, nullptr);
    // Comparing addresses pins the position too: the lookup must return the table's own element,
    // and reordering the table fails the test.
    EXPECT_EQ(type, &kProviderDescriptors[i]);
    EXPECT_EQ(DefaultTTL(w.key), w.ttl);
    EXPECT_EQ(type->missing_access_id, w.missing_access_id);
    EXPECT_EQ(type->credential_form, w.missing_access_id.empty()
                                         ? CredentialForm::kToken
                                         : CredentialForm::kAccessIdAndSecret);
    EXPECT_EQ(TakesContactEmail(w.key), w.key == "dnspod");
    // The zone requirement follows the adapter and not the key, so a further type on the same
    // adapter is expected to require a zone as well.
    EXPECT_EQ(RequiresZone(w.key), type->adapter == "harlune");
  }
  // Lookup is exact: a capital letter or a trailing space makes a key unknown. "harlune" is the
  // name of an adapter, not a type a user can choose, so it is refused too.
  for (const char* key : {"harlune", "Cloudflare", "", "cloudflare ", "route53", "zzz"}) {
    EXPECT_FALSE(IsSupportedType(key)) << key;
    EXPECT_EQ(DefaultTTL(key), std::nullopt) << key;
    EXPECT_FALSE(TakesContactEmail(key)) << key;
  }
  EXPECT_EQ(FindProviderType("kitrel")->adapter, "harlune");
  EXPECT_TRUE(StoresMarker("porkbun"));
  EXPECT_FALSE(StoresMarker("godaddy"));
  EXPECT_FALSE(StoresMarker("baidu"));
  // Known at compile time; KnownType("route53") would not compile.
  static_assert(KnownType("cloudflare").default_api_base == "https://api.cloudflare.com/client/v4");
  static_assert(KnownType("huawei").default_ttl == 300);
}

// What the descriptor's TTL rule says a requested TTL becomes; nothing when
// it is refused.
std::optional<std::int64_t> RuleSays(const ProviderDescriptor& d, std::int64_t ttl) {
  if (ttl < 0) return std::nullopt;
  // Zero asks for the default and skips the rule, so no minimum or step is applied to it here.
  if (ttl == 0) return d.default_ttl;
  const TtlRule& rule = d.ttl;
  // A list of steps replaces the bounds below. The first step that reaches the request wins, which
  // needs ascending steps: with 60 and 300, a TTL of 61 becomes 300 and 301 is refused.
  if (!rule.steps.empty()) {
    for (const std::int64_t step : rule.steps) {
      if (step >= ttl) return step;
    }
    return std::nullopt;
  }
  // One value under the minimum may be exempt. If 1 is kept and the minimum is 60, then 1 stays 1
  // while 2 becomes 60; zero in this field means no exemption.
  if (rule.kept_below_minimum != 0 && ttl == rule.kept_below_minimum) return ttl;
  if (rule.maximum != 0 && ttl > rule.maximum) {
    if (rule.refuses_above_maximum) return std::nullopt;
    return rule.maximum;
  }
  return std::max(ttl, rule.minimum);
}

// Each descriptor's TTL rule is what its adapter does: probed around every
// bound any rule names, built through the descriptor's own builder.
TEST(ProviderRegistryTest, TtlRulesAreWhatTheAdaptersApply) {
  std::vector<std::int64_t> probes = {-1, 0, 1, 2, 86400, 86401, 604800, 2419200, 2419201};
  for (const ProviderDescriptor& d : kProviderDescriptors) {
    // The bounds of all descriptors go into one list before any adapter is probed, so an adapter
    // also meets the limits of the others.
    for (const std::int64_t bound : {d.ttl.minimum, d.ttl.maximum, d.default_ttl}) {
      for (const std::int64_t delta : {-1, 0, 1}) probes.push_back(bound + delta);
    }
    // One second past a step is where the answer must jump to the next step, or to a refusal after
    // the last one.
    for (const std::int64_t step : d.ttl.steps) probes.push_back(step + 1);
  }
  const std::shared_ptr<platform::HttpClient> client = platform::NewCurlHttpClient();
  for (const ProviderDescriptor& d : kProviderDescriptors) {
    SCOPED_TRACE(d.key);
    const Credentials credentials("access-id", "secret", true);
    ASSERT_NE(d.build, nullptr);
    AdapterResult adapter =
        d.build("https://127.0.0.1:9/api", credentials, client,
                AdapterSettings{.version = "dev", .clock = platform::RealClock()});
    ASSERT_TRUE(adapter) << adapter.error().Message();
    for (const std::int64_t ttl : probes) {
      const platform::Result<std::int64_t> applied = (*adapter)->EffectiveTTL(ttl);
      const std::optional<std::int64_t> got =
          applied ? std::optional<std::int64_t>(*applied) : std::nullopt;
      EXPECT_EQ(got, RuleSays(d, ttl)) << "TTL " << ttl;
    }
  }
}

// A file that cannot be opened gives an empty string, which the caller has to check for.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every label key a descriptor names, and every type's name, has a text in
// each of the front end's catalogues.
TEST(ProviderRegistryTest, LabelKeysHaveTranslations) {
  for (const char* language : {"en", "zh-Hans", "zh-Hant"}) {
    SCOPED_TRACE(language);
    const std::string catalogue =
        ReadFile(fmt::format("{}/web/src/i18n/{}.ts", BRIVEL_SOURCE_DIR, language));
    ASSERT_FALSE(catalogue.empty());
    // This is a text search, not a parse. The quotes and the colon are part of the needle, so a
    // longer key that merely contains this one does not count.
    const auto has = [&](std::string_view key) {
      return catalogue.find(fmt::format("'{}':", key)) != std::string::npos;
    };
    for (const ProviderDescriptor& d : kProviderDescriptors) {
      EXPECT_TRUE(has(fmt::format("ptype.{}", d.key))) << d.key;
      for (const auto fields : {d.credential_fields, d.provider_fields}) {
        for (const FieldDescriptor& f : fields) EXPECT_TRUE(has(f.label_key)) << f.label_key;
      }
    }
  }
}

}  // namespace
}  // namespace brivel::provider
