#include "upstream/kit/signing/signing.hpp"

#include <algorithm>

#include "platform/core/strings.hpp"

namespace brivel::provider::signing {

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string AsText(const platform::Bytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string EncodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    out += PercentEncode(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string CanonicalQuery(std::span<const Param> params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [name, value] : params) {
    encoded.emplace_back(PercentEncode(name), PercentEncode(value));
  }
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

CanonicalHeaders Canonicalize(std::span<const Header> headers, HeaderValues values) {
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    std::string key = platform::ToLowerAscii(platform::TrimSpace(name));
    std::string text(platform::TrimSpace(value));
    switch (values) {
      case HeaderValues::kAsSent:
        break;
      case HeaderValues::kLowerCase:
        text = platform::ToLowerAscii(text);
        break;
      case HeaderValues::kPercentEncoded:
        key = PercentEncode(key);
        text = PercentEncode(text);
        break;
    }
    entries.emplace_back(std::move(key), std::move(text));
  }
  std::sort(entries.begin(), entries.end());
  CanonicalHeaders out;
  for (auto& [name, value] : entries) {
    if (!out.signed_names.empty()) out.signed_names += ';';
    out.signed_names += name;
    std::string line = name;
    line += ':';
    line += value;
    out.lines.push_back(std::move(line));
  }
  return out;
}

std::string CanonicalHeaders::Terminated() const {
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string CanonicalHeaders::Joined() const {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string Sha256Hex(std::string_view data) { return platform::HexEncode(platform::Sha256(data)); }

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  return platform::HexEncode(platform::HmacSha256(key, data));
}

std::string HmacSha256Raw(std::string_view key, std::string_view data) {
  return AsText(platform::HmacSha256(key, data));
}

}  // namespace brivel::provider::signing
