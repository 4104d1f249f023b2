#include "api/params.hpp"

#include <charconv>

#include "apperror/apperror.hpp"

namespace brivel::api {

std::optional<std::int64_t> ParseDecimalInt(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes an optional "-" and digits only, and reports overflow.
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

platform::Result<QueryParams> QueryParams::Parse(std::string_view raw_query) {
  auto values = platform::ParseQuery(raw_query);
  if (!values) return platform::Fail(apperror::New(apperror::kValidation, "invalid query string"));
  return QueryParams(std::move(*values));
}

std::optional<std::string> QueryParams::Get(std::string_view name) const {
  const auto it = values_.find(std::string(name));
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

platform::Result<std::int64_t> QueryParams::Int(std::string_view name, std::int64_t fallback,
                                                std::int64_t min, std::int64_t max,
                                                std::string_view invalid) const {
  const std::optional<std::string> text = Get(name);
  if (!text || text->empty()) return fallback;
  const std::optional<std::int64_t> value = ParseDecimalInt(*text);
  if (!value || *value < min || *value > max) {
    return platform::Fail(apperror::New(apperror::kValidation, std::string(invalid)));
  }
  return *value;
}

}  // namespace brivel::api
