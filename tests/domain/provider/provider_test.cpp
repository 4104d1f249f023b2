#include "domain/provider/provider.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apperror/apperror.hpp"

namespace brivel::provider {
namespace {

TEST(MarkerTest, ReadsOnlyTheExactPrefix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"brivel:abc", "abc"},
      {"brivel:", ""},
      {"brivel:a:b c", "a:b c"},
      {"Brivel:abc", ""},  // letter case matters
      {"BRIVEL:abc", ""},
      {"brivel abc", ""},  // no colon
      {"brivel", ""},
      {"x brivel:abc", ""},  // text before the prefix
      {" brivel:abc", ""},
      {"", ""},
  };
  for (const auto& [comment, want] : cases) {
    EXPECT_EQ(MarkerFromComment(comment), want) << comment;
  }
}

TEST(MarkerTest, CommentRoundTripsAndIsEmptyWithoutMarker) {
  EXPECT_EQ(MarkerComment("0123abcd"), "brivel:0123abcd");
  EXPECT_EQ(MarkerFromComment(MarkerComment("0123abcd")), "0123abcd");
  EXPECT_EQ(MarkerComment(""), "");
}

TEST(ConnectionTestRequiresZoneTest, RecognisedThroughKindAndWrapping) {
  const platform::Error err = ConnectionTestRequiresZoneError("kitrel");
  EXPECT_EQ(err.Message(), "validation error: kitrel connection test requires a DNS zone");
  EXPECT_EQ(apperror::KindOf(err), "validation");
  EXPECT_TRUE(err.Is(ConnectionTestRequiresZone()));
  EXPECT_TRUE(err.Wrap("test provider").Is(ConnectionTestRequiresZone()));
  // Same text, different identity: not the sentinel.
  EXPECT_FALSE(
      platform::Error("connection test requires a DNS zone").Is(ConnectionTestRequiresZone()));
  EXPECT_EQ(apperror::DetailOf(err)->cause, "kitrel connection test requires a DNS zone");
}

}  // namespace
}  // namespace brivel::provider
