#include "platform/encoding/url.hpp"

#include <string>

#include <gtest/gtest.h>

namespace brivel::platform {
namespace {

// The parts that are set, in a fixed order, for compact expectations.
std::string Describe(const Url& u) {
  std::string out;
  const auto add = [&out](std::string_view name, std::string_view value, bool set) {
    if (!set) return;
    if (!out.empty()) out += ' ';
    out.append(name).append("=").append(value);
  };
  add("scheme", u.scheme, !u.scheme.empty());
  add("opaque", u.opaque, !u.opaque.empty());
  add("user", u.user_info.value_or(""), u.user_info.has_value());
  add("host", u.host, !u.host.empty());
  add("port", u.port, !u.port.empty());
  add("path", u.path, !u.path.empty());
  add("raw_path", u.raw_path, !u.raw_path.empty());
  add("query", u.raw_query, !u.raw_query.empty() || u.force_query);
  add("fragment", u.fragment, u.has_fragment);
  return out;
}

TEST(UrlTest, ParsesTheParts) {
  struct Case {
    std::string_view in;
    std::string_view parts;
    std::string_view string;  // String() of the result
  };
  const Case cases[] = {
      {"HTTPS://user:p%40ss@Example.com:8443/a%20b/c?x=1&y=%20#frag%20ment",
       "scheme=https user=user:p@ss host=Example.com port=8443 path=/a b/c query=x=1&y=%20 "
       "fragment=frag ment",
       "https://user:p%40ss@Example.com:8443/a%20b/c?x=1&y=%20#frag%20ment"},
      {"http://[2001:DB8::1]:8080/x", "scheme=http host=2001:DB8::1 port=8080 path=/x",
       "http://[2001:DB8::1]:8080/x"},
      {"http://[fe80::1%25en0]/", "scheme=http host=fe80::1%en0 path=/", "http://[fe80::1%25en0]/"},
      // A non-ASCII zone is written escaped, and reads back.
      {"http://[fe80::1%25\xc3\xa9]/", "scheme=http host=fe80::1%\xc3\xa9 path=/",
       "http://[fe80::1%25%C3%A9]/"},
      {"http://example.com", "scheme=http host=example.com", "http://example.com"},
      {"http://bob@example.com/", "scheme=http user=bob host=example.com path=/",
       "http://bob@example.com/"},
      {"http://x:/", "scheme=http host=x path=/", "http://x/"},
      // An escaped slash stays escaped on the way out.
      {"http://x/a%2Fb", "scheme=http host=x path=/a/b raw_path=/a%2Fb", "http://x/a%2Fb"},
      {"http://x/?#", "scheme=http host=x path=/ query= fragment=", "http://x/?#"},
      {"file:///etc/hosts", "scheme=file path=/etc/hosts", "file:///etc/hosts"},
      {"mailto:someone@example.com", "scheme=mailto opaque=someone@example.com",
       "mailto:someone@example.com"},
      // References without a scheme.
      {"/api/v1?x=1", "path=/api/v1 query=x=1", "/api/v1?x=1"},
      {"//cdn.example.com/a", "host=cdn.example.com path=/a", "//cdn.example.com/a"},
      {"./a:b", "path=./a:b", "./a:b"},
      // An empty authority is not written back; the path must not turn into one.
      {"//://x", "path=//x", "/.//x"},
  };
  for (const auto& c : cases) {
    auto got = ParseUrl(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(Describe(*got), c.parts) << c.in;
    EXPECT_EQ(got->String(), c.string) << c.in;
    // What String() writes reads back as a URL that writes the same.
    auto again = ParseUrl(c.string);
    ASSERT_TRUE(again.has_value()) << c.string << ": " << again.error().Message();
    EXPECT_EQ(again->String(), c.string);
  }
  EXPECT_EQ(ParseUrl("http://[::1]:9000/x")->HostPort(), "[::1]:9000");
  EXPECT_EQ(ParseUrl("https://example.com/x")->HostPort(), "example.com");
}

TEST(UrlTest, RefusesLikeGo) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/a%2", R"(parse "http://x/a%2": invalid URL escape "%2")"},
      {"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
      {"http://host:x/", R"(parse "http://host:x/": invalid port ":x" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      // Brackets hold an IPv6 address and nothing else.
      {"http://[example.com]/",
       R"(parse "http://[example.com]/": invalid IPv6 host "example.com")"},
      {"http://[127.0.0.1]:80/",
       R"(parse "http://[127.0.0.1]:80/": invalid IPv6 host "127.0.0.1")"},
      {"http://[[%25en%25en0]/", R"(parse "http://[[%25en%25en0]/": invalid IPv6 host "[")"},
      {"http://::1:80/", R"(parse "http://::1:80/": invalid character ":" in host name)"},
      {"http://a:b:/", R"(parse "http://a:b:/": invalid character ":" in host name)"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://%41.com/", R"(parse "http://%41.com/": invalid URL escape "%41")"},
      {"http://us er@x/", R"(parse "http://us er@x/": net/url: invalid userinfo)"},
      {"http://x/\n", R"(parse "http://x/\n": net/url: invalid control character in URL)"},
      // The fragment is not part of the quoted URL unless it is at fault.
      {"http://x/%zz#f", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/#%zz", R"(parse "http://x/#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto got = ParseUrl(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(UrlTest, ResolvesReferencesAsRfc3986) {
  const Url base = ParseUrl("http://a/b/c/d;p?q").value();
  struct Case {
    std::string_view ref;
    std::string_view want;
  };
  const Case cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"./../g", "http://a/b/g"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"https://other.example:8443/x?y#z", "https://other.example:8443/x?y#z"},
      {"https://other.example/a/./b/../c", "https://other.example/a/c"},
  };
  for (const auto& c : cases) {
    auto got = ResolveUrl(base, c.ref);
    ASSERT_TRUE(got.has_value()) << c.ref << ": " << got.error().Message();
    EXPECT_EQ(got->String(), c.want) << c.ref;
  }
  // The resolved URL keeps the base's credentials and port for a relative reference.
  auto with_port = ResolveUrl(ParseUrl("https://u:p@h:8443/a/b").value(), "c?d=1").value();
  EXPECT_EQ(with_port.String(), "https://u:p@h:8443/a/c?d=1");
  EXPECT_FALSE(ResolveUrl(base, "%zz").has_value());
}

TEST(UrlTest, EscapesLikeGo) {
  EXPECT_EQ(PathEscape("a b/c?d;e,f+g=h:i@j$k&l"), "a%20b%2Fc%3Fd%3Be%2Cf+g=h:i@j$k&l");
  EXPECT_EQ(PathEscape("\xc3\xa9~_.-"), "%C3%A9~_.-");
  EXPECT_EQ(QueryEscape("a b&c=d/\xc3\xa9~+"), "a+b%26c%3Dd%2F%C3%A9~%2B");
  EXPECT_EQ(QueryUnescape("a+b%26c%3d%C3%A9").value(), "a b&c=\xc3\xa9");

  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case bad[] = {
      {"%zz", R"(invalid URL escape "%zz")"},
      {"%", R"(invalid URL escape "%")"},
      {"abc%4", R"(invalid URL escape "%4")"},
  };
  for (const auto& c : bad) {
    auto got = QueryUnescape(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(UrlTest, ParsesAndEncodesQueries) {
  auto values = ParseQuery("b=2&a=1&&a=x+y&flag&empty=&k%20=%C3%A9");
  ASSERT_TRUE(values.has_value()) << values.error().Message();
  const QueryValues want = {
      {"a", {"1", "x y"}}, {"b", {"2"}}, {"flag", {""}}, {"empty", {""}}, {"k ", {"\xc3\xa9"}}};
  EXPECT_EQ(*values, want);
  EXPECT_EQ(EncodeQuery(want), "a=1&a=x+y&b=2&empty=&flag=&k+=%C3%A9");
  EXPECT_EQ(EncodeQuery({}), "");

  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case bad[] = {
      {"a=%zz", R"(invalid URL escape "%zz")"},
      {"%g=1&b=%zz", R"(invalid URL escape "%g")"},
      {"a=1;b=2", "invalid semicolon separator in query"},
      // A semicolon error outranks an escape error anywhere in the query.
      {"a=%zz&b=1;c", "invalid semicolon separator in query"},
  };
  for (const auto& c : bad) {
    auto got = ParseQuery(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace brivel::platform
