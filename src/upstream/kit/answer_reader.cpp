#include "upstream/kit/answer_reader.hpp"

#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/core/quote.hpp"
#include "platform/encoding/json.hpp"
#include "upstream/kit/adapter.hpp"

namespace brivel::provider {

namespace {

using nlohmann::json;

}  // namespace

// Moving the parsed document does not throw; the exception analysis cannot see
// through the JSON library's templates.
struct Answer::Impl {  // NOLINT(bugprone-exception-escape)
  json document;
  std::optional<platform::Error> fault;

  // Keeps the first fault only: later ones often follow from it.
  void Mismatch(const std::string& path, const json& found, std::string_view type) {
    if (fault) return;
    if (path.empty()) {
      fault = platform::Error(
          fmt::format("json: cannot unmarshal {} into {}", platform::JsonTypeName(found), type));
    } else {
      fault =
          platform::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                      platform::JsonTypeName(found), platform::Quote(path), type));
    }
  }

  // `value` as an object reader at `path`: null reads as an object without
  // members, any other non-object is a fault.
  AnswerObject ObjectAt(const json* value, std::string path) {
    if (value != nullptr && !value->is_null() && !value->is_object()) {
      Mismatch(path, *value, "object");
      value = nullptr;
    }
    if (value != nullptr && value->is_null()) value = nullptr;
    return AnswerObject(value, this, std::move(path));
  }

  std::vector<AnswerObject> ObjectsAt(const json* value, const std::string& path) {
    std::vector<AnswerObject> items;
    if (value == nullptr || value->is_null()) return items;
    if (!value->is_array()) {
      Mismatch(path, *value, "list of objects");
      return items;
    }
    items.reserve(value->size());
    for (std::size_t i = 0; i < value->size(); ++i) {
      items.push_back(ObjectAt(&(*value)[i], fmt::format("{}[{}]", path, i)));
    }
    return items;
  }
};

platform::Result<Answer> Answer::Parse(std::string_view body) {
  auto decoded = platform::DecodeJsonStrict(body, kMaxResponseBytes);
  if (!decoded) return platform::Fail(std::move(decoded.error().message));
  auto impl = std::make_unique<Impl>();
  impl->document = std::move(*decoded);
  return Answer(std::move(impl));
}

Answer::Answer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Answer::Answer(Answer&& other) noexcept = default;
Answer& Answer::operator=(Answer&& other) noexcept = default;
Answer::~Answer() = default;

AnswerObject Answer::Object() const& { return impl_->ObjectAt(&impl_->document, ""); }

AnswerObject Answer::ObjectOrEmptyList() const& {
  if (impl_->document.is_array() && impl_->document.empty()) return impl_->ObjectAt(nullptr, "");
  return Object();
}

std::vector<AnswerObject> Answer::Objects() const& {
  return impl_->ObjectsAt(&impl_->document, "");
}

platform::Status Answer::Finish() const {
  if (impl_->fault) return platform::Fail(*impl_->fault);
  return platform::Ok();
}

const json* AnswerObject::Member(std::string_view key) const {
  if (value_ == nullptr) return nullptr;
  const auto it = value_->find(key);
  if (it == value_->end() || it->is_null()) return nullptr;
  return &*it;
}

std::string AnswerObject::PathOf(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  return fmt::format("{}.{}", path_, key);
}

void AnswerObject::String(std::string_view key, std::string& out) const {
  const json* member = Member(key);
  if (member == nullptr) return;
  if (!member->is_string()) return answer_->Mismatch(PathOf(key), *member, "string");
  out = member->get_ref<const std::string&>();
}

void AnswerObject::Int(std::string_view key, std::int64_t& out) const {
  const json* member = Member(key);
  if (member == nullptr) return;
  // Integer literals only: 1.0 and 1e2 are refused although their values are
  // whole, and so is anything beyond int64.
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(value);
      return;
    }
  } else if (member->is_number_integer()) {
    out = member->get<std::int64_t>();
    return;
  }
  answer_->Mismatch(PathOf(key), *member, "integer");
}

void AnswerObject::StringOrInteger(std::string_view key, std::string& out) const {
  const json* member = Member(key);
  if (member == nullptr) return;
  if (member->is_string()) {
    out = member->get_ref<const std::string&>();
  } else if (member->is_number_unsigned()) {
    out = std::to_string(member->get<std::uint64_t>());
  } else if (member->is_number_integer()) {
    out = std::to_string(member->get<std::int64_t>());
  } else {
    answer_->Mismatch(PathOf(key), *member, "string or integer");
  }
}

void AnswerObject::Bool(std::string_view key, bool& out) const {
  const json* member = Member(key);
  if (member == nullptr) return;
  if (!member->is_boolean()) return answer_->Mismatch(PathOf(key), *member, "boolean");
  out = member->get<bool>();
}

AnswerObject AnswerObject::Object(std::string_view key) const {
  return answer_->ObjectAt(Member(key), PathOf(key));
}

std::vector<AnswerObject> AnswerObject::Objects(std::string_view key) const {
  return answer_->ObjectsAt(Member(key), PathOf(key));
}

void AnswerObject::Strings(std::string_view key, std::vector<std::string>& out) const {
  if (value_ == nullptr) return;
  const auto it = value_->find(key);
  if (it == value_->end()) return;
  if (it->is_null()) {
    out.clear();
    return;
  }
  if (!it->is_array()) return answer_->Mismatch(PathOf(key), *it, "list of strings");
  std::vector<std::string> texts;
  texts.reserve(it->size());
  for (std::size_t i = 0; i < it->size(); ++i) {
    const json& item = (*it)[i];
    if (item.is_null()) {
      texts.emplace_back();
    } else if (item.is_string()) {
      texts.push_back(item.get_ref<const std::string&>());
    } else {
      return answer_->Mismatch(fmt::format("{}[{}]", PathOf(key), i), item, "string");
    }
  }
  out = std::move(texts);
}

std::vector<std::pair<std::string, AnswerObject>> AnswerObject::Members() const {
  std::vector<std::pair<std::string, AnswerObject>> members;
  if (value_ == nullptr) return members;
  members.reserve(value_->size());
  for (const auto& [key, value] : value_->items()) {
    members.emplace_back(key, answer_->ObjectAt(&value, PathOf(key)));
  }
  return members;
}

std::vector<std::pair<std::string, std::string>> AnswerObject::MemberTexts() const {
  std::vector<std::pair<std::string, std::string>> texts;
  if (value_ == nullptr) return texts;
  texts.reserve(value_->size());
  for (const auto& [key, value] : value_->items()) {
    if (value.is_null()) continue;
    if (value.is_string()) {
      texts.emplace_back(key, value.get_ref<const std::string&>());
    } else {
      texts.emplace_back(key, value.dump(-1, ' ', false, json::error_handler_t::replace));
    }
  }
  return texts;
}

bool AnswerObject::Has(std::string_view key) const { return Member(key) != nullptr; }

}  // namespace brivel::provider
