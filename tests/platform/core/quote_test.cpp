#include "platform/core/quote.hpp"

#include <gtest/gtest.h>

namespace brivel::platform {
namespace {

TEST(QuoteTest, FollowsGoStrconvQuote) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      // Printable UTF-8 is kept, including U+FFFD written out properly.
      {"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      // Invalid UTF-8: every bad byte on its own.
      {"\xff", R"("\xff")"},
      {"a\xe4\xb8", R"("a\xe4\xb8")"},                // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      // Valid but not printable characters.
      {"\xc2\x85", R"("\u0085")"},  // C1 control
      {"\xc2\xa0", R"("\u00a0")"},  // no-break space
      {"\xc2\xad", R"("\u00ad")"},  // soft hyphen
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xae", R"("\u202e")"},  // right-to-left override
      {"\xe3\x80\x80", R"("\u3000")"},  // ideographic space
      {"\xef\xbb\xbf", R"("\ufeff")"},  // byte order mark
      {"\xef\xbf\xbe\xef\xbf\xbf", R"("\ufffe\uffff")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace brivel::platform
