#include "upstream/kit/valueid/valueid.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apperror/apperror.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"

namespace brivel::provider::valueid {
namespace {

TEST(ValueID, RoundTripsTypeHostAndValue) {
  struct Case {
    std::string type, host, value, id;
  };
  const std::vector<Case> cases = {
      {"A", "home", "203.0.113.5", "A/home/203.0.113.5"},
      {"A", "Home.Lab", "203.0.113.5", "A/home.lab/203.0.113.5"},
      {"AAAA", "", "2001:db8::1", "AAAA/@/2001:db8::1"},
      {"AAAA", "@", "2001:db8::1", "AAAA/@/2001:db8::1"},
      {"TXT", "_acme", "a/b c", "TXT/_acme/a/b c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Make(c.type, c.host, c.value), c.id);
    auto parsed = Parse(c.id, "godaddy");
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(*parsed,
              (ValueID{c.type, c.host.empty() ? "@" : platform::ToLowerAscii(c.host), c.value}));
  }
  // A host written in capitals by hand still names the lower-case host.
  auto upper = Parse("A/HOME/203.0.113.5", "godaddy");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->host, "home");
}

TEST(ValueID, MalformedIDsAreValidationErrors) {
  for (const std::string id :
       {"", "A", "A/home", "A/home/", "/home/1.2.3.4", "A//1.2.3.4", "A /home/1.2.3.4",
        "A/ho me/1.2.3.4", "A/home/ 1.2.3.4", "A/home/1.2.3.4\n", "A/ho\tme/1.2.3.4"}) {
    SCOPED_TRACE(id);
    auto parsed = Parse(id, "spaceship");
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(apperror::IsKind(parsed.error(), apperror::kValidation));
    EXPECT_EQ(apperror::DetailOf(parsed.error())->cause,
              "spaceship DNS record ID " + platform::Quote(id) + " is malformed");
  }
}

}  // namespace
}  // namespace brivel::provider::valueid
