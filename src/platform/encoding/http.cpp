#include "platform/encoding/http.hpp"

#include <algorithm>

#include "platform/core/crypto.hpp"

namespace brivel::platform {

namespace {

// Wipes the whole buffer of `s` and leaves it empty.
void Wipe(std::string& s) {
  SecureZero(s);
  s.clear();
}

void WipeValues(std::vector<HttpHeaders::Field>& fields) {
  for (auto& field : fields) Wipe(field.second);
}

}  // namespace

HttpHeaders& HttpHeaders::operator=(const HttpHeaders& other) {
  if (this != &other) Replace(other.fields_);
  return *this;
}

HttpHeaders& HttpHeaders::operator=(HttpHeaders&& other) noexcept {
  if (this != &other) {
    WipeValues(fields_);
    fields_ = std::move(other.fields_);
    other.fields_.clear();
  }
  return *this;
}

HttpHeaders::~HttpHeaders() { WipeValues(fields_); }

void HttpHeaders::Replace(std::vector<Field> next) {
  WipeValues(fields_);
  fields_.swap(next);
}

std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (EqualFoldAscii(field, name)) return value;
  }
  return {};
}

bool HttpHeaders::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& field) { return EqualFoldAscii(field.first, name); });
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [field, value] : fields_) {
    if (EqualFoldAscii(field, name)) values.push_back(value);
  }
  return values;
}

// The vector is never grown or compacted in place: that would move values
// into new storage (or onto each other) and free the old bytes unwiped.
// Fields move into fresh storage instead, and Replace wipes what stays behind.

void HttpHeaders::Set(std::string name, std::string value) {
  // The new field takes the place of the first old one, so the order of the
  // other fields stays as it was.
  const auto first = std::find_if(fields_.begin(), fields_.end(), [&](const auto& field) {
    return EqualFoldAscii(field.first, name);
  });
  if (first == fields_.end()) {
    Add(std::move(name), std::move(value));
    return;
  }
  const auto index = static_cast<std::size_t>(first - fields_.begin());
  std::vector<Field> next;
  next.reserve(fields_.size());
  for (std::size_t i = 0; i < index; ++i) next.push_back(std::move(fields_[i]));
  next.emplace_back(std::move(name), std::move(value));
  for (std::size_t i = index + 1; i < fields_.size(); ++i) {
    if (!EqualFoldAscii(fields_[i].first, next[index].first)) next.push_back(std::move(fields_[i]));
  }
  Replace(std::move(next));
}

void HttpHeaders::Add(std::string name, std::string value) {
  if (fields_.size() == fields_.capacity()) {
    std::vector<Field> next;
    next.reserve(std::max<std::size_t>(8, fields_.capacity() * 2));
    for (auto& field : fields_) next.push_back(std::move(field));
    Replace(std::move(next));
  }
  fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::Remove(std::string_view name) {
  if (!Has(name)) return;
  // `name` may view a field's name: matching fields are never moved from.
  std::vector<Field> next;
  next.reserve(fields_.size());
  for (auto& field : fields_) {
    if (!EqualFoldAscii(field.first, name)) next.push_back(std::move(field));
  }
  Replace(std::move(next));
}

}  // namespace brivel::platform
