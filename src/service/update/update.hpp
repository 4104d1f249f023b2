// The update checker: tells the administrator whether a newer release exists.
// When enabled it fetches a JSON release manifest from an HTTPS feed after a
// start-up delay and then once per interval (and on demand), validates it
// strictly, picks the release of the configured channel, compares its version
// with the running one and keeps the outcome as a status. It never downloads
// or installs anything, and nothing is persisted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/httpclient/http_client.hpp"
#include "platform/log/log.hpp"

namespace brivel::update {

// The platform this program runs on, as release assets name it.
inline constexpr std::string_view kOS = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
#else
inline constexpr std::string_view kArch = "unsupported";  // matches no asset
#endif

// A manifest of at most this many bytes; each fetch has this deadline.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
inline constexpr std::chrono::seconds kFetchTimeout{10};

struct Config {
  bool enabled = false;
  std::string channel{};   // "stable" or "beta" (any case, surrounding blanks allowed)
  std::string feed_url{};  // an absolute HTTPS URL
  std::chrono::nanoseconds interval{};
  std::chrono::nanoseconds startup_delay{};
};

// What the last check found. Its texts ("disabled", "unsupported",
// "unknown", "up_to_date", "available") are what the API carries.
enum class UpdateState {
  kDisabled,
  kUnsupported,  // development build
  kUnknown,      // no successful check yet
  kUpToDate,
  kAvailable,
};

[[nodiscard]] std::string_view ToString(UpdateState state);
// The state a text names; nothing for any other text.
[[nodiscard]] std::optional<UpdateState> ParseUpdateState(std::string_view text);

struct UpdateStatus {
  std::string current_version{};  // for display
  std::string latest_version{};   // normalised version of the channel's release
  std::string channel{};
  UpdateState state = UpdateState::kUnknown;
  bool enabled = false;
  bool checking = false;
  bool asset_available = false;                     // the release has an asset for kOS/kArch
  std::optional<platform::Time> checked_at{};       // last successful check
  std::optional<platform::Time> last_attempt_at{};  // last attempt
  std::optional<platform::Time> next_check_at{};    // next automatic check
  std::optional<platform::Time> published_at{};
  std::string download_url{};
  std::string release_notes_url{};
  std::string last_error{};  // public text of the last failure
  // The last attempt failed after an earlier success: the release data shown
  // is older than the last attempt.
  bool result_stale = false;

  bool operator==(const UpdateStatus&) const = default;
};

// Kinds of a failed check.
inline constexpr std::string_view kKindUnavailable = "unavailable";  // disabled, development build
inline constexpr std::string_view kKindFeed = "feed";                // transport, HTTP status
inline constexpr std::string_view kKindManifest = "manifest";        // the manifest is unusable

struct CheckFailure {
  // One of the kinds above; empty for a failure that is not the checker's
  // own (the caller's context ended while it waited for a shared check).
  std::string kind{};
  platform::Error error;  // its message is the explanation; the chain keeps the cause
};

struct [[nodiscard]] CheckOutcome {
  UpdateStatus status{};
  std::optional<CheckFailure> failure{};
};

// What the API sees of the checker.
class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;
  // Checks now, or joins the check in progress.
  virtual CheckOutcome Check(const platform::Context& ctx) = 0;
  // The last known status, without contacting the feed.
  [[nodiscard]] virtual UpdateStatus Status() const = 0;
};

struct ManifestRelease;

struct Options {
  platform::Logger logger{};
  const platform::Clock* clock = nullptr;  // required
  // Waits `d`, or fails once `ctx` ends first; ctx.Sleep when empty.
  std::function<platform::Status(const platform::Context&, std::chrono::nanoseconds)> wait{};
  // A uniformly random extra in [0, max]; a random source when empty.
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds max)> jitter{};
};

class Checker final : public UpdateChecker {
 public:
  // A disabled checker validates nothing. An enabled one refuses an unknown
  // channel, an empty or non-HTTPS feed URL, an interval not above zero and
  // a negative start-up delay. Without a client, a libcurl client is made.
  // Every checker needs the options' clock.
  static platform::Result<std::shared_ptr<Checker>> New(
      std::string_view running_version, Config config, std::shared_ptr<platform::HttpClient> client,
      Options options = {});

  // Fails with kind unavailable when checks are disabled and, with another
  // message, for a development build. Concurrent callers share one fetch; a
  // caller whose context ends while it waits gets the current status and the
  // context's error.
  CheckOutcome Check(const platform::Context& ctx) override;
  [[nodiscard]] UpdateStatus Status() const override;

  // When enabled and not a development build: waits the start-up delay, then
  // checks once per interval plus a little jitter, until `ctx` ends. A failed
  // check is logged at WARN and the loop goes on.
  void Start(const platform::Context& ctx);

 private:
  Checker(Config config, std::string current_version, UpdateStatus initial,
          std::shared_ptr<platform::HttpClient> client, Options options);

  struct Fetched;
  struct Operation {
    bool done = false;
    CheckOutcome outcome{};
  };

  Fetched Fetch(const platform::Context& ctx, const std::string& etag) const;
  void ApplyRelease(const ManifestRelease& release);  // mu_ held
  void SetNextCheck(std::optional<platform::Time> at);
  std::chrono::nanoseconds IntervalWithJitter() const;
  platform::Time Now() const;

  const Config config_;
  const std::string current_version_;  // normalised; empty for a development build
  const std::string user_agent_;
  const std::shared_ptr<platform::HttpClient> client_;
  const Options options_;

  mutable std::mutex mu_;             // guards status_, operation_ and etag_
  std::condition_variable_any done_;  // an operation finished
  UpdateStatus status_;
  std::shared_ptr<Operation> operation_;  // the check in flight, if any
  std::string etag_;                      // the feed's last entity tag
};

// The running version in normal form: trimmed, "v" prefixed, a valid
// semantic version (major.minor.patch with optional prerelease and build);
// empty for "dev", "test-version", an empty text and anything invalid.
std::string NormalizeVersion(std::string_view text);
// The version to display: normalised, else the trimmed text, else "dev".
std::string DisplayVersion(std::string_view text);
// Semantic-version precedence of two normalised versions: <0, 0, >0. Build
// metadata is ignored.
int CompareVersions(std::string_view a, std::string_view b);

// What the checker uses of a manifest: the configured channel's release.
struct ManifestRelease {
  std::string version{};  // normalised
  platform::Time published_at{};
  std::string download_url{};
  std::string release_notes_url{};
  bool asset_available = false;  // an asset for kOS/kArch
};

// Decodes a manifest strictly (unknown members anywhere, a second value,
// wrong types are refused) and validates the release of `channel`. Errors
// are plain and say what is wrong with the manifest: too large, not one
// object, a member that does not decode, an unsupported schema version, the
// channel missing, an invalid field of the release.
platform::Result<ManifestRelease> ParseManifest(std::string_view body, std::string_view channel);

}  // namespace brivel::update
