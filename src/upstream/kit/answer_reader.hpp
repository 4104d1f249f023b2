// The one reader of DNS service answers. The body must be well-formed JSON
// (exactly one value, nothing after it, at most kMaxResponseBytes, nesting
// bounded), but its shape is read leniently, the way services document it
// loosely: unknown members are ignored, and an absent or null member leaves a
// field at the value it had. A member of the wrong type, an integer that does
// not fit int64 or is written with a fraction or exponent, is a fault: the
// field keeps its value, and the answer remembers the first fault for
// Finish(). The adapter then reports its convention error, typically
//
//   auto answer = Answer::Parse(response.body);
//   if (!answer) return Fail(InvalidApiResponse(kService, response, answer.error()));
//   const AnswerObject root = answer->Object();
//   bool success = false;
//   root.Bool("success", success);
//   for (const AnswerObject& item : root.Objects("result")) {
//     item.String("id", record.id);
//     item.Int("ttl", record.ttl);
//   }
//   if (auto done = answer->Finish(); !done) {
//     return Fail(InvalidApiResponse(kService, response, done.error()));
//   }
//
// Faults name the member's path ("result[2].ttl") and the JSON type found,
// never the value of a text, so they may be logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/error.hpp"

namespace brivel::provider {

class AnswerObject;

// One decoded answer. Readers taken from it refer into it: it must outlive
// them (it may be moved meanwhile).
class Answer {
 public:
  // Decodes `body`. A failure is a plain error with the decoder's text; the
  // adapter reports it as an answer that is not the expected JSON.
  static platform::Result<Answer> Parse(std::string_view body);

  Answer(Answer&& other) noexcept;
  Answer& operator=(Answer&& other) noexcept;
  ~Answer();

  // The top-level value as an object. JSON null reads as an object without
  // members; any other non-object is a fault.
  [[nodiscard]] AnswerObject Object() const&;
  // Object(), except that an empty JSON list also reads as an object without
  // members: some services write an empty map as [].
  [[nodiscard]] AnswerObject ObjectOrEmptyList() const&;
  // The top-level value as a list of objects. Null reads as an empty list; a
  // non-list, or an element that is neither an object nor null, is a fault.
  [[nodiscard]] std::vector<AnswerObject> Objects() const&;
  // A reader of a temporary answer would dangle.
  AnswerObject Object() const&& = delete;
  AnswerObject ObjectOrEmptyList() const&& = delete;
  std::vector<AnswerObject> Objects() const&& = delete;

  // Success, or the first fault any reader of this answer met, as an error
  // without a kind that names the JSON type found, the type wanted and, for a
  // member, its path.
  [[nodiscard]] platform::Status Finish() const;

 private:
  friend class AnswerObject;
  struct Impl;
  explicit Answer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One JSON object inside an answer (or JSON null, which has no members). Cheap
// to copy; every read that meets a fault records it in the answer.
class AnswerObject {
 public:
  // Absent or null: `out` unchanged. A text, an integer (int64), a boolean.
  void String(std::string_view key, std::string& out) const;
  void Int(std::string_view key, std::int64_t& out) const;
  void Bool(std::string_view key, bool& out) const;
  // A text, or an integer written in decimal: for identifiers and numbers
  // that services send either way ("id": 123 or "id": "123").
  void StringOrInteger(std::string_view key, std::string& out) const;

  // A nested object; absent or null read as an object without members.
  [[nodiscard]] AnswerObject Object(std::string_view key) const;
  // A list of objects; absent or null read as an empty list, a null element
  // as an object without members.
  [[nodiscard]] std::vector<AnswerObject> Objects(std::string_view key) const;
  // A list of texts; absent: `out` unchanged; null: emptied; a null element
  // reads as an empty text.
  void Strings(std::string_view key, std::vector<std::string>& out) const;
  // Every member as an object, with its key, in the order of the keys: for
  // answers that map identifiers to objects. A member that is neither an
  // object nor null is a fault.
  [[nodiscard]] std::vector<std::pair<std::string, AnswerObject>> Members() const;
  // Every member present and not null, with its key, in the order of the
  // keys, its value as text: a JSON text as it is, any other value as compact
  // JSON ("10", "true", "[1,2]"). Never a fault: for the data of records
  // whose members the adapter does not model, shown as they came.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> MemberTexts() const;

  // True when the member is present and not null, whatever its type: for
  // members an answer must carry.
  [[nodiscard]] bool Has(std::string_view key) const;

 private:
  friend class Answer;
  AnswerObject(const nlohmann::json* value, Answer::Impl* answer, std::string path)
      : value_(value), answer_(answer), path_(std::move(path)) {}

  // The member `key`, or nullptr when it is absent or null.
  [[nodiscard]] const nlohmann::json* Member(std::string_view key) const;
  [[nodiscard]] std::string PathOf(std::string_view key) const;

  const nlohmann::json* value_;  // an object, or nullptr for one without members
  Answer::Impl* answer_;
  std::string path_;  // where this object sits: "" for the top level, "result[2]"
};

}  // namespace brivel::provider
