#include "platform/core/error.hpp"

#include <gtest/gtest.h>

namespace brivel::platform {
namespace {

TEST(ErrorTest, WrapReadsOutermostFirstAndKeepsSentinelIdentity) {
  const Error sentinel = Error::Sentinel("no rows");
  const Error wrapped = sentinel.Wrap("get zone").Wrap("load plan");
  EXPECT_EQ(wrapped.Message(), "load plan: get zone: no rows");
  EXPECT_TRUE(wrapped.Is(sentinel));
  // Same text, different identity.
  EXPECT_FALSE(wrapped.Is(Error("no rows")));
  ASSERT_TRUE(wrapped.Cause().has_value());
  EXPECT_EQ(wrapped.Cause()->Message(), "get zone: no rows");
}

TEST(ErrorTest, KindAndUpstreamAreFoundAnywhereInTheChain) {
  const Error base("boom");
  const Error kinded = Error::WithKind("rate_limit", base);
  EXPECT_EQ(kinded.Message(), "rate_limit error: boom");
  const Error up =
      Error::WithUpstream("x; upstream cloudflare", {"cloudflare", 429, "r1", ""}, kinded);
  const Error outer = up.Wrap("list records");
  EXPECT_EQ(outer.Kind(), "rate_limit");
  EXPECT_FALSE(outer.HasOwnKind());
  auto found = outer.FindUpstream();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->detail.http_status, 429);
  ASSERT_TRUE(found->cause.has_value());
  EXPECT_EQ(found->cause->Message(), "rate_limit error: boom");
  EXPECT_FALSE(Error("plain").Kind().has_value());
}

TEST(ErrorTest, JoinSearchesEveryBranch) {
  const Error a = Error::Sentinel("a");
  const Error b = Error::Sentinel("b");
  const Error joined = Error::Join({a.Wrap("first"), Error::WithKind("internal", b)});
  EXPECT_EQ(joined.Message(), "first: a\ninternal error: b");
  EXPECT_TRUE(joined.Is(a));
  EXPECT_TRUE(joined.Is(b));
  EXPECT_EQ(joined.Kind(), "internal");
}

TEST(ErrorTest, ResultHelpers) {
  auto f = [](bool fail) -> Result<int> {
    if (fail) return Fail("failed");
    return 7;
  };
  EXPECT_EQ(f(false).value(), 7);
  EXPECT_EQ(f(true).error().Message(), "failed");
}

}  // namespace
}  // namespace brivel::platform
