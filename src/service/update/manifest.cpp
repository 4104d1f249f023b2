// Versions and the release manifest: semantic-version parsing and order, and
// the strict decoding and validation of the feed's JSON.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/core/strings.hpp"
#include "platform/core/time_text.hpp"
#include "platform/core/try.hpp"
#include "platform/encoding/json.hpp"
#include "service/update/update.hpp"
#include "service/update/update_internal.hpp"

namespace brivel::update {
namespace {

using platform::Error;
using platform::Fail;
using platform::Result;

// An empty text is not digits, and IsNumber relies on that: its call to front() is reached only
// when there is at least one character.
bool IsDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric identifier: "0" or digits without a leading zero.
bool IsNumber(std::string_view s) { return IsDigits(s) && (s.size() == 1 || s.front() != '0'); }

bool IsIdentifierChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric ones without
// a leading zero when `numeric_strict`.
bool SplitIdentifiers(std::string_view text, bool numeric_strict, std::vector<std::string>& out) {
  // For "rc.1" the first pass takes "rc" and moves start to 3; the second finds no further dot,
  // takes "1" and succeeds. A leading, doubled or trailing dot yields an empty identifier and is
  // refused: after "rc." start equals the size, where substr still returns an empty view. On
  // failure `out` may hold the identifiers accepted so far, so callers must discard it.
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view id =
        text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty() || !std::ranges::all_of(id, IsIdentifierChar)) return false;
    // With the strict flag "01" is refused while "0a1" passes, because a letter makes it
    // alphanumeric. Build metadata is split without the flag, so "+001" is accepted.
    if (numeric_strict && IsDigits(id) && !IsNumber(id)) return false;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The three numbers stay as text, so a number of any length is kept without overflow and
// CompareNumbers can order it. An empty `prerelease` marks a final release; build metadata is
// checked while parsing but not stored.
struct Semver {
  std::string major, minor, patch;
  std::vector<std::string> prerelease;
};

// "vMAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]".
std::optional<Semver> ParseSemver(std::string_view v) {
  // The lowercase prefix is mandatory here. NormalizeVersion adds it to a bare "1.2.3", but
  // CompareVersions passes its arguments straight in, so they must already be normalised.
  if (!v.starts_with('v')) return std::nullopt;
  v.remove_prefix(1);
  std::string_view build;
  // The build part has to be cut off before the search for a dash, since it may contain hyphens
  // itself: in "v1.2.3+a-b" the dash would otherwise start a prerelease.
  if (const std::size_t plus = v.find('+'); plus != std::string_view::npos) {
    build = v.substr(plus + 1);
    v = v.substr(0, plus);
    std::vector<std::string> ignored;
    if (!SplitIdentifiers(build, false, ignored)) return std::nullopt;
  }
  Semver out;
  // The first dash separates the prerelease and later ones belong to it, so "1.0.0-rc-1" has the
  // single identifier "rc-1". A dangling dash, as in "1.0.0-", gives an empty identifier and
  // fails.
  if (const std::size_t dash = v.find('-'); dash != std::string_view::npos) {
    if (!SplitIdentifiers(v.substr(dash + 1), true, out.prerelease)) return std::nullopt;
    v = v.substr(0, dash);
  }
  std::string* parts[] = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? v.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    const std::string_view number = v.substr(0, dot);
    if (!IsNumber(number)) return std::nullopt;
    *parts[i] = std::string(number);
    v = i < 2 ? v.substr(dot + 1) : std::string_view();
  }
  return out;
}

// Numbers of any length: the longer one is larger, else by digits.
int CompareNumbers(std::string_view a, std::string_view b) {
  // Comparing lengths first is correct only without leading zeros, which ParseSemver ensures for
  // all numeric parts it keeps. "9" against "10" is decided by length; "19" against "21" has equal
  // lengths, where text order equals numeric order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int ComparePrerelease(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A version without a prerelease ranks above one with.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  // The first differing identifier decides. For "rc.2" and "rc.10" the first pair is equal, then
  // both second ones are digits and 2 < 10, whereas plain text order would put "10" first.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = IsDigits(a[i]);
    const bool bn = IsDigits(b[i]);
    int c = 0;
    if (an && bn) {
      c = CompareNumbers(a[i], b[i]);
    } else if (an != bn) {
      c = an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else {
      // Byte order is case-sensitive: "RC" sorts before "alpha", because ASCII capitals come
      // before small letters.
      c = a[i] < b[i] ? -1 : (a[i] == b[i] ? 0 : 1);
    }
    if (c != 0) return c;
  }
  // When all shared identifiers are equal the longer list wins, so "rc" ranks below "rc.1".
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

Error DecodeError(const Error& cause) { return cause.Wrap("decode update manifest"); }

// A time member as the manifest writes it: absent or null is unset; else an
// RFC 3339 text.
Result<std::optional<platform::Time>> DecodeTime(const std::optional<nlohmann::json>& value,
                                                 std::string_view key) {
  // An unset time is a success here. Whether it may be missing is decided later, by ParseManifest
  // for generated_at and ValidateRelease for published_at, each with its own message.
  if (!value || value->is_null()) return std::optional<platform::Time>();
  if (!value->is_string()) {
    return Fail(
        DecodeError(Error("json: cannot unmarshal " + std::string(platform::JsonTypeName(*value)) +
                          " into field " + std::string(key) + " of type time")));
  }
  auto t = platform::ParseTime(value->get_ref<const std::string&>());
  if (!t) return Fail(DecodeError(t.error()));
  return std::optional<platform::Time>(*t);
}

// A default-constructed asset does not pass ValidateRelease: its empty texts and zero size each
// break a rule there.
struct Asset {
  std::string os, arch, url, sha256;
  std::int64_t size = 0;
};

struct Release {
  std::string version;
  std::optional<platform::Time> published_at;
  std::string download_url;
  std::string release_notes_url;
  std::vector<Asset> assets;
};

Result<Release> DecodeRelease(const nlohmann::json& value) {
  Release release;
  std::optional<nlohmann::json> published_at;
  std::optional<nlohmann::json> assets;
  platform::JsonObjectReader r(value);
  r.String("version", release.version);
  r.Raw("published_at", published_at);
  r.String("download_url", release.download_url);
  r.String("release_notes_url", release.release_notes_url);
  r.Raw("assets", assets);
  // The results of the single member reads are not looked at; Finish is where a failure surfaces,
  // so it has to run before any of the values is used.
  if (auto st = r.Finish(); !st) return Fail(DecodeError(st.error()));
  BRIVEL_TRY(auto t, DecodeTime(published_at, "published_at"));
  release.published_at = t;
  // A missing or null list counts as empty. Such a release can still be valid, but its
  // asset_available stays false.
  if (assets && !assets->is_null()) {
    if (!assets->is_array()) {
      return Fail(DecodeError(Error("json: cannot unmarshal " +
                                    std::string(platform::JsonTypeName(*assets)) +
                                    " into field assets of type list")));
    }
    for (const nlohmann::json& item : *assets) {
      Asset asset;
      platform::JsonObjectReader ar(item);
      ar.String("os", asset.os);
      ar.String("arch", asset.arch);
      ar.String("url", asset.url);
      ar.String("sha256", asset.sha256);
      ar.Int("size", asset.size);
      if (auto st = ar.Finish(); !st) return Fail(DecodeError(st.error()));
      release.assets.push_back(std::move(asset));
    }
  }
  return release;
}

bool IsSha256Hex(std::string_view s) {
  // Upper and lower case digits are both accepted. The cast matters because isxdigit is undefined
  // for negative values, which a plain char can hold.
  return s.size() == 64 && std::ranges::all_of(s, [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// Turns the raw texts of one release into the form the checker uses, stopping at the first broken
// rule. ParseManifest calls it only for the configured channel, so a bad version or URL in another
// channel does not refuse the manifest.
Result<ManifestRelease> ValidateRelease(const Release& release, std::string_view channel) {
  ManifestRelease out;
  out.version = NormalizeVersion(release.version);
  if (out.version.empty()) return Fail("update manifest contains an invalid version");
  // Dereferencing the parse result relies on the check above: NormalizeVersion returns a non-empty
  // text only if ParseSemver accepted it. The channel is compared exactly, so the caller must pass
  // it trimmed and in lower case.
  if (channel == "stable" && !ParseSemver(out.version)->prerelease.empty()) {
    return Fail("stable update channel contains a prerelease version");
  }
  if (!release.published_at) return Fail("update manifest is missing published_at");
  out.published_at = *release.published_at;
  if (!internal::ValidateHttpsUrl(release.download_url)) {
    return Fail("update manifest contains an invalid download URL");
  }
  out.download_url = release.download_url;
  if (!release.release_notes_url.empty() &&
      !internal::ValidateHttpsUrl(release.release_notes_url)) {
    return Fail("update manifest contains an invalid release notes URL");
  }
  out.release_notes_url = release.release_notes_url;
  std::set<std::pair<std::string, std::string>> platforms;
  // The assets of foreign platforms are checked as strictly as our own, so one bad entry refuses
  // the whole release.
  for (const Asset& asset : release.assets) {
    const bool valid = (asset.arch == "amd64" || asset.arch == "arm64") &&
                       (asset.os == "windows" || asset.os == "linux" || asset.os == "darwin") &&
                       IsSha256Hex(asset.sha256) && asset.size >= 1 &&
                       internal::ValidateHttpsUrl(asset.url);
    if (!valid) return Fail("update manifest contains an invalid platform asset");
    // The key is the pair of system and architecture: linux/amd64 and linux/arm64 may stand
    // together, a second linux/amd64 may not, even if it is identical.
    if (!platforms.emplace(asset.os, asset.arch).second) {
      return Fail("update manifest contains duplicate platform assets");
    }
    if (asset.os == kOS && asset.arch == kArch) out.asset_available = true;
  }
  return out;
}

}  // namespace

namespace internal {

platform::Status ValidateHttpsUrl(std::string_view text) {
  const platform::Error invalid("URL must be an absolute HTTPS URL without credentials");
  auto url = platform::ParseUrl(platform::TrimSpace(text));
  if (!url || platform::ToLowerAscii(url->scheme) != "https" || url->host.empty() ||
      url->user_info || url->has_fragment) {
    return Fail(invalid);
  }
  return platform::Ok();
}

}  // namespace internal

std::string NormalizeVersion(std::string_view text) {
  const std::string_view trimmed = platform::TrimSpace(text);
  if (trimmed.empty() || platform::EqualFoldAscii(trimmed, "dev") ||
      platform::EqualFoldAscii(trimmed, "test-version")) {
    return "";
  }
  // The prefix test is case-sensitive: "1.2.3" becomes "v1.2.3", but "V1.2.3" becomes "vV1.2.3"
  // and is refused. Build metadata survives in the returned text, although comparison ignores it.
  std::string version =
      trimmed.starts_with('v') ? std::string(trimmed) : "v" + std::string(trimmed);
  return ParseSemver(version) ? version : "";
}

std::string DisplayVersion(std::string_view text) {
  std::string normalized = NormalizeVersion(text);
  if (!normalized.empty()) return normalized;
  const std::string_view trimmed = platform::TrimSpace(text);
  return trimmed.empty() ? "dev" : std::string(trimmed);
}

int CompareVersions(std::string_view a, std::string_view b) {
  const std::optional<Semver> x = ParseSemver(a);
  const std::optional<Semver> y = ParseSemver(b);
  if (!x || !y) return x ? 1 : (y ? -1 : 0);  // an invalid version ranks lowest
  // The first differing part decides, in order of weight. For v1.10.0 and v1.9.9 the majors are
  // equal and minor "10" beats "9", so patch is not reached.
  for (auto part : {&Semver::major, &Semver::minor, &Semver::patch}) {
    if (int c = CompareNumbers((*x).*part, (*y).*part); c != 0) return c;
  }
  return ComparePrerelease(x->prerelease, y->prerelease);
}

Result<ManifestRelease> ParseManifest(std::string_view body, std::string_view channel) {
  auto value = platform::DecodeJsonStrict(body, kMaxManifestBytes);
  if (!value) {
    if (value.error().reason == platform::JsonDecodeFailure::kTrailingData) {
      return Fail("update manifest must contain one JSON object");
    }
    if (value.error().reason == platform::JsonDecodeFailure::kTooLarge) {
      return Fail("update manifest exceeds maximum size");
    }
    return Fail(DecodeError(Error(value.error().message)));
  }
  // Zero is not a supported version, so a member that leaves this untouched ends in the schema
  // error below.
  std::int64_t schema_version = 0;
  std::optional<nlohmann::json> generated_at;
  std::optional<nlohmann::json> channels;
  platform::JsonObjectReader r(*value);
  r.Int("schema_version", schema_version);
  r.Raw("generated_at", generated_at);
  r.Raw("channels", channels);
  if (auto st = r.Finish(); !st) return Fail(DecodeError(st.error()));
  BRIVEL_TRY(auto generated, DecodeTime(generated_at, "generated_at"));
  // Every release is decoded (strictly) before any is looked at, so an
  // unknown member in another channel refuses the manifest too.
  std::map<std::string, Release> releases;
  if (channels && !channels->is_null()) {
    if (!channels->is_object()) {
      return Fail(DecodeError(Error("json: cannot unmarshal " +
                                    std::string(platform::JsonTypeName(*channels)) +
                                    " into field channels of type object")));
    }
    for (const auto& [name, item] : channels->items()) {
      BRIVEL_TRY(auto release, DecodeRelease(item));
      releases[name] = std::move(release);
    }
  }
  // This runs after the whole document was decoded, so a manifest of another schema that also has
  // unknown members reports a decode error instead.
  if (schema_version != 1) return Fail("update manifest has an unsupported schema version");
  if (!generated) return Fail("update manifest is missing generated_at");
  // Channel names match exactly, including case.
  const auto it = releases.find(std::string(channel));
  if (it == releases.end()) return Fail("update manifest does not contain the configured channel");
  return ValidateRelease(it->second, channel);
}

}  // namespace brivel::update
