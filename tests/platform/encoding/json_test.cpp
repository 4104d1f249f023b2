#include "platform/encoding/json.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brivel::platform {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(DecodeJsonStrictTest, ClassifiesInput) {
  const std::string deep_ok = std::string(512, '[') + std::string(512, ']');
  const std::string too_deep = std::string(513, '[') + std::string(513, ']');
  const struct {
    std::string text;
    std::size_t max;
    std::optional<JsonDecodeFailure> want;  // nullopt: decodes
  } cases[] = {
      {R"({"a":1})", 100, std::nullopt},
      {" \t\r\n{\"a\":[1,\"x\",null]} \n", 100, std::nullopt},
      {"42", 2, std::nullopt},  // exactly at the limit
      {"\"s\"", 100, std::nullopt},
      {deep_ok, 2000, std::nullopt},
      {R"({"a":1})", 6, JsonDecodeFailure::kTooLarge},
      {"", 100, JsonDecodeFailure::kEmpty},
      {" \n\t\r ", 100, JsonDecodeFailure::kEmpty},
      {R"({"a":1} {"b":2})", 100, JsonDecodeFailure::kTrailingData},
      {R"({"a":1}x)", 100, JsonDecodeFailure::kTrailingData},
      {R"({"a":1}})", 100, JsonDecodeFailure::kTrailingData},
      {"[1] [", 100, JsonDecodeFailure::kTrailingData},
      {"1 2", 100, JsonDecodeFailure::kTrailingData},
      {"123abc", 100, JsonDecodeFailure::kTrailingData},
      {"\"a\"\"b\"", 100, JsonDecodeFailure::kTrailingData},
      {"null,", 100, JsonDecodeFailure::kTrailingData},
      // A NUL byte is no white space and no end of input.
      {std::string("{\"a\":1}\0{\"b\":2}", 15), 100, JsonDecodeFailure::kTrailingData},
      {std::string("0\0", 2), 100, JsonDecodeFailure::kTrailingData},
      {std::string("[1\0]", 4), 100, JsonDecodeFailure::kSyntax},
      {std::string("\0", 1), 100, JsonDecodeFailure::kSyntax},
      {R"({"a":1)", 100, JsonDecodeFailure::kSyntax},
      {R"({"a":})", 100, JsonDecodeFailure::kSyntax},
      {R"({a:1})", 100, JsonDecodeFailure::kSyntax},
      {"[1,]", 100, JsonDecodeFailure::kSyntax},
      {"tru", 100, JsonDecodeFailure::kSyntax},
      {"-", 100, JsonDecodeFailure::kSyntax},
      {"1e400", 100, JsonDecodeFailure::kSyntax},
      {"\"\xff\"", 100, JsonDecodeFailure::kSyntax},  // invalid UTF-8
      {"// c\n1", 100, JsonDecodeFailure::kSyntax},   // no comments
      {too_deep, 2000, JsonDecodeFailure::kSyntax},
  };
  for (const auto& c : cases) {
    auto got = DecodeJsonStrict(c.text, c.max);
    const std::string label = c.text.substr(0, 40);
    if (!c.want) {
      EXPECT_TRUE(got.has_value()) << label << ": " << got.error().message;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << label;
    EXPECT_EQ(got.error().reason, *c.want) << label << ": " << got.error().message;
    EXPECT_FALSE(got.error().message.empty()) << label;
  }
}

TEST(DecodeJsonStrictTest, BuildsTheValueAndLastDuplicateWins) {
  auto got = DecodeJsonStrict(R"({"a":{"b":[1,-2,3.5,"x",true,null]},"a2":{},"k":1,"k":2})", 1000);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, json::parse(R"({"a":{"b":[1,-2,3.5,"x",true,null]},"a2":{},"k":2})"));
  EXPECT_TRUE((*got)["a"]["b"][0].is_number_unsigned());
  EXPECT_TRUE((*got)["a"]["b"][1].is_number_integer());
}

struct Target {
  std::string name = "keep";
  std::optional<std::string> note = "keep";
  std::int64_t ttl = 7;
  std::optional<std::int64_t> port = 7;
  bool enabled = true;
  std::optional<bool> proxied = true;
  std::vector<std::string> tags = {"keep"};
  std::optional<json> config;
};

Status ReadTarget(const json& value, Target& t) {
  JsonObjectReader r(value);
  r.String("name", t.name);
  r.OptionalString("note", t.note);
  r.Int("ttl", t.ttl);
  r.OptionalInt("port", t.port);
  r.Bool("enabled", t.enabled);
  r.OptionalBool("proxied", t.proxied);
  r.StringList("tags", t.tags);
  r.Raw("config", t.config);
  return r.Finish();
}

TEST(JsonObjectReaderTest, ReadsMembers) {
  Target t;
  ASSERT_TRUE(ReadTarget(json::parse(R"({"name":"home","note":"n","ttl":-300,"port":8080,
      "enabled":false,"proxied":false,"tags":["a","b"],"config":{"id":"x"}})"),
                         t));
  EXPECT_EQ(t.name, "home");
  EXPECT_EQ(t.note, "n");
  EXPECT_EQ(t.ttl, -300);
  EXPECT_EQ(t.port, 8080);
  EXPECT_FALSE(t.enabled);
  EXPECT_EQ(t.proxied, false);
  EXPECT_EQ(t.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.config, json::parse(R"({"id":"x"})"));
}

TEST(JsonObjectReaderTest, AbsentKeepsAndNullResetsOnlyOptionals) {
  Target absent;
  ASSERT_TRUE(ReadTarget(json::object(), absent));
  EXPECT_EQ(absent.name, "keep");
  EXPECT_EQ(absent.port, 7);
  EXPECT_FALSE(absent.config.has_value());

  Target nulls;
  ASSERT_TRUE(ReadTarget(json::parse(R"({"name":null,"note":null,"ttl":null,"port":null,
      "enabled":null,"proxied":null,"tags":null,"config":null})"),
                         nulls));
  EXPECT_EQ(nulls.name, "keep");
  EXPECT_EQ(nulls.ttl, 7);
  EXPECT_TRUE(nulls.enabled);
  EXPECT_EQ(nulls.note, std::nullopt);
  EXPECT_EQ(nulls.port, std::nullopt);
  EXPECT_EQ(nulls.proxied, std::nullopt);
  EXPECT_TRUE(nulls.tags.empty());
  ASSERT_TRUE(nulls.config.has_value());
  EXPECT_TRUE(nulls.config->is_null());

  // A whole-document null reads nothing and is no error.
  Target whole;
  EXPECT_TRUE(ReadTarget(json(nullptr), whole));
  EXPECT_EQ(whole.name, "keep");
}

TEST(JsonObjectReaderTest, IntegersMustBeIntegerLiteralsWithinInt64) {
  const struct {
    const char* body;
    std::optional<std::int64_t> want;  // nullopt: refused
  } cases[] = {
      {R"({"ttl":9223372036854775807})", INT64_MAX},
      {R"({"ttl":-9223372036854775808})", INT64_MIN},
      {R"({"ttl":0})", 0},
      {R"({"ttl":9223372036854775808})", std::nullopt},
      {R"({"ttl":1.5})", std::nullopt},
      {R"({"ttl":1.0})", std::nullopt},
      {R"({"ttl":1e2})", std::nullopt},
      {R"({"ttl":-1e300})", std::nullopt},
  };
  for (const auto& c : cases) {
    Target t;
    auto st = ReadTarget(json::parse(c.body), t);
    if (c.want) {
      ASSERT_TRUE(st.has_value()) << c.body << ": " << st.error().Message();
      EXPECT_EQ(t.ttl, *c.want);
    } else {
      ASSERT_FALSE(st.has_value()) << c.body;
      EXPECT_TRUE(st.error().Message().starts_with("json: cannot unmarshal number "))
          << st.error().Message();
      EXPECT_EQ(t.ttl, 7) << c.body;
    }
  }
}

TEST(JsonObjectReaderTest, ReportsFailuresWithGoLikeTexts) {
  const struct {
    json value;
    const char* want;
  } cases[] = {
      {json::parse(R"({"ttl":"300"})"),
       R"(json: cannot unmarshal string into field "ttl" of type integer)"},
      {json::parse(R"({"ttl":1.5})"),
       R"(json: cannot unmarshal number 1.5 into field "ttl" of type integer)"},
      {json::parse(R"({"name":5})"),
       R"(json: cannot unmarshal number 5 into field "name" of type string)"},
      {json::parse(R"({"enabled":"yes"})"),
       R"(json: cannot unmarshal string into field "enabled" of type boolean)"},
      {json::parse(R"({"proxied":{}})"),
       R"(json: cannot unmarshal object into field "proxied" of type boolean)"},
      {json::parse(R"({"tags":"a"})"),
       R"(json: cannot unmarshal string into field "tags" of type list of strings)"},
      {json::parse(R"({"tags":["a",1]})"),
       R"(json: cannot unmarshal number 1 into field "tags" of type string)"},
      {json::parse(R"({"name":"x","extra":1})"), R"(json: unknown field "extra")"},
      {json::parse(R"({"we\"ird":1})"), R"(json: unknown field "we\"ird")"},
      // A type error wins over an unknown member; type errors in call order.
      {json::parse(R"({"aaa":1,"ttl":"x","enabled":1})"),
       R"(json: cannot unmarshal string into field "ttl" of type integer)"},
      {json::parse(R"({"zz":1,"aa":1})"), R"(json: unknown field "aa")"},
      {json::array(), "json: cannot unmarshal array into object"},
      {json("text"), "json: cannot unmarshal string into object"},
      {json(3), "json: cannot unmarshal number into object"},
      {json(true), "json: cannot unmarshal bool into object"},
  };
  for (const auto& c : cases) {
    Target t;
    auto st = ReadTarget(c.value, t);
    ASSERT_FALSE(st.has_value()) << c.value.dump();
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // A wrong type leaves the field as it was.
  Target t;
  ASSERT_FALSE(ReadTarget(json::parse(R"({"tags":["a",1],"port":"x"})"), t).has_value());
  EXPECT_EQ(t.tags, std::vector<std::string>{"keep"});
  EXPECT_EQ(t.port, 7);
}

TEST(EncodeJsonTest, EscapesHtmlAndLineSeparatorsAndKeepsOrder) {
  ordered_json o;
  o["z"] = "<a href=\"x\">&</a>";
  o["a"] = "line\u2028para\u2029end é";
  o["<k>"] = json::array({1, nullptr, true});
  o["ctl"] = "\t\x01";
  EXPECT_EQ(EncodeJson(o),
            R"({"z":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e",)"
            R"("a":"line\u2028para\u2029end é","\u003ck\u003e":[1,null,true],"ctl":"\t\u0001"})");

  json bad_utf8 = {{"b", "ok\xff\xc3"}, {"a", 1}};
  EXPECT_EQ(EncodeJson(bad_utf8), "{\"a\":1,\"b\":\"ok\xef\xbf\xbd\xef\xbf\xbd\"}");
  EXPECT_EQ(EncodeJson(ordered_json::array()), "[]");
}

TEST(Utf8Test, CutNeverSplitsACharacter) {
  const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e";  // a é € 𝄞 (1+2+3+4 bytes)
  const struct {
    std::string_view text;
    std::size_t max;
    std::string_view want;
  } cases[] = {
      {s, 100, s},
      {s, 10, s},
      {s, 0, ""},
      {s, 1, "a"},
      {s, 2, "a"},
      {s, 3, "a\xc3\xa9"},
      {s, 4, "a\xc3\xa9"},
      {s, 5, "a\xc3\xa9"},
      {s, 6, "a\xc3\xa9\xe2\x82\xac"},
      {s, 9, "a\xc3\xa9\xe2\x82\xac"},
      {"ab\x80\x80\x80\x80z", 5, "ab\x80\x80\x80"},  // stray continuation bytes are plain bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutUtf8(c.text, c.max), c.want) << c.max;
  }
}

TEST(Utf8Test, ValidatesStrictly) {
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e", true},
      {"\xef\xbf\xbf", true},       // U+FFFF
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xed\x9f\xbf", true},       // U+D7FF
      {"\xc0\xaf", false},          // overlong '/'
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xed\xbf\xbf", false},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\x80", false},   // lone continuation
      {"a\xc3", false},  // truncated
      {"\xe2\x82", false},
      {"\xe2\x28\xa1", false},  // bad continuation
      {std::string_view("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace brivel::platform
