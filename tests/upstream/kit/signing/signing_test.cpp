#include "upstream/kit/signing/signing.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace brivel::provider::signing {
namespace {

TEST(PercentEncodeTest, KeepsOnlyUnreservedBytesAndUsesUpperCaseHex) {
  EXPECT_EQ(PercentEncode("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(PercentEncode("a b+c*d/e=f&g:h"), "a%20b%2Bc%2Ad%2Fe%3Df%26g%3Ah");
  EXPECT_EQ(PercentEncode("\xE9\xBB\x98"), "%E9%BB%98");
  EXPECT_EQ(EncodePath("/v2.1/zones/a b/recordsets"), "/v2.1/zones/a%20b/recordsets");
}

TEST(CanonicalQueryTest, SortsEncodedPairsAndKeepsEmptyValues) {
  const std::vector<Param> params = {{"text1", "\xE6\xB5\x8B\xE8\xAF\x95"},
                                     {"text", ""},
                                     {"text10", "test"},
                                     {"b", "2"},
                                     {"b", "1"}};
  EXPECT_EQ(CanonicalQuery(params), "b=1&b=2&text=&text1=%E6%B5%8B%E8%AF%95&text10=test");
  EXPECT_EQ(CanonicalQuery({}), "");
}

TEST(CanonicalizeTest, LowerCasesNamesTrimsValuesAndSortsByName) {
  const std::vector<Header> headers = {{"X-Sdk-Date", " 20191115T033655Z "},
                                       {"Host", "Example.COM"},
                                       {"Content-Type", "application/json"}};
  const CanonicalHeaders kept = Canonicalize(headers, HeaderValues::kAsSent);
  EXPECT_EQ(kept.Terminated(),
            "content-type:application/json\nhost:Example.COM\nx-sdk-date:20191115T033655Z\n");
  EXPECT_EQ(kept.signed_names, "content-type;host;x-sdk-date");
  EXPECT_EQ(Canonicalize(headers, HeaderValues::kLowerCase).lines[1], "host:example.com");
  const CanonicalHeaders encoded = Canonicalize(headers, HeaderValues::kPercentEncoded);
  EXPECT_EQ(encoded.Joined(),
            "content-type:application%2Fjson\nhost:Example.COM\nx-sdk-date:20191115T033655Z");
}

}  // namespace
}  // namespace brivel::provider::signing
