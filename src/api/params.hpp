// Query-string parameters and the integers read from them. Every failure is
// of kind validation with the caller's own text, never a parser's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/encoding/url.hpp"

namespace brivel::api {

// A decimal integer: an optional "-" and digits, nothing else (no blanks, no
// "+", no trailing text); nothing when the text is not one or does not fit
// in 64 bits.
std::optional<std::int64_t> ParseDecimalInt(std::string_view text);

class QueryParams {
 public:
  // Parses a raw query string; a malformed escape is a validation error.
  static platform::Result<QueryParams> Parse(std::string_view raw_query);

  // The first value of `name`; nothing when the parameter is absent.
  [[nodiscard]] std::optional<std::string> Get(std::string_view name) const;

  // The integer `name` in [min, max]; `fallback` when absent or empty. A value
  // that is not a decimal integer, overflows, or lies outside the bounds is a
  // validation error with `invalid` as its cause.
  platform::Result<std::int64_t> Int(std::string_view name, std::int64_t fallback, std::int64_t min,
                                     std::int64_t max, std::string_view invalid) const;

 private:
  explicit QueryParams(platform::QueryValues values) : values_(std::move(values)) {}
  platform::QueryValues values_;
};

}  // namespace brivel::api
