// The texts of single setting values shared by the configuration layers:
// integers, boolean words and comma-separated lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivel::config {

enum class NumError { kNone, kSyntax, kRange };

struct ParsedInt {
  std::int64_t value = 0;
  NumError error = NumError::kNone;
};

// A signed 64-bit integer. With `base_prefixes` the text may carry a 0x, 0o
// or 0b prefix, a leading 0 means octal and underscores may separate digits
// (the rules of a base-0 integer parse); otherwise only decimal digits.
ParsedInt ParseInt64(std::string_view s, bool base_prefixes);

// The words a boolean setting accepts: 1 t T TRUE true True, 0 f F FALSE
// false False.
std::optional<bool> ParseBoolWord(std::string_view s);

// Splits a comma-separated list of CIDRs; the pieces keep their white space
// and an all-blank text is no list at all.
std::vector<std::string> SplitCidrs(std::string_view text);

}  // namespace brivel::config
