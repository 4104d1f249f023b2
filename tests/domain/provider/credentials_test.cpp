#include "domain/provider/credentials.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brivel::provider {
namespace {

struct DecodeCase {
  std::string blob;
  std::string access_id;
  std::string secret;
  bool versioned;
};

TEST(DecodeCredentialsTest, VersionedAndLegacyForms) {
  const std::vector<DecodeCase> cases = {
      {R"({"version":1,"access_id":"AK1","secret":"s3"})", "AK1", "s3", true},
      {R"({"version":1,"secret":"tok"})", "", "tok", true},
      // Untrimmed; unknown members and nested values are skipped.
      {R"( {"secret":" s ","x":{"secret":"no","v":[1,{"version":9}]},"version":1} )", "", " s ",
       true},
      {R"({"version":1,"secret":"old","secret":"new"})", "", "new", true},
      {R"({"version":1,"access_id":null,"secret":"s"})", "", "s", true},
      // Legacy: anything but an object with a non-null integer version.
      {"plain-token-text", "", "", false},
      {R"({"secret":"s"})", "", "", false},
      {R"({"version":null,"secret":"s"})", "", "", false},
      {R"({"version":1,"version":null,"secret":"s"})", "", "", false},
      {R"({"version":"1","secret":"s"})", "", "", false},
      {R"({"version":1.0,"secret":"s"})", "", "", false},
      {R"({"version":1,"secret":5})", "", "", false},
      {R"({"version":1,"access_id":["a"],"secret":"s"})", "", "", false},
      {R"({"version":1,"secret":"s"} trailing)", "", "", false},
      {R"({"version":1,"secret":"s")", "", "", false},
      {R"([{"version":1,"secret":"s"}])", "", "", false},
      {"null", "", "", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    auto got = DecodeCredentials(c.blob);
    ASSERT_TRUE(got) << c.blob << ": " << got.error().Message();
    EXPECT_EQ(got->access_id, c.access_id) << c.blob;
    EXPECT_EQ(got->secret, c.secret) << c.blob;
    EXPECT_EQ(got->versioned, c.versioned) << c.blob;
  }
}

TEST(DecodeCredentialsTest, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version":2,"secret":"s"})", "unsupported provider credential version"},
      {R"({"version":0,"secret":"s"})", "unsupported provider credential version"},
      {R"({"version":-1})", "unsupported provider credential version"},
      {R"({"version":1,"secret":" \t\n"})", "provider credential secret is empty"},
      {R"({"version":1,"access_id":"AK"})", "provider credential secret is empty"},
  };
  for (const auto& [blob, want] : cases) {
    auto got = DecodeCredentials(blob);
    ASSERT_FALSE(got) << blob;
    EXPECT_EQ(got.error().Message(), want) << blob;
    EXPECT_FALSE(got.error().Kind().has_value()) << "plain error expected: " << blob;
  }
}

TEST(LegacyAccessIDFromConfigTest, ReadsIdMember) {
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"", ""}, {"null", ""}, {"{}", ""}, {R"({"id":null})", ""}, {R"({"id":"AK9"})", "AK9"},
  };
  for (const auto& [config, want] : ok) {
    auto got = LegacyAccessIDFromConfig(config);
    ASSERT_TRUE(got) << config;
    EXPECT_EQ(*got, want) << config;
  }
  // A DNSPod provider's config may hold its contact e-mail beside the ID.
  auto beside = LegacyAccessIDFromConfig(R"({"contact_email":"ops@example.org","id":"AK9"})");
  ASSERT_TRUE(beside);
  EXPECT_EQ(*beside, "AK9");
  // A valid object just over the size limit, and one nested deeper than the
  // decoder allows: both used to be read whole.
  const std::string oversize = R"({"id":")" + std::string(kMaxProviderConfigBytes, 'A') + R"("})";
  const std::string deep = R"({"x":)" + std::string(600, '[') + std::string(600, ']') + "}";
  for (const std::string& config :
       {std::string("not json"), std::string("[]"), std::string(R"("AK")"),
        std::string(R"({"id":5})"), std::string("{"), std::string(" "),
        std::string(R"({"id":"AK"} {"id":"BK"})"), std::string(R"({"id":"AK"} x)"), oversize,
        deep}) {
    auto got = LegacyAccessIDFromConfig(config);
    ASSERT_FALSE(got) << config.substr(0, 40);
    EXPECT_EQ(got.error().Message(), "invalid legacy DNS provider config") << config.substr(0, 40);
  }
}

TEST(ResolveCredentialsTest, LegacyBlobIsTheSecretAndConfigGivesTheAccessID) {
  auto legacy = ResolveCredentials("raw-secret", R"({"id":"AK"})");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->access_id, "AK");
  EXPECT_EQ(legacy->secret, "raw-secret");
  EXPECT_FALSE(legacy->versioned);

  // A JSON object without version is legacy too: used whole.
  auto object = ResolveCredentials(R"({"secret":"s"})", "");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->secret, R"({"secret":"s"})");

  // A versioned blob ignores the config, even a broken one.
  auto versioned = ResolveCredentials(R"({"version":1,"access_id":"A","secret":"S"})", "[");
  ASSERT_TRUE(versioned);
  EXPECT_EQ(versioned->access_id, "A");
  EXPECT_TRUE(versioned->versioned);

  auto bad = ResolveCredentials("raw", "[]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid legacy DNS provider config");
  EXPECT_FALSE(ResolveCredentials(R"({"version":2})", "").has_value());
}

TEST(EncodeCredentialsTest, WritesVersionedFormThatDecodesBack) {
  EXPECT_EQ(EncodeCredentials("AK", "S"), R"({"version":1,"access_id":"AK","secret":"S"})");
  EXPECT_EQ(EncodeCredentials("", "tok"), R"({"version":1,"secret":"tok"})");

  const std::string tricky = "q\"b\\s\n\t\x01<&>\u2028 \xc3\xa9";
  const std::string blob = EncodeCredentials("id\"", tricky);
  EXPECT_EQ(blob.find('<'), std::string::npos);
  auto back = DecodeCredentials(blob);
  ASSERT_TRUE(back) << blob;
  EXPECT_TRUE(back->versioned);
  EXPECT_EQ(back->access_id, "id\"");
  EXPECT_EQ(back->secret, tricky);

  // Invalid UTF-8 becomes U+FFFD, so the blob is always valid JSON.
  auto replaced = DecodeCredentials(EncodeCredentials("", "a\xff"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->secret, "a\xef\xbf\xbd");
}

TEST(WipeStringTest, ZeroesTheWholeBuffer) {
  for (std::string text : {std::string("short"), std::string(100, 'k')}) {
    text.resize(2);  // bytes beyond the size must go too
    const char* buffer = text.data();
    const std::size_t capacity = text.capacity();
    WipeString(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.data(), buffer);  // same buffer, not a reallocation
    for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], '\0') << i;
  }
}

TEST(CredentialsTest, MovedFromObjectKeepsNoSecretBytes) {
  Credentials source("AK", "short-secret", true);  // fits the short-string buffer
  const char* buffer = source.secret.data();
  const std::size_t size = source.secret.size();
  Credentials target(std::move(source));
  EXPECT_EQ(target.secret, "short-secret");
  EXPECT_TRUE(source.secret.empty());  // NOLINT(bugprone-use-after-move)
  if (source.secret.data() == buffer) {
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(buffer[i], '\0') << i;
  }

  Credentials copy = target.Clone();
  EXPECT_EQ(copy.access_id, "AK");
  EXPECT_EQ(copy.secret, "short-secret");
  EXPECT_TRUE(copy.versioned);

  Credentials assigned;
  assigned = std::move(copy);
  EXPECT_EQ(assigned.secret, "short-secret");
  EXPECT_TRUE(copy.secret.empty());  // NOLINT(bugprone-use-after-move)
  static_assert(!std::is_copy_constructible_v<Credentials>);
}

}  // namespace
}  // namespace brivel::provider
