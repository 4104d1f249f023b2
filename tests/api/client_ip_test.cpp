#include <gtest/gtest.h>

#include "api/middleware/middleware.hpp"

namespace brivel::api::middleware {
namespace {

TEST(ClientIPResolverTest, RefusesBadNetworks) {
  auto bad = ClientIPResolver::New({" 10.0.0.0/8 ", "", "10.0.0.0/33"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid CIDR address: 10.0.0.0/33");
  EXPECT_FALSE(ClientIPResolver::New({"10.0.0.1"}));
}

TEST(ClientIPResolverTest, Resolve) {
  auto resolver = ClientIPResolver::New({"10.0.0.0/8", " 2001:db8::/32"});
  ASSERT_TRUE(resolver);
  auto none = ClientIPResolver::New({});
  ASSERT_TRUE(none);
  struct Case {
    std::string remote, forwarded, want;
    bool trusting = true;
  };
  const Case cases[] = {
      {"192.0.2.1:5000", "198.51.100.1", "192.0.2.1"},              // untrusted peer
      {"10.0.0.5:5000", "198.51.100.1, 10.1.1.1", "198.51.100.1"},  // last untrusted entry
      {"10.0.0.5:5000", "203.0.113.9, 198.51.100.1", "198.51.100.1"},
      {"10.0.0.5:5000", "10.1.1.1, junk, 2001:db8::1", "10.0.0.5"},  // all trusted or unparsable
      {"[::ffff:10.0.0.5]:5000", "::ffff:198.51.100.1", "198.51.100.1"},  // mapped forms unmapped
      {"[::ffff:192.0.2.1]:5000", "", "192.0.2.1"},
      {"10.0.0.5:5000", "198.51.100.1", "10.0.0.5", false},  // no trusted networks: peer
  };
  for (const auto& c : cases) {
    platform::ServerRequest request;
    request.remote_address = c.remote;
    if (!c.forwarded.empty()) request.headers.Set("X-Forwarded-For", c.forwarded);
    auto got = (c.trusting ? *resolver : *none)->Resolve(request);
    ASSERT_TRUE(got) << c.remote << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.remote << " / " << c.forwarded;
  }
  platform::ServerRequest odd;
  odd.remote_address = "host:80";
  EXPECT_EQ((*resolver)->Resolve(odd).error().Message(), "remote address is not an IP address");
}

}  // namespace
}  // namespace brivel::api::middleware
