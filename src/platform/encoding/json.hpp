// JSON input and output helpers over nlohmann::json (kept out of headers).
//
// Input is decoded strictly: exactly one value, trailing data refused, a size
// limit, and unknown object members refused when read through JsonObjectReader.
// Output keeps member order and escapes HTML-significant characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/error.hpp"

namespace brivel::platform {

// Why strict decoding failed; callers choose their own message per reason.
enum class JsonDecodeFailure {
  kTooLarge,      // more than the size limit
  kEmpty,         // no value at all (only white space)
  kSyntax,        // malformed JSON
  kTrailingData,  // a second value or other data after the first value
};

struct JsonDecodeError {
  JsonDecodeFailure reason;
  std::string message;  // the parser's description
};

// Parses exactly one JSON value from `text` of at most `max_bytes` bytes.
// Containers may nest at most 512 deep (deeper is kSyntax); strings must be
// valid UTF-8; a repeated object member keeps its last value.
std::expected<nlohmann::json, JsonDecodeError> DecodeJsonStrict(std::string_view text,
                                                                std::size_t max_bytes);

// Reads the members of one JSON object into plain fields, refusing members
// that nobody asked for. A type mismatch becomes an error naming the JSON
// type found, the member's key and the type wanted; an unknown member becomes
// an error naming it.
//
//   JsonObjectReader r(value);
//   r.String("name", out.name);
//   r.OptionalInt("ttl", out.ttl);
//   if (auto st = r.Finish(); !st) return st;
//
// Member names match exactly. A JSON null as the whole value reads nothing and
// is no error; any other non-object fails with an error naming its JSON type.
// Integers must be integer literals that fit int64 (1.5, 1.0 and 1e2 are
// refused). The reader keeps a pointer to `value`, which must outlive it.
class JsonObjectReader {
 public:
  explicit JsonObjectReader(const nlohmann::json& value);
  // The reader refers to the value; a temporary would vanish under it.
  explicit JsonObjectReader(const nlohmann::json&& value) = delete;
  ~JsonObjectReader();
  JsonObjectReader(const JsonObjectReader&) = delete;
  JsonObjectReader& operator=(const JsonObjectReader&) = delete;

  // Absent members leave the field unchanged; null sets optionals to empty,
  // empties a string list and leaves plain fields unchanged; a null element of
  // a string list reads as an empty string. A wrong type leaves the field
  // unchanged and is kept for Finish().
  void String(std::string_view key, std::string& out);
  void OptionalString(std::string_view key, std::optional<std::string>& out);
  void Int(std::string_view key, std::int64_t& out);
  void OptionalInt(std::string_view key, std::optional<std::int64_t>& out);
  void Bool(std::string_view key, bool& out);
  void OptionalBool(std::string_view key, std::optional<bool>& out);
  void StringList(std::string_view key, std::vector<std::string>& out);
  // The member's raw value (JSON null included), for nested objects and lists
  // read by the caller.
  void Raw(std::string_view key, std::optional<nlohmann::json>& out);

  // Lenient reading: Finish then passes over members nobody asked for
  // (type mismatches still fail).
  void IgnoreUnknown();

  // The first failure: not an object, else the first wrong type in the order
  // the reads were made, else the first unknown member by name (decoded
  // objects keep their members sorted by name).
  [[nodiscard]] Status Finish() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serialises compactly, escaping <, >, & as \u003c, \u003e, \u0026 (and
// U+2028, U+2029), and replacing invalid UTF-8 with U+FFFD. Use ordered_json
// for output so members keep their declared order.
std::string EncodeJson(const nlohmann::ordered_json& value);
std::string EncodeJson(const nlohmann::json& value);

// An empty object with room for `members` members. An ordered_json object
// keeps its members in a vector whose elements cannot be moved (their keys
// are const), so every growth of that vector copies each member's value in
// full, nested lists included. Answers that hold a list, or many members,
// start from this.
nlohmann::ordered_json JsonObject(std::size_t members);

// The JSON name of a value's type in decode errors: "null", "bool",
// "number", "string", "array", "object".
std::string_view JsonTypeName(const nlohmann::json& value);

// Cuts `text` to at most `max_bytes` bytes without splitting a UTF-8 character.
std::string_view CutUtf8(std::string_view text, std::size_t max_bytes);

// True when `text` is valid UTF-8.
bool IsValidUtf8(std::string_view text);

}  // namespace brivel::platform
