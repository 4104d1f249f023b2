// What the adapter tests check alike: the cause an API client sees, and how
// a classified failure names its kind and the answer it came from.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "apperror/apperror.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace brivel::provider::checks {

inline const platform::Context& Ctx() {
  static const platform::Context ctx = platform::Context::Background();
  return ctx;
}

// The cause as the API shows it: the message without the kind.
inline std::string Cause(const platform::Error& err) {
  const auto detail = apperror::DetailOf(err);
  return detail ? detail->cause : err.Message();
}

// `err` has `kind`, shows `cause` and carries the service's answer.
inline void ExpectClassified(const platform::Error& err, apperror::Kind kind,
                             std::string_view cause, std::string_view service, int http_status) {
  EXPECT_TRUE(apperror::IsKind(err, kind)) << err.Message();
  EXPECT_EQ(Cause(err), cause);
  const auto upstream = err.FindUpstream();
  ASSERT_TRUE(upstream) << err.Message();
  EXPECT_EQ(upstream->detail.service, service);
  EXPECT_EQ(upstream->detail.http_status, http_status);
}

}  // namespace brivel::provider::checks
