#include "domain/dnsname/dnsname.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brivel::dnsname {
namespace {

// An expected outcome: the value, or (when `error` is set) the error text.
struct Case {
  std::string input;
  std::string want;
  bool error = false;
};

template <typename Fn>
void RunCases(const std::vector<Case>& cases, Fn fn) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = fn(c.input);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

const char kNonAsciiLabel[] = "DNS label contains an unsupported non-ASCII character";
const char kNonAsciiName[] = "DNS name contains an unsupported non-ASCII character";
const char kLabelLength[] = "DNS label must contain between 1 and 63 characters";
const char kLabelHyphen[] = "DNS label must not start or end with a hyphen";
const char kLabelChar[] = "DNS label contains an invalid character";
const char kNameLength[] = "DNS name must contain between 1 and 253 characters";

TEST(NormalizeLabelTest, Cases) {
  RunCases(
      {
          {"John's MacBook Pro", "johns-macbook-pro"},
          {"  --web_01--  ", "web-01"},
          {"a . b__c", "a-b-c"},
          {"'leading", "leading"},
          {"it'-'s", "it-s"},
          {"___", ""},
          {"", ""},
          {"\u00a0Host\u3000", "host"},  // Unicode white space is trimmed
          {"\u212aey", "key"},           // the Kelvin sign lowers to ASCII k
          {"\u0130x", "ix"},             // as does the dotted capital I
          {"Café", kNonAsciiLabel, true},
          {"it\u2019s", kNonAsciiLabel, true},
          {"a\xff", kNonAsciiLabel, true},
          {std::string(70, 'a'), std::string(70, 'a')},  // never shortened
      },
      NormalizeLabel);
}

TEST(NormalizeFQDNTest, Cases) {
  RunCases(
      {
          {"Example.COM.", "example.com"},
          {" example.com.. ", "example.com."},
          {".", ""},
          {"  ", ""},
          {"A_B.*.Example", "a_b.*.example"},  // only the ASCII rule is checked here
          {"exämple.com", kNonAsciiName, true},
          {"x\xc3", kNonAsciiName, true},
      },
      NormalizeFQDN);
}

TEST(ValidateLabelTest, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(63, 'a'), ""}, {"a-1", ""},          {std::string(64, 'a'), kLabelLength},
      {"", kLabelLength},         {"-a", kLabelHyphen}, {"a-", kLabelHyphen},
      {"-", kLabelHyphen},        {"A1", kLabelChar},   {"a_b", kLabelChar},
      {"*", kLabelChar},          {"é", kLabelChar},
  };
  for (const auto& [label, want] : cases) {
    SCOPED_TRACE(label);
    const auto st = ValidateLabel(label);
    EXPECT_EQ(st ? "" : st.error().Message(), want);
  }
}

TEST(ValidateFQDNTest, Cases) {
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes of valid labels.
  const std::string l63(63, 'a');
  const std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  ASSERT_EQ(n253.size(), 253u);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"example.com", ""},
      {"localhost", ""},
      {n253, ""},
      // Too long: rejected on length before the bad labels are looked at.
      {n253 + "-", kNameLength},
      {"", kNameLength},
      {"a.-b.c", std::string("invalid DNS label \"-b\": ") + kLabelHyphen},
      {"example.com.", std::string("invalid DNS label \"\": ") + kLabelLength},
      {".example.com", std::string("invalid DNS label \"\": ") + kLabelLength},
      {"a..b", std::string("invalid DNS label \"\": ") + kLabelLength},
      {"Example.com", std::string("invalid DNS label \"Example\": ") + kLabelChar},
      {"a.\tb", std::string("invalid DNS label \"\\tb\": ") + kLabelChar},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    const auto st = ValidateFQDN(name);
    EXPECT_EQ(st ? "" : st.error().Message(), want);
  }
}

TEST(ValidateFQDNTest, WrapsTheLabelError) {
  const auto st = ValidateFQDN("a.-b.c");
  ASSERT_FALSE(st);
  ASSERT_TRUE(st.error().Cause().has_value());
  EXPECT_EQ(st.error().Cause()->Message(), kLabelHyphen);
}

TEST(NormalizeRecordPrefixTest, Cases) {
  RunCases(
      {
          {"  Home.Lab.  ", "home.lab"},
          {"home", "home"},
          {"", ""},
          {" . ", ""},
          {"home..lab", std::string("invalid record prefix \"home..lab\": ") + kLabelLength, true},
          {"-x", std::string("invalid record prefix \"-x\": ") + kLabelHyphen, true},
          // Non-ASCII is caught by the label check; the quoted prefix is the
          // lower-cased one.
          {"CAFÉ", std::string("invalid record prefix \"café\": ") + kLabelChar, true},
      },
      NormalizeRecordPrefix);
}

TEST(AutomaticRecordNameTest, Cases) {
  struct NameCase {
    std::string hostname, zone, prefix, want;
    bool error = false;
  };
  const std::string l63(63, 'a');
  const std::string zone190 = l63 + "." + l63 + "." + l63 + ".z";  // 193 bytes
  const std::vector<NameCase> cases = {
      {"Laptop 01", "Example.com.", "Home", "laptop-01.home.example.com"},
      {"Laptop 01", "example.com", "", "laptop-01.example.com"},
      {"  nas  ", "example.com", "home.lab.", "nas.home.lab.example.com"},
      {"___", "example.com", "", std::string("automatic record hostname: ") + kLabelLength, true},
      {std::string(64, 'h'), "example.com", "",
       std::string("automatic record hostname: ") + kLabelLength, true},
      {"Café", "example.com", "", kNonAsciiLabel, true},
      {"host", "exämple.com", "", kNonAsciiName, true},
      {"host", " ", "", std::string("automatic record zone: ") + kNameLength, true},
      {"host", "ex_ample.com", "",
       std::string("automatic record zone: invalid DNS label \"ex_ample\": ") + kLabelChar, true},
      {"host", "example.com", "a..b",
       std::string("automatic record prefix: invalid record prefix \"a..b\": ") + kLabelLength,
       true},
      {l63, zone190, "", std::string("automatic record name: ") + kNameLength, true},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.hostname + " | " + c.zone + " | " + c.prefix);
    const auto got = AutomaticRecordName(c.hostname, c.zone, c.prefix);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(CaseMappingTest, MapsUnicodeAndReplacesInvalidBytes) {
  EXPECT_EQ(LowerCase("ÀBÇ Δ x"), "àbç δ x");
  EXPECT_EQ(LowerCase("a\xff"), "a\ufffd");
  EXPECT_EQ(UpperCase("aaaa ß é"), "AAAA ß É");
}

}  // namespace
}  // namespace brivel::dnsname
