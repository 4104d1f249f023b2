#include "platform/core/strings.hpp"

#include <gtest/gtest.h>

namespace brivel::platform {
namespace {

TEST(StringsTest, TrimSpaceUsesUnicodeWhiteSpaceAndKeepsInvalidBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n", ""},
      {"  beta ", "beta"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break space, ideographic space
      {" \xFF ", "\xFF"},              // an invalid byte is text, not space
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(StringsTest, ValidUtf8AndCollapse) {
  EXPECT_EQ(ToValidUtf8("a\xFF\xFE"
                        "b\xC0\xAF"
                        "c",
                        "?"),
            "a?b?c");
  EXPECT_EQ(ToValidUtf8("\xED\xA0\x80", "?"), "?");  // a surrogate is invalid
  EXPECT_EQ(CollapseSpace("  one\n\ttwo   three "), "one two three");
  EXPECT_EQ(ToLowerAscii("BeTA \xC3\x84"), "beta \xC3\x84");
}

TEST(StringsTest, AsciiAndHttpHelpers) {
  EXPECT_TRUE(EqualFoldAscii("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFoldAscii("K", "\xE2\x84\xAA"));  // KELVIN SIGN is not ASCII "k"
  EXPECT_FALSE(EqualFoldAscii("abc", "abcd"));
  EXPECT_EQ(TrimAsciiSpace("\r\n\v\f x \t"), "x");
  EXPECT_EQ(TrimHttpSpace(" \tx\r"), "x\r");  // only space and tab are optional white space
  struct Case {
    std::string text;
    bool token;
  };
  const std::vector<Case> cases = {
      {"chunked", true}, {"X-Custom_1.2~'", true}, {"", false},
      {"a b", false},    {"a:b", false},           {"caf\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHttpToken(c.text), c.token) << c.text;
}

}  // namespace
}  // namespace brivel::platform
