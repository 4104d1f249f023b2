#include "platform/encoding/http.hpp"

#include <algorithm>

namespace brivel::platform {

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

void HttpHeaders::Set(std::string name, std::string value) {
  // The new field takes the place of the first old one, so the order of the
  // other fields stays as it was.
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const auto& field) { return EqualFoldAscii(field.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  const auto index = first - fields_.begin();
  std::erase_if(fields_, [&](const auto& field) { return EqualFoldAscii(field.first, name); });
  fields_.emplace(fields_.begin() + index, std::move(name), std::move(value));
}

void HttpHeaders::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return EqualFoldAscii(field.first, name); });
}

}  // namespace brivel::platform
