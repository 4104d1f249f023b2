// The known answer Baidu Cloud publishes for bce-auth-v1.
#include "upstream/dns/baidu/signature.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brivel::provider::baidu {
namespace {

// The worked example of Baidu Cloud's "generate the authentication string"
// documentation (BOS UploadPart at 2015-04-27T08:23:49Z). Header values are
// percent-encoded in the canonical headers: x-bce-date signs as
// 2015-04-27T08%3A23%3A49Z.
TEST(BaiduSignatureTest, ReproducesThePublishedExample) {
  const std::vector<signing::Param> query = {{"partNumber", "9"},
                                             {"uploadId", "a44cc9bab11cbd156984767aad637851"}};
  const std::vector<signing::Header> headers = {{"Host", "bj.bcebos.com"},
                                                {"Content-Length", "8"},
                                                {"Content-Md5", "NFzcPqhviddjRNnSOGo4rw=="},
                                                {"Content-Type", "text/plain"},
                                                {"x-bce-date", "2015-04-27T08:23:49Z"}};
  const BceRequest request{.method = "PUT",
                           .path = "/v1/test/myfolder/readme.txt",
                           .query = query,
                           .headers = headers,
                           .timestamp = "2015-04-27T08:23:49Z"};
  EXPECT_NE(BceCanonicalRequest(request).find("\nx-bce-date:2015-04-27T08%3A23%3A49Z"),
            std::string::npos);
  EXPECT_EQ(BceAuthorization(std::string(32, 'a'), std::string(32, 'b'), request),
            "bce-auth-v1/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/2015-04-27T08:23:49Z/1800/"
            "content-length;content-md5;content-type;host;x-bce-date/"
            "d74a04362e6a848f5b39b15421cb449427f419c95a480fd6b8cf9fc783e2999e");
}

}  // namespace
}  // namespace brivel::provider::baidu
