#include "upstream/kit/answer_reader.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "upstream/kit/adapter.hpp"

namespace brivel::provider {
namespace {

// What one reading of an answer fills; the starting values show which
// fields a read left alone.
struct Target {
  std::string name = "keep";
  std::int64_t ttl = 7;
  bool ok = true;
  std::int64_t count = -1;
  std::vector<std::string> ids = {};
  std::vector<std::string> values = {"keep"};

  bool operator==(const Target&) const = default;
};

// Reads every kind of member once, in a fixed order, and returns the fault
// text ("" without fault).
std::string ReadInto(std::string_view body, Target& t) {
  auto answer = Answer::Parse(body);
  if (!answer) return "parse: " + answer.error().Message();
  const AnswerObject root = answer->Object();
  root.String("name", t.name);
  root.Int("ttl", t.ttl);
  root.Bool("ok", t.ok);
  root.Object("info").Int("count", t.count);
  for (const AnswerObject& item : root.Objects("records")) {
    item.String("id", t.ids.emplace_back());
  }
  root.Strings("values", t.values);
  auto done = answer->Finish();
  return done ? "" : done.error().Message();
}

TEST(AnswerReaderTest, ReadsLenientlyAndReportsTheFirstFault) {
  struct Case {
    std::string name;
    std::string body;
    Target want;
    std::string fault;
  };
  const Target unchanged;
  auto with = [](auto edit) {
    Target t;
    edit(t);
    return t;
  };
  const std::vector<Case> cases = {
      {"every member",
       R"({"name":"n","ttl":600,"ok":false,"info":{"count":3},"records":[{"id":"a"},{"id":"b"}],)"
       R"("values":["1.2.3.4","::1"]})",
       with([](Target& t) {
         t = {"n", 600, false, 3, {"a", "b"}, {"1.2.3.4", "::1"}};
       }),
       ""},
      {"empty object", "{}", unchanged, ""},
      {"null answer", "null", unchanged, ""},
      {"unknown members ignored", R"({"extra":{"a":[1,{"b":null}]},"name":"x","Name":5})",
       with([](Target& t) { t.name = "x"; }), ""},
      {"null members leave fields, a null list of texts empties it",
       R"({"name":null,"ttl":null,"ok":null,"info":null,"records":null,"values":null})",
       with([](Target& t) { t.values.clear(); }), ""},
      {"null elements", R"({"records":[null,{"id":"b"}],"values":[null,"v"]})", with([](Target& t) {
         t.ids = {"", "b"};
         t.values = {"", "v"};
       }),
       ""},
      {"int64 bounds", R"({"ttl":-9223372036854775808})",
       with([](Target& t) { t.ttl = INT64_MIN; }), ""},
      {"int64 max", R"({"ttl":9223372036854775807})", with([](Target& t) { t.ttl = INT64_MAX; }),
       ""},

      // Faults: the field keeps its value and reading goes on.
      {"text for integer", R"({"ttl":"600","name":"x"})", with([](Target& t) { t.name = "x"; }),
       R"(json: cannot unmarshal string into field "ttl" of type integer)"},
      {"integer beyond int64", R"({"ttl":9223372036854775808})", unchanged,
       R"(json: cannot unmarshal number into field "ttl" of type integer)"},
      {"integer beyond uint64", R"({"ttl":123456789012345678901234567890})", unchanged,
       R"(json: cannot unmarshal number into field "ttl" of type integer)"},
      {"fraction", R"({"ttl":1.0})", unchanged,
       R"(json: cannot unmarshal number into field "ttl" of type integer)"},
      {"exponent", R"({"ttl":1e2})", unchanged,
       R"(json: cannot unmarshal number into field "ttl" of type integer)"},
      {"number for text", R"({"name":5})", unchanged,
       R"(json: cannot unmarshal number into field "name" of type string)"},
      {"text for boolean", R"({"ok":"false"})", unchanged,
       R"(json: cannot unmarshal string into field "ok" of type boolean)"},
      {"nested path", R"({"info":{"count":true}})", unchanged,
       R"(json: cannot unmarshal bool into field "info.count" of type integer)"},
      {"list for object", R"({"info":[{"count":1}]})", unchanged,
       R"(json: cannot unmarshal array into field "info" of type object)"},
      {"element path", R"({"records":[{"id":"a"},{"id":"b"},{"id":5}]})", with([](Target& t) {
         t.ids = {"a", "b", ""};
       }),
       R"(json: cannot unmarshal number into field "records[2].id" of type string)"},
      {"element not an object", R"({"records":[{"id":"a"},"b"]})", with([](Target& t) {
         t.ids = {"a", ""};
       }),
       R"(json: cannot unmarshal string into field "records[1]" of type object)"},
      {"object for list", R"({"records":{"id":"a"}})", unchanged,
       R"(json: cannot unmarshal object into field "records" of type list of objects)"},
      {"text list element", R"({"values":["a",1]})", unchanged,
       R"(json: cannot unmarshal number into field "values[1]" of type string)"},
      {"top level not an object", R"(["name"])", unchanged,
       "json: cannot unmarshal array into object"},
      {"first fault wins", R"({"name":1,"ttl":"x","ok":0})", unchanged,
       R"(json: cannot unmarshal number into field "name" of type string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target got;
    EXPECT_EQ(ReadInto(c.body, got), c.fault);
    EXPECT_EQ(got, c.want);
  }
}

TEST(AnswerReaderTest, RefusesWhatIsNotExactlyOneBoundedValue) {
  const std::vector<std::string> bodies = {
      "",
      "  ",
      "{",
      R"({"name":"a"} {"name":"b"})",
      R"({"name":"a"} x)",
      "<html>busy</html>",
      std::string(600, '[') + std::string(600, ']'),
      R"({"name":")" + std::string(kMaxResponseBytes, 'a') + R"("})",
  };
  for (const std::string& body : bodies) {
    Target got;
    EXPECT_TRUE(ReadInto(body, got).starts_with("parse: ")) << body.substr(0, 40);
    EXPECT_EQ(got, Target());
  }
}

TEST(AnswerReaderTest, TopLevelListAndPresence) {
  auto answer = Answer::Parse(R"([{"id":"a","gone":null},null,{"id":"c"}])");
  ASSERT_TRUE(answer);
  const std::vector<AnswerObject> items = answer->Objects();
  ASSERT_EQ(items.size(), 3u);
  std::vector<std::string> ids(3, "none");
  for (std::size_t i = 0; i < items.size(); ++i) items[i].String("id", ids[i]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "none", "c"}));
  EXPECT_TRUE(items[0].Has("id"));
  EXPECT_FALSE(items[0].Has("gone"));  // null counts as absent
  EXPECT_FALSE(items[1].Has("id"));
  EXPECT_TRUE(answer->Finish());
  // Reading the list as an object is a fault like any other.
  (void)answer->Object();
  EXPECT_EQ(answer->Finish().error().Message(), "json: cannot unmarshal array into object");

  auto object = Answer::Parse(R"({"id":"a"})");
  ASSERT_TRUE(object);
  EXPECT_TRUE(object->Objects().empty());
  EXPECT_EQ(object->Finish().error().Message(),
            "json: cannot unmarshal object into list of objects");
}

// Services that map record IDs to records, send identifiers as number or
// text, and write an empty map as [].
TEST(AnswerReaderTest, KeyedMembersIdentifiersAndEmptyListAsObject) {
  auto answer = Answer::Parse(R"({"20":{"id":20},"10":{"id":"10"},"30":null})");
  ASSERT_TRUE(answer);
  std::vector<std::string> keys, ids;
  for (const auto& [key, item] : answer->ObjectOrEmptyList().Members()) {
    keys.push_back(key);
    item.StringOrInteger("id", ids.emplace_back("none"));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"10", "20", "30"}));
  EXPECT_EQ(ids, (std::vector<std::string>{"10", "20", "none"}));
  EXPECT_TRUE(answer->Finish());

  auto empty = Answer::Parse("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ObjectOrEmptyList().Members().empty());
  EXPECT_TRUE(empty->Finish());

  // Only an empty list stands for an empty map; members must be objects, and
  // an identifier must be a text or an integer.
  auto list = Answer::Parse(R"([{"id":1}])");
  ASSERT_TRUE(list);
  (void)list->ObjectOrEmptyList();
  EXPECT_EQ(list->Finish().error().Message(), "json: cannot unmarshal array into object");
  auto bad = Answer::Parse(R"({"1":5,"2":{"id":1.5}})");
  ASSERT_TRUE(bad);
  std::string id;
  for (const auto& [key, item] : bad->Object().Members()) item.StringOrInteger("id", id);
  EXPECT_EQ(bad->Finish().error().Message(),
            R"(json: cannot unmarshal number into field "1" of type object)");
  auto fraction = Answer::Parse(R"({"id":1.5})");
  ASSERT_TRUE(fraction);
  fraction->Object().StringOrInteger("id", id);
  EXPECT_EQ(fraction->Finish().error().Message(),
            R"(json: cannot unmarshal number into field "id" of type string or integer)");
}

// The data members of a record the adapter does not model, every JSON type
// shown as text, nulls left out, in the order of the keys.
TEST(AnswerReaderTest, MemberTextsShowEveryMemberInKeyOrder) {
  auto answer = Answer::Parse(
      R"({"weight":5,"target":"a b","flag":true,"gone":null,"list":[1,"x"],"nested":{"k":-1.5}})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Object().MemberTexts(),
            (std::vector<std::pair<std::string, std::string>>{{"flag", "true"},
                                                              {"list", R"([1,"x"])"},
                                                              {"nested", R"({"k":-1.5})"},
                                                              {"target", "a b"},
                                                              {"weight", "5"}}));
  EXPECT_TRUE(answer->Object().Object("absent").MemberTexts().empty());
  EXPECT_TRUE(answer->Finish());
}

TEST(AnswerReaderTest, FaultBecomesTheConventionErrorWithItsCause) {
  platform::HttpResponse response;
  response.status = 200;
  response.body = R"({"ttl":"x"})";
  auto answer = Answer::Parse(response.body);
  ASSERT_TRUE(answer);
  std::int64_t ttl = 0;
  answer->Object().Int("ttl", ttl);
  auto fault = answer->Finish();
  ASSERT_FALSE(fault);
  const platform::Error err = InvalidApiResponse("porkbun", response, fault.error());
  EXPECT_EQ(apperror::KindOf(err), "permanent_provider");
  EXPECT_EQ(apperror::DetailOf(err)->cause, "invalid porkbun API response");
  EXPECT_TRUE(err.Is(fault.error()));
}

}  // namespace
}  // namespace brivel::provider
