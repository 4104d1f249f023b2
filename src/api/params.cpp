#include "api/params.hpp"

#include <charconv>

#include "apperror/apperror.hpp"

namespace brivel::api {

platform::Result<platform::QueryValues> QueryOf(const platform::ServerRequest& request) {
  auto values = platform::ParseQuery(request.raw_query);
  if (!values) return platform::Fail(apperror::New(apperror::kValidation, "invalid query string"));
  return std::move(*values);
}

std::string QueryValue(const platform::QueryValues& query, std::string_view name) {
  const auto it = query.find(std::string(name));
  if (it == query.end() || it->second.empty()) return {};
  return it->second.front();
}

std::optional<std::int64_t> ParseDecimalInt(std::string_view text) {
  // from_chars takes a leading "-" but not "+".
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

}  // namespace brivel::api
