#include "domain/dnszone/dnszone.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brivel::dnszone {
namespace {

Zone ValidZone() {
  return Zone{.id = "z1",
              .provider_id = "p1",
              .name = "example.com",
              .record_prefix = "",
              .default_ttl = 300,
              .enabled = true};
}

TEST(NormalizeTest, TrimsIdsAndCanonicalisesNames) {
  const Zone given{.id = " z1 ",
                   .provider_id = "\tp1\n",
                   .name = " Example.COM. ",
                   .record_prefix = " Home.Lab. ",
                   .default_ttl = -5,
                   .enabled = true};
  const auto zone = Normalize(given);
  ASSERT_TRUE(zone) << zone.error().Message();
  EXPECT_EQ(*zone, (Zone{.id = "z1",
                         .provider_id = "p1",
                         .name = "example.com",
                         .record_prefix = "home.lab",
                         .default_ttl = -5,
                         .enabled = true}));
  EXPECT_EQ(zone->RecordBase(), "home.lab.example.com");
}

TEST(NormalizeTest, ReturnsNameAndPrefixErrorsUnwrapped) {
  Zone zone = ValidZone();
  zone.name = "exämple.com";
  auto got = Normalize(zone);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "DNS name contains an unsupported non-ASCII character");

  zone = ValidZone();
  zone.record_prefix = "home..lab";
  got = Normalize(zone);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "invalid record prefix \"home..lab\": DNS label must contain between 1 and 63 "
            "characters");
}

TEST(ValidateTest, Cases) {
  const std::vector<std::pair<Zone, std::string>> cases = {
      {ValidZone(), ""},
      {[] {
         auto z = ValidZone();
         z.default_ttl = 0;
         return z;
       }(),
       ""},
      {[] {
         auto z = ValidZone();
         z.default_ttl = 2147483647;
         return z;
       }(),
       ""},
      {[] {
         auto z = ValidZone();
         z.id = "";
         return z;
       }(),
       "DNS zone ID and provider ID are required"},
      {[] {
         auto z = ValidZone();
         z.provider_id = "";
         return z;
       }(),
       "DNS zone ID and provider ID are required"},
      {[] {
         auto z = ValidZone();
         z.name = "";
         return z;
       }(),
       "invalid DNS zone name: DNS name must contain between 1 and 253 characters"},
      {[] {
         auto z = ValidZone();
         z.name = "example.com.";
         return z;
       }(),
       "invalid DNS zone name: invalid DNS label \"\": DNS label must contain between 1 and 63 "
       "characters"},
      {[] {
         auto z = ValidZone();
         z.default_ttl = -1;
         return z;
       }(),
       "DNS zone default TTL must be between 0 and 2147483647"},
      {[] {
         auto z = ValidZone();
         z.default_ttl = 2147483648;
         return z;
       }(),
       "DNS zone default TTL must be between 0 and 2147483647"},
  };
  for (const auto& [zone, want] : cases) {
    SCOPED_TRACE(want);
    const auto st = zone.Validate();
    EXPECT_EQ(st ? "" : st.error().Message(), want);
  }
}

TEST(RecordBaseTest, IsTheNameWithoutPrefix) { EXPECT_EQ(ValidZone().RecordBase(), "example.com"); }

}  // namespace
}  // namespace brivel::dnszone
