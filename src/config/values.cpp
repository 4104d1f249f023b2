#include "config/values.hpp"

#include <limits>

#include "platform/core/strings.hpp"

namespace brivel::config {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores are accepted only between digits (or after a base prefix).
bool UnderscoreOk(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (LowerAscii(s[1]) == 'b' || LowerAscii(s[1]) == 'o' || LowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = LowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

ParsedInt ParseInt64(std::string_view s, bool base_prefixes) {
  if (s.empty()) return {0, NumError::kSyntax};
  const std::string_view whole = s;
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return {0, NumError::kSyntax};
  unsigned base = 10;
  if (base_prefixes && s[0] == '0') {
    if (s.size() >= 3 && LowerAscii(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerAscii(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerAscii(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = kMax / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    unsigned d = 0;
    if (c == '_' && base_prefixes) {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (LowerAscii(c) >= 'a' && LowerAscii(c) <= 'z') {
      d = static_cast<unsigned>(LowerAscii(c) - 'a') + 10;
    } else {
      return {0, NumError::kSyntax};
    }
    if (d >= base) return {0, NumError::kSyntax};
    if (n >= cutoff) return {0, NumError::kRange};
    n *= base;
    const std::uint64_t n1 = n + d;
    if (n1 < n) return {0, NumError::kRange};
    n = n1;
  }
  if (underscores && !UnderscoreOk(whole)) return {0, NumError::kSyntax};
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (!negative && n >= kLimit) return {0, NumError::kRange};
  if (negative && n > kLimit) return {0, NumError::kRange};
  if (negative) {
    return {n == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n),
            NumError::kNone};
  }
  return {static_cast<std::int64_t>(n), NumError::kNone};
}

std::optional<bool> ParseBoolWord(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

std::vector<std::string> SplitCidrs(std::string_view text) {
  std::vector<std::string> out;
  if (platform::TrimSpace(text).empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace brivel::config
