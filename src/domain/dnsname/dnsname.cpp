#include "domain/dnsname/dnsname.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"

namespace brivel::dnsname {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// The C.UTF-8 character classes of the C library, which carry the Unicode
// case mappings; null when the locale is not installed, in which case only
// the mappings hard-coded below apply.
locale_t Utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char32_t LowerRune(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  // The only non-ASCII characters whose lower case is ASCII; fixed here so
  // that which names are accepted never depends on the installed locales.
  if (c == 0x130) return 'i';
  if (c == 0x212A) return 'k';
  const locale_t locale = Utf8Locale();
  return locale != locale_t{} ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale))
                              : c;
}

char32_t UpperRune(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
  if (c == 0x131) return 'I';  // dotless i
  if (c == 0x17F) return 'S';  // long s
  const locale_t locale = Utf8Locale();
  return locale != locale_t{} ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale))
                              : c;
}

std::string MapRunes(std::string_view s, char32_t (*map)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [cp, len] = platform::DecodeUtf8(s);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    AppendUtf8(out, map(cp));
    s.remove_prefix(len);
  }
  return out;
}

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool HasNonAscii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Lower-case, trim, drop one trailing dot: the common start of the name and
// prefix normalisers.
std::string Canonical(std::string_view s) {
  const std::string lowered = LowerCase(s);
  std::string_view out = platform::TrimSpace(lowered);
  if (out.ends_with('.')) out.remove_suffix(1);
  return std::string(out);
}

// Calls fn on every dot-separated piece, empty pieces included.
template <typename Fn>
Status ForEachLabel(std::string_view name, Fn fn) {
  while (true) {
    const std::size_t dot = name.find('.');
    if (auto st = fn(name.substr(0, dot)); !st) return st;
    if (dot == std::string_view::npos) return platform::Ok();
    name.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string LowerCase(std::string_view s) { return MapRunes(s, LowerRune); }

std::string UpperCase(std::string_view s) { return MapRunes(s, UpperRune); }

Result<std::string> NormalizeLabel(std::string_view text) {
  const std::string lowered = LowerCase(text);
  const std::string_view in = platform::TrimSpace(lowered);
  std::string out;
  bool pending_hyphen = false;
  for (const char c : in) {
    // LowerCase wrote every invalid byte as U+FFFD, so any byte at or above
    // 0x80 belongs to a non-ASCII character.
    if (static_cast<unsigned char>(c) >= 0x80) {
      return Fail("DNS label contains an unsupported non-ASCII character");
    }
    if (c == '\'') continue;
    if (IsLowerAlnum(c)) {
      if (pending_hyphen && !out.empty()) out += '-';
      out += c;
      pending_hyphen = false;
    } else if (!out.empty()) {
      pending_hyphen = true;
    }
  }
  return out;
}

Result<std::string> NormalizeFQDN(std::string_view name) {
  std::string out = Canonical(name);
  if (HasNonAscii(out)) return Fail("DNS name contains an unsupported non-ASCII character");
  return out;
}

Status ValidateLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength) {
    return Fail("DNS label must contain between 1 and 63 characters");
  }
  if (label.front() == '-' || label.back() == '-') {
    return Fail("DNS label must not start or end with a hyphen");
  }
  for (const char c : label) {
    if (!IsLowerAlnum(c) && c != '-') return Fail("DNS label contains an invalid character");
  }
  return platform::Ok();
}

Status ValidateFQDN(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) {
    return Fail("DNS name must contain between 1 and 253 characters");
  }
  return ForEachLabel(name, [](std::string_view label) -> Status {
    if (auto st = ValidateLabel(label); !st) {
      return Fail(st.error().Wrap(fmt::format("invalid DNS label {}", platform::Quote(label))));
    }
    return platform::Ok();
  });
}

Result<std::string> NormalizeRecordPrefix(std::string_view prefix) {
  std::string out = Canonical(prefix);
  if (out.empty()) return out;
  auto st = ForEachLabel(out, [](std::string_view label) { return ValidateLabel(label); });
  if (!st) {
    return Fail(st.error().Wrap(fmt::format("invalid record prefix {}", platform::Quote(out))));
  }
  return out;
}

Result<std::string> AutomaticRecordName(std::string_view hostname, std::string_view zone_name,
                                        std::string_view record_prefix) {
  auto label = NormalizeLabel(hostname);
  if (!label) return Fail(label.error());
  if (auto st = ValidateLabel(*label); !st) {
    return Fail(st.error().Wrap("automatic record hostname"));
  }
  auto zone = NormalizeFQDN(zone_name);
  if (!zone) return Fail(zone.error());
  if (auto st = ValidateFQDN(*zone); !st) return Fail(st.error().Wrap("automatic record zone"));
  auto prefix = NormalizeRecordPrefix(record_prefix);
  if (!prefix) return Fail(prefix.error().Wrap("automatic record prefix"));

  std::string name = *label;
  name += '.';
  if (!prefix->empty()) name.append(*prefix).append(".");
  name += *zone;
  if (auto st = ValidateFQDN(name); !st) return Fail(st.error().Wrap("automatic record name"));
  return name;
}

}  // namespace brivel::dnsname
