// The known answer Huawei Cloud publishes for its API-gateway signature.
#include "upstream/dns/huawei/signature.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace brivel::provider::huawei {
namespace {

// The worked example of Huawei Cloud's "API request signing guide" (VPC list
// at 20191115T033655Z, AK QTWAOYTTINDUT2QVKYUC).
TEST(HuaweiSignatureTest, ReproducesThePublishedExample) {
  const std::vector<signing::Param> query = {{"marker", "13551d6b-755d-4757-b956-536f674975c0"},
                                             {"limit", "2"}};
  const std::vector<signing::Header> headers = {{"Content-Type", "application/json"},
                                                {"Host", "service.region.example.com"},
                                                {"X-Sdk-Date", "20191115T033655Z"}};
  const HwsRequest request{.method = "GET",
                           .path = "/v1/77b6a44cba5143ab91d13ab9a8ff44fd/vpcs",
                           .query = query,
                           .headers = headers,
                           .payload = "",
                           .date = "20191115T033655Z"};
  EXPECT_EQ(signing::Sha256Hex(HwsCanonicalRequest(request)),
            "b25362e603ee30f4f25e7858e8a7160fd36e803bb2dfe206278659d71a9bcd7a");
  EXPECT_EQ(
      HwsAuthorization("QTWAOYTTINDUT2QVKYUC", "MFyfvK41ba2giqM7Uio6PznpdUKGpownRZlmVmHc", request),
      "SDK-HMAC-SHA256 Access=QTWAOYTTINDUT2QVKYUC, "
      "SignedHeaders=content-type;host;x-sdk-date, "
      "Signature=7be6668032f70418fcc22abc52071e57aff61b84a1d2381bb430d6870f4f6ebe");
}

}  // namespace
}  // namespace brivel::provider::huawei
