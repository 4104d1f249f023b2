#include "platform/core/strings.hpp"

namespace brivel::platform {

std::pair<char32_t, std::size_t> DecodeUtf8(std::string_view s) {
  if (s.empty()) return {0, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < len) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length of the white-space character at the start of `s`, or 0.
std::size_t SpaceAt(std::string_view s) {
  const auto [cp, len] = DecodeUtf8(s);
  return len != 0 && IsUnicodeSpace(cp) ? len : 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t space = SpaceAt(s.substr(i));
    if (space != 0) {
      i += space;
      continue;
    }
    const auto [cp, len] = DecodeUtf8(s.substr(i));
    const std::size_t take = len == 0 ? 1 : len;
    if (begin == s.size()) begin = i;
    end = i + take;
    i += take;
  }
  if (begin == s.size()) return {};
  return s.substr(begin, end - begin);
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

std::string_view TrimWhile(std::string_view s, bool (*is_space)(char)) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsHttpSpace(char c) { return c == ' ' || c == '\t'; }

bool IsHttpTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string_view TrimAsciiSpace(std::string_view s) { return TrimWhile(s, IsAsciiSpace); }

std::string_view TrimHttpSpace(std::string_view s) { return TrimWhile(s, IsHttpSpace); }

bool IsHttpToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!IsHttpTokenChar(c)) return false;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;
  while (!s.empty()) {
    const auto [cp, len] = DecodeUtf8(s);
    if (len == 0) {
      if (!in_invalid) out += replacement;
      in_invalid = true;
      s.remove_prefix(1);
      continue;
    }
    in_invalid = false;
    out.append(s.substr(0, len));
    s.remove_prefix(len);
  }
  return out;
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_blank = false;
  while (!s.empty()) {
    if (const std::size_t n = SpaceAt(s); n != 0) {
      pending_blank = true;
      s.remove_prefix(n);
      continue;
    }
    if (pending_blank && !out.empty()) out += ' ';
    pending_blank = false;
    const auto [cp, len] = DecodeUtf8(s);
    const std::size_t take = len == 0 ? 1 : len;
    out.append(s.substr(0, take));
    s.remove_prefix(take);
  }
  return out;
}

}  // namespace brivel::platform
