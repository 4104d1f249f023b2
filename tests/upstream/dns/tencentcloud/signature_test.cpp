// Known answers published by Tencent Cloud for TC3-HMAC-SHA256.
#include "upstream/dns/tencentcloud/signature.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace brivel::provider::tencentcloud {
namespace {

constexpr std::string_view kPayload =
    R"({"Limit": 1, "Filters": [{"Values": ["\u672a\u547d\u540d"], "Name": "instance-name"}]})";

// The worked example of Tencent Cloud's "signature v3" documentation (CVM
// DescribeInstances at 1551113065, the example SecretId and SecretKey).
TEST(TencentCloudSignatureTest, ReproducesThePublishedExample) {
  const std::vector<signing::Header> headers = {{"Content-Type", "application/json; charset=utf-8"},
                                                {"Host", "cvm.tencentcloudapi.com"}};
  const Tc3Request request{
      .headers = headers, .payload = kPayload, .service = "cvm", .timestamp = 1551113065};
  EXPECT_EQ(signing::Sha256Hex(Tc3CanonicalRequest(request)),
            "5ffe6a04c0664d6b969fab9a13bdab201d63ee709638e2749d62a09ca18d7031");
  EXPECT_EQ(Tc3Authorization("AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLE",
                             "Gu5t9xGARNpq86cd98joQYCN3EXAMPLE", request),
            "TC3-HMAC-SHA256 Credential=AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLE/2019-02-25/cvm/"
            "tc3_request, SignedHeaders=content-type;host, "
            "Signature=72e494ea809ad7a8c8f7a4507b9bddcbaa8e581f516e8da2f66e2c5a96525168");
}

// The newer form of the same example signs the action header too, with its
// value lower-cased; the documentation prints the canonical request's hash.
TEST(TencentCloudSignatureTest, SignsTheActionHeaderLowerCased) {
  const std::vector<signing::Header> headers = {{"Content-Type", "application/json; charset=utf-8"},
                                                {"Host", "cvm.tencentcloudapi.com"},
                                                {"X-TC-Action", "DescribeInstances"}};
  const Tc3Request request{
      .headers = headers, .payload = kPayload, .service = "cvm", .timestamp = 1551113065};
  const std::string canonical = Tc3CanonicalRequest(request);
  EXPECT_NE(canonical.find("\nx-tc-action:describeinstances\n"), std::string::npos) << canonical;
  EXPECT_EQ(signing::Sha256Hex(canonical),
            "7019a55be8395899b900fb5564e4200d984910f34794a27cb3fb7d10ff6a1e84");
}

}  // namespace
}  // namespace brivel::provider::tencentcloud
