#include "domain/nodepublication/nodepublication.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brivel::nodepublication {
namespace {

using dnsrecord::DesiredRecord;
using dnszone::Zone;
using platform::IpAddress;

IpAddress Ip(std::string_view text) { return IpAddress::Parse(text).value(); }

NodePublication Pub(std::string id, std::string node_id, std::string zone_id,
                    std::string mode = "automatic", std::string record_name = "",
                    std::string record_type = "auto", std::int64_t ttl = 0) {
  return NodePublication{.id = std::move(id),
                         .node_id = std::move(node_id),
                         .zone_id = std::move(zone_id),
                         .mode = std::move(mode),
                         .record_name = std::move(record_name),
                         .record_type = std::move(record_type),
                         .ttl = ttl,
                         .enabled = true};
}

Zone MakeZone(std::string id, std::string name, std::string prefix = "",
              std::int64_t default_ttl = 300, bool enabled = true) {
  return Zone{.id = std::move(id),
              .provider_id = "prov",
              .name = std::move(name),
              .record_prefix = std::move(prefix),
              .default_ttl = default_ttl,
              .enabled = enabled};
}

DesiredRecord Want(std::string pub, std::string zone, std::string name, std::string type,
                   std::string value, std::int64_t ttl) {
  return DesiredRecord{
      .owner = {.kind = dnsrecord::OwnerKind::kNodePublication, .id = std::move(pub)},
      .provider_id = "prov",
      .zone_id = std::move(zone),
      .name = std::move(name),
      .type = std::move(type),
      .value = std::move(value),
      .ttl = ttl};
}

TEST(NormalizeTest, CanonicalisesFields) {
  struct Case {
    std::string mode, type, name;
    std::string want_mode, want_type, want_name;
  };
  const std::vector<Case> cases = {
      {" Automatic ", "", "", "automatic", "auto", ""},
      {"CUSTOM", " a ", " Host.Example.COM. ", "custom", "A", "host.example.com"},
      {"custom", "AaAa", "x.example.com", "custom", "AAAA", "x.example.com"},
      {"disabled", " AUTO ", " . ", "disabled", "auto", ""},
      {"other", " cname ", "", "other", "CNAME", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + "|" + c.type + "|" + c.name);
    NodePublication given = Pub(" p1 ", " n1\t", "\nz1", c.mode, c.name, c.type);
    const auto got = Normalize(given);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->id, "p1");
    EXPECT_EQ(got->node_id, "n1");
    EXPECT_EQ(got->zone_id, "z1");
    EXPECT_EQ(got->mode, c.want_mode);
    EXPECT_EQ(got->record_type, c.want_type);
    EXPECT_EQ(got->record_name, c.want_name);
  }

  const auto bad = Normalize(Pub("p1", "n1", "z1", "custom", "hôst.example.com"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "DNS name contains an unsupported non-ASCII character");
}

TEST(ValidateTest, Cases) {
  const std::string len = "DNS name must contain between 1 and 253 characters";
  const std::vector<std::pair<NodePublication, std::string>> cases = {
      {Pub("p", "n", "z"), ""},
      {Pub("p", "n", "z", "custom", "a.example.com", "A", 2147483647), ""},
      {Pub("p", "n", "z", "disabled", "", "AAAA"), ""},
      {Pub("p", "n", "z", "disabled", "a.example.com"), ""},
      {Pub("", "n", "z"), "node publication ID, node ID, and zone ID are required"},
      {Pub("p", "", "z"), "node publication ID, node ID, and zone ID are required"},
      {Pub("p", "n", ""), "node publication ID, node ID, and zone ID are required"},
      {Pub("p", "n", "z", "automatic", "", "auto", -1),
       "node publication TTL must be between 0 and 2147483647"},
      {Pub("p", "n", "z", "automatic", "", "auto", 2147483648),
       "node publication TTL must be between 0 and 2147483647"},
      {Pub("p", "n", "z", "automatic", "", "a"), "unsupported node publication record type"},
      {Pub("p", "n", "z", "automatic", "", ""), "unsupported node publication record type"},
      {Pub("p", "n", "z", "custom", ""), "invalid custom DNS record name: " + len},
      {Pub("p", "n", "z", "disabled", "a..b"),
       "invalid disabled node publication record name: invalid DNS label \"\": DNS label must "
       "contain between 1 and 63 characters"},
      {Pub("p", "n", "z", "automatic", "a.example.com"),
       "automatic node publication must not specify a record name"},
      {Pub("p", "n", "z", "Automatic"), "unsupported node publication mode"},
  };
  for (const auto& [publication, want] : cases) {
    SCOPED_TRACE(want);
    const auto st = publication.Validate();
    EXPECT_EQ(st ? "" : st.error().Message(), want);
  }
}

TEST(RecordNameTest, Cases) {
  const Zone zone = MakeZone("z", "example.com", "home");
  const Node node{.id = "n", .hostname = "Laptop 01"};
  const std::string outside = "custom record name is outside its DNS zone record prefix";
  const std::vector<std::pair<NodePublication, std::string>> cases = {
      {Pub("p", "n", "z"), "laptop-01.home.example.com"},
      {Pub("p", "n", "z", "custom", "home.example.com"), "home.example.com"},
      {Pub("p", "n", "z", "custom", "a.b.home.example.com"), "a.b.home.example.com"},
      {Pub("p", "n", "z", "custom", "xhome.example.com"), outside},
      {Pub("p", "n", "z", "custom", "a.example.com"), outside},
      {Pub("p", "n", "z", "custom", "example.com"), outside},
      {Pub("p", "n", "z", "disabled", "anything.org"), "anything.org"},
  };
  for (const auto& [publication, want] : cases) {
    SCOPED_TRACE(publication.record_name);
    const auto got = RecordName(publication, node, zone);
    EXPECT_EQ(got ? *got : got.error().Message(), want);
  }
}

TEST(BuildTest, ProducesOrderedRecordsPerPublication) {
  const std::vector<Node> nodes = {
      {.id = " n1 ",
       .hostname = "Laptop",
       .ipv4 = Ip("::ffff:100.64.0.1"),
       .ipv6 = Ip("fd7a:115c:0:0:0:0:0:1")},
      {.id = "n2", .hostname = "phone", .ipv6 = Ip("fd7a::2")},
      {.id = "n3", .hostname = "nas"},  // no addresses: no records, no error
  };
  const std::vector<Zone> zones = {
      MakeZone(" z1 ", "Example.com.", "Home", 300),
      MakeZone("z2", "example.net", "", 60),
      MakeZone("z3", "example.org", "", 60, /*enabled=*/false),
  };
  std::vector<NodePublication> pubs = {
      Pub("p4", "n1", "z2", "custom", "Laptop.Example.NET", "a", 120),
      Pub("p2", "n2", "z1"),                           // auto, IPv6 only: one AAAA
      Pub("p1", "n1", "z1"),                           // auto: A then AAAA
      Pub("p3", "n1", "z2", "automatic", "", "AAAA"),  // AAAA only
      Pub("p5", "n3", "z1"),                           // node without addresses
      Pub("p6", "n1", "z3"),                           // disabled zone: skipped
      Pub("p7", "missing", "z1", "disabled"),          // skipped before the node lookup
      Pub("p8", "missing", "nowhere"),
      Pub("p9", "missing", "nowhere"),
  };
  pubs[7].enabled = false;
  pubs[8].retired_at = platform::Time(std::chrono::seconds(1));

  const auto got = Build(nodes, pubs, zones);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->holds.empty());
  EXPECT_EQ(got->records,
            (std::vector<DesiredRecord>{
                Want("p1", "z1", "laptop.home.example.com", "A", "100.64.0.1", 300),
                Want("p1", "z1", "laptop.home.example.com", "AAAA", "fd7a:115c::1", 300),
                Want("p2", "z1", "phone.home.example.com", "AAAA", "fd7a::2", 300),
                Want("p3", "z2", "laptop.example.net", "AAAA", "fd7a:115c::1", 60),
                Want("p4", "z2", "laptop.example.net", "A", "100.64.0.1", 120),
            }));
}

TEST(BuildTest, EmptyInputGivesNoRecords) {
  const auto got = Build({}, {}, {});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->records.empty());
  EXPECT_TRUE(got->holds.empty());
}

TEST(BuildTest, Failures) {
  const std::vector<Node> nodes = {{.id = "n1", .hostname = "host", .ipv4 = Ip("1.2.3.4")}};
  const std::vector<Zone> zones = {MakeZone("z1", "example.com"),
                                   MakeZone("z2", "example.org", "", 300, false)};
  struct Case {
    std::string name;
    std::vector<Node> nodes;
    std::vector<NodePublication> pubs;
    std::vector<Zone> zones;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty node ID", {{.id = " "}}, {}, zones, "inventory node ID is required"},
      {"duplicate node",
       {{.id = "n1"}, {.id = " n1"}},
       {},
       zones,
       "duplicate inventory node ID \"n1\""},
      {"IPv6 in the IPv4 field",
       {{.id = "n1", .ipv4 = Ip("fd7a::1")}},
       {},
       zones,
       "inventory node \"n1\" has an invalid IPv4 address"},
      {"mapped IPv4 in the IPv6 field",
       {{.id = "n1", .ipv6 = Ip("::ffff:1.2.3.4")}},
       {},
       zones,
       "inventory node \"n1\" has an invalid IPv6 address"},
      {"IPv4 in the IPv6 field",
       {{.id = "n1", .ipv6 = Ip("1.2.3.4")}},
       {},
       zones,
       "inventory node \"n1\" has an invalid IPv6 address"},
      {"zone normalisation",
       nodes,
       {},
       {MakeZone(" zx ", "exämple.com")},
       "normalize DNS zone \" zx \": DNS name contains an unsupported non-ASCII character"},
      {"zone validation",
       nodes,
       {},
       {MakeZone(" zx ", "example.com", "", -1)},
       "validate DNS zone \"zx\": DNS zone default TTL must be between 0 and 2147483647"},
      {"duplicate unused zone",
       nodes,
       {},
       {MakeZone("z1", "a.com"), MakeZone(" z1", "b.com")},
       "duplicate DNS zone ID \"z1\""},
      {"publication normalisation",
       nodes,
       {Pub(" p1 ", "n1", "z1", "custom", "é.example.com")},
       zones,
       "normalize node publication \" p1 \": DNS name contains an unsupported non-ASCII "
       "character"},
      {"publication validation",
       nodes,
       {Pub(" p1 ", "n1", "z1", "sometimes")},
       zones,
       "validate node publication \"p1\": unsupported node publication mode"},
      {"duplicate publication",
       nodes,
       {Pub("p1", "n1", "z1"), Pub(" p1", "n1", "z1")},
       zones,
       "duplicate node publication ID \"p1\""},
      {"unknown node",
       nodes,
       {Pub("p1", "n9", "z1")},
       zones,
       "node publication \"p1\" references an unknown node"},
      {"unknown zone",
       nodes,
       {Pub("p1", "n1", "z9")},
       zones,
       "node publication \"p1\" references an unknown zone"},
      {"custom name outside",
       nodes,
       {Pub("p1", "n1", "z1", "custom", "host.example.net")},
       zones,
       "build node publication \"p1\" record name: custom record name is outside its DNS zone "
       "record prefix"},
      {"automatic name from a bad host name",
       {{.id = "n1", .hostname = "***"}},
       {Pub("p1", "n1", "z1")},
       zones,
       "build node publication \"p1\" record name: automatic record hostname: DNS label must "
       "contain between 1 and 63 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Build(c.nodes, c.pubs, c.zones);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }

  // A failing publication fails the whole build, even after good ones.
  const auto got = Build(nodes, {Pub("p1", "n1", "z1"), Pub("p2", "n9", "z1")}, zones);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "node publication \"p2\" references an unknown node");
}

}  // namespace
}  // namespace brivel::nodepublication
