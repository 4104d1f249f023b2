#include "platform/encoding/json.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/core/quote.hpp"

namespace brivel::platform {
namespace {

using nlohmann::json;

// Containers nested deeper than this are refused, so that code walking a
// decoded value recursively stays within a bounded stack.
constexpr std::size_t kMaxJsonDepth = 512;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string ParserMessage(const std::exception& ex) {
  std::string_view what = ex.what();
  if (what.starts_with("[json.exception.")) {
    if (const auto end = what.find("] "); end != std::string_view::npos)
      what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// Builds the document like nlohmann's own DOM parser, but also bounds the
// nesting depth and notes when the first top-level value is complete, so that
// an error after that point can be told apart as trailing data.
// Its implicit members only move JSON values, whose moves do not throw; the
// exception analysis cannot see through the library's templates.
class StrictDomBuilder {  // NOLINT(bugprone-exception-escape)
 public:
  json& root() { return root_; }
  bool complete() const { return complete_; }
  bool too_deep() const { return too_deep_; }
  const std::optional<JsonDecodeError>& error() const { return error_; }

  bool null() { return Add(nullptr); }
  bool boolean(bool v) { return Add(v); }
  bool number_integer(json::number_integer_t v) { return Add(v); }
  bool number_unsigned(json::number_unsigned_t v) { return Add(v); }
  bool number_float(json::number_float_t v, const json::string_t& /*text*/) { return Add(v); }
  bool string(json::string_t& v) { return Add(std::move(v)); }
  bool binary(json::binary_t& v) { return Add(json::binary(std::move(v))); }

  bool start_object(std::size_t /*elements*/) { return Open(json::value_t::object); }
  bool key(json::string_t& k) {
    // operator[] finds an existing member, so a repeated key overwrites (last wins).
    member_ = &(*stack_.back())[std::move(k)];
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t /*elements*/) { return Open(json::value_t::array); }
  bool end_array() { return Close(); }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const json::exception& ex) {
    if (complete_) {
      error_ = JsonDecodeError{JsonDecodeFailure::kTrailingData,
                               fmt::format("invalid data after top-level value at byte {}",
                                           position > 0 ? position - 1 : 0)};
    } else {
      error_ = JsonDecodeError{JsonDecodeFailure::kSyntax, ParserMessage(ex)};
    }
    return false;
  }

 private:
  template <typename V>
  json* Place(V&& v) {
    if (stack_.empty()) {
      root_ = json(std::forward<V>(v));
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.emplace_back(std::forward<V>(v));
      return &parent.back();
    }
    *member_ = json(std::forward<V>(v));
    return member_;
  }

  template <typename V>
  bool Add(V&& v) {
    Place(std::forward<V>(v));
    if (stack_.empty()) complete_ = true;
    return true;
  }

  bool Open(json::value_t type) {
    if (stack_.size() >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(Place(type));
    return true;
  }

  bool Close() {
    stack_.pop_back();
    if (stack_.empty()) complete_ = true;
    return true;
  }

  json root_;
  std::vector<json*> stack_;
  json* member_ = nullptr;
  bool complete_ = false;
  bool too_deep_ = false;
  std::optional<JsonDecodeError> error_;
};

}  // namespace

std::string_view JsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

namespace {

// The offending value in a mismatch: its type name ("string"), or for a number
// the word and the literal ("number 1.5").
std::string DescribeValue(const json& v) {
  if (v.is_number()) return fmt::format("number {}", v.dump());
  return std::string(JsonTypeName(v));
}

template <typename Json>
std::string Encode(const Json& value) {
  std::string raw = value.dump(-1, ' ', false, json::error_handler_t::replace);
  // Most answers hold none of the characters below: hand the dump back as is.
  // (One pass with plain comparisons; find_first_of searches its set for
  // every byte.)
  const auto special = std::find_if(raw.begin(), raw.end(), [](char c) {
    return c == '<' || c == '>' || c == '&' || static_cast<unsigned char>(c) == 0xE2;
  });
  if (special == raw.end()) return raw;
  const auto first = static_cast<std::size_t>(special - raw.begin());
  std::string out;
  out.reserve(raw.size() + 16);
  out.append(raw, 0, first);
  // In compact output these characters can only appear inside strings.
  for (std::size_t i = first; i < raw.size(); ++i) {
    const char c = raw[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      default:
        break;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < raw.size() &&
        static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(raw[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(raw[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

// Length of the UTF-8 sequence that `lead` starts, or 0 for a byte that
// cannot start one.
std::size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::expected<nlohmann::json, JsonDecodeError> DecodeJsonStrict(std::string_view text,
                                                                std::size_t max_bytes) {
  if (text.size() > max_bytes) {
    return std::unexpected(
        JsonDecodeError{JsonDecodeFailure::kTooLarge,
                        fmt::format("JSON text of {} bytes exceeds the limit of {} bytes",
                                    text.size(), max_bytes)});
  }
  if (std::all_of(text.begin(), text.end(), IsJsonSpace)) {
    return std::unexpected(
        JsonDecodeError{JsonDecodeFailure::kEmpty, "unexpected end of JSON input"});
  }
  // nlohmann's lexer takes a NUL byte for the end of the input and would stop
  // there without a word. No JSON text holds one (not even inside a string),
  // so the parser sees only what comes before it and anything after a
  // complete value is trailing data.
  const std::size_t nul = text.find('\0');
  const std::string_view before_nul = text.substr(0, nul);
  try {
    StrictDomBuilder builder;
    const bool ok = json::sax_parse(before_nul.begin(), before_nul.end(), &builder,
                                    json::input_format_t::json, /*strict=*/true);
    if (builder.too_deep()) {
      return std::unexpected(
          JsonDecodeError{JsonDecodeFailure::kSyntax,
                          fmt::format("JSON value nested deeper than {} levels", kMaxJsonDepth)});
    }
    if (builder.error()) return std::unexpected(*builder.error());
    if (!ok || !builder.complete()) {
      return std::unexpected(JsonDecodeError{JsonDecodeFailure::kSyntax, "malformed JSON"});
    }
    if (nul != std::string_view::npos) {
      return std::unexpected(
          JsonDecodeError{JsonDecodeFailure::kTrailingData,
                          fmt::format("invalid data after top-level value at byte {}", nul)});
    }
    return std::move(builder.root());
  } catch (const std::exception& ex) {
    return std::unexpected(JsonDecodeError{JsonDecodeFailure::kSyntax, ParserMessage(ex)});
  }
}

struct JsonObjectReader::Impl {
  const json* object = nullptr;  // null when the value is JSON null
  std::set<std::string, std::less<>> asked;
  std::optional<Error> failure;
  bool ignore_unknown = false;

  // The member `key`, or null when absent; records that `key` is known.
  const json* Find(std::string_view key) {
    asked.emplace(key);
    if (object == nullptr) return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
  }

  void Mismatch(std::string_view key, const json& v, std::string_view type) {
    if (failure) return;
    failure = Error(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                DescribeValue(v), Quote(key), type));
  }

  // An int64 from an integer literal; floats are refused even when integral
  // (1.0, 1e2), and so are integers beyond int64.
  std::optional<std::int64_t> Integer(std::string_view key, const json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
    }
    Mismatch(key, v, "integer");
    return std::nullopt;
  }
};

JsonObjectReader::JsonObjectReader(const nlohmann::json& value) : impl_(std::make_unique<Impl>()) {
  if (value.is_object()) {
    impl_->object = &value;
  } else if (!value.is_null()) {
    // A JSON null fills nothing and is not an error.
    impl_->failure =
        Error(fmt::format("json: cannot unmarshal {} into object", JsonTypeName(value)));
  }
}

JsonObjectReader::~JsonObjectReader() = default;

void JsonObjectReader::String(std::string_view key, std::string& out) {
  const json* v = impl_->Find(key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_string()) {
    out = v->get_ref<const std::string&>();
  } else {
    impl_->Mismatch(key, *v, "string");
  }
}

void JsonObjectReader::OptionalString(std::string_view key, std::optional<std::string>& out) {
  const json* v = impl_->Find(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.reset();
  } else if (v->is_string()) {
    out = v->get_ref<const std::string&>();
  } else {
    impl_->Mismatch(key, *v, "string");
  }
}

void JsonObjectReader::Int(std::string_view key, std::int64_t& out) {
  const json* v = impl_->Find(key);
  if (v == nullptr || v->is_null()) return;
  if (auto n = impl_->Integer(key, *v)) out = *n;
}

void JsonObjectReader::OptionalInt(std::string_view key, std::optional<std::int64_t>& out) {
  const json* v = impl_->Find(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.reset();
  } else if (auto n = impl_->Integer(key, *v)) {
    out = *n;
  }
}

void JsonObjectReader::Bool(std::string_view key, bool& out) {
  const json* v = impl_->Find(key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_boolean()) {
    out = v->get<bool>();
  } else {
    impl_->Mismatch(key, *v, "boolean");
  }
}

void JsonObjectReader::OptionalBool(std::string_view key, std::optional<bool>& out) {
  const json* v = impl_->Find(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.reset();
  } else if (v->is_boolean()) {
    out = v->get<bool>();
  } else {
    impl_->Mismatch(key, *v, "boolean");
  }
}

void JsonObjectReader::StringList(std::string_view key, std::vector<std::string>& out) {
  const json* v = impl_->Find(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.clear();  // null empties the list
    return;
  }
  if (!v->is_array()) {
    impl_->Mismatch(key, *v, "list of strings");
    return;
  }
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const json& item : *v) {
    if (item.is_null()) {
      list.emplace_back();  // a null element reads as an empty string
    } else if (item.is_string()) {
      list.push_back(item.get_ref<const std::string&>());
    } else {
      impl_->Mismatch(key, item, "string");
      return;
    }
  }
  out = std::move(list);
}

void JsonObjectReader::Raw(std::string_view key, std::optional<nlohmann::json>& out) {
  const json* v = impl_->Find(key);
  if (v != nullptr) out = *v;
}

void JsonObjectReader::IgnoreUnknown() { impl_->ignore_unknown = true; }

Status JsonObjectReader::Finish() const {
  if (impl_->failure) return Fail(*impl_->failure);
  if (impl_->object != nullptr && !impl_->ignore_unknown) {
    for (const auto& [name, _] : impl_->object->items()) {
      if (!impl_->asked.contains(name)) {
        return Fail(fmt::format("json: unknown field {}", Quote(name)));
      }
    }
  }
  return Ok();
}

std::string EncodeJson(const nlohmann::ordered_json& value) { return Encode(value); }

nlohmann::ordered_json JsonObject(std::size_t members) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out.get_ref<nlohmann::ordered_json::object_t&>().reserve(members);
  return out;
}
std::string EncodeJson(const nlohmann::json& value) { return Encode(value); }

std::string_view CutUtf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  // Find the sequence that the byte at `cut` belongs to: its lead byte lies
  // at most three bytes back. Cut before it when it would be split.
  for (std::size_t back = 0; back < 4 && back <= cut; ++back) {
    const std::size_t start = cut - back;
    const auto c = static_cast<unsigned char>(text[start]);
    if (IsContinuation(c)) continue;
    const std::size_t len = SequenceLength(c);
    if (back > 0 && len > back) cut = start;
    break;
  }
  return text.substr(0, cut);
}

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    const std::size_t len = SequenceLength(c);
    if (len == 0 || i + len > n) return false;
    if (len == 1) {
      ++i;
      continue;
    }
    // The second byte's range excludes overlong forms (E0, F0), surrogates
    // (ED) and code points above U+10FFFF (F4).
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (!IsContinuation(p[i + k])) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace brivel::platform
