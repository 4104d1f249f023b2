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

#include "platform/error.hpp"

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
std::expected<nlohmann::json, JsonDecodeError> DecodeJsonStrict(std::string_view text,
                                                               std::size_t max_bytes);

// Reads the members of one JSON object into plain fields, refusing members
// that nobody asked for. Type mismatches and unknown members become errors
// with Go-like texts ("json: unknown field \"x\"").
//
//   JsonObjectReader r(value);
//   r.String("name", out.name);
//   r.OptionalInt("ttl", out.ttl);
//   if (auto st = r.Finish(); !st) return st;
class JsonObjectReader {
 public:
  explicit JsonObjectReader(const nlohmann::json& value);
  ~JsonObjectReader();
  JsonObjectReader(const JsonObjectReader&) = delete;
  JsonObjectReader& operator=(const JsonObjectReader&) = delete;

  // Absent members leave the field unchanged; null sets optionals to empty
  // and leaves plain fields unchanged, as Go's decoder does.
  void String(std::string_view key, std::string& out);
  void OptionalString(std::string_view key, std::optional<std::string>& out);
  void Int(std::string_view key, std::int64_t& out);
  void OptionalInt(std::string_view key, std::optional<std::int64_t>& out);
  void Bool(std::string_view key, bool& out);
  void OptionalBool(std::string_view key, std::optional<bool>& out);
  void StringList(std::string_view key, std::vector<std::string>& out);
  // The member's raw value, for nested objects and lists read by the caller.
  void Raw(std::string_view key, std::optional<nlohmann::json>& out);

  // The first failure: not an object, a wrong type, or an unknown member.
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

// Cuts `text` to at most `max_bytes` bytes without splitting a UTF-8 character.
std::string_view CutUtf8(std::string_view text, std::size_t max_bytes);

// True when `text` is valid UTF-8.
bool IsValidUtf8(std::string_view text);

}  // namespace brivel::platform
