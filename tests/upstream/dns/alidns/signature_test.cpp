// Known answers published by Alibaba Cloud for its RPC signature.
#include "upstream/dns/alidns/signature.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace brivel::provider::alidns {
namespace {

// The worked example of Alibaba Cloud's "signature method" documentation
// (ECS DescribeRegions, AccessKey testid / testsecret).
TEST(AlidnsSignatureTest, ReproducesThePublishedExample) {
  const std::vector<signing::Param> params = {
      {"Timestamp", "2016-02-23T12:46:24Z"},
      {"Format", "XML"},
      {"AccessKeyId", "testid"},
      {"Action", "DescribeRegions"},
      {"SignatureMethod", "HMAC-SHA1"},
      {"SignatureNonce", "3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf"},
      {"Version", "2014-05-26"},
      {"SignatureVersion", "1.0"},
  };
  EXPECT_EQ(
      StringToSign("GET", params),
      "GET&%2F&AccessKeyId%3Dtestid%26Action%3DDescribeRegions%26Format%3DXML%26"
      "SignatureMethod%3DHMAC-SHA1%26SignatureNonce%3D3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf%26"
      "SignatureVersion%3D1.0%26Timestamp%3D2016-02-23T12%253A46%253A24Z%26Version%3D2014-05-26");
  EXPECT_EQ(Sign("GET", params, "testsecret"), "OLeaidS1JvxuMvnyHOwuJ+uX5qY=");
}

// The string-to-sign cases of the official SDK's RPC signature composer
// test: values that hold reserved characters are encoded twice.
TEST(AlidnsSignatureTest, EncodesReservedCharactersTwiceInTheStringToSign) {
  EXPECT_EQ(StringToSign("GET", {}), "GET&%2F&");
  const std::vector<signing::Param> params = {{"key", "value"},
                                              {"q", "http://domain/?q=value&q2=value2"}};
  EXPECT_EQ(StringToSign("GET", params),
            "GET&%2F&key%3Dvalue%26q%3Dhttp%253A%252F%252Fdomain%252F%253Fq%253Dvalue%2526q2%253D"
            "value2");
  const std::vector<signing::Param> spaced = {{"Remark", "a b*~"}};
  EXPECT_EQ(StringToSign("GET", spaced), "GET&%2F&Remark%3Da%2520b%252A~");
}

}  // namespace
}  // namespace brivel::provider::alidns
