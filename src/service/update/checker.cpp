// The checker: configuration, one shared fetch at a time, the status, and
// the periodic loop.
#include <algorithm>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"
#include "service/update/update.hpp"
#include "service/update/update_internal.hpp"

namespace brivel::update {

using platform::Error;
using platform::Fail;
using platform::Result;

// One fetch's outcome: a release, "not modified", or a failure.
struct Checker::Fetched {
  // When set, Check ignores the other fields and keeps the ETag and release details it already
  // had.
  std::optional<CheckFailure> failure{};
  bool not_modified = false;
  std::string etag{};
  std::optional<ManifestRelease> release{};
};

namespace {

// A hop with 2 earlier requests in the redirect history still passes; one with 3 is refused.
constexpr int kMaxRedirects = 2;

CheckFailure Failure(std::string_view kind, Error error) {
  return CheckFailure{std::string(kind), std::move(error)};
}

// The text the status shows: never the cause's details.
std::string PublicError(const CheckFailure& failure) {
  // Feed and manifest failures get fixed wording here, while their full error still reaches the
  // caller through the outcome.
  if (failure.kind == kKindFeed) return "could not reach update feed";
  if (failure.kind == kKindManifest) return "update feed returned an invalid manifest";
  if (failure.kind.empty()) return "update check failed";
  return failure.error.Message();
}

}  // namespace

// Each enumerator returns from the switch; the empty text after it is reached only by a value
// outside the enum.
std::string_view ToString(UpdateState state) {
  switch (state) {
    case UpdateState::kDisabled:
      return "disabled";
    case UpdateState::kUnsupported:
      return "unsupported";
    case UpdateState::kUnknown:
      return "unknown";
    case UpdateState::kUpToDate:
      return "up_to_date";
    case UpdateState::kAvailable:
      return "available";
  }
  return "";
}

// Matches against the output of ToString, so each spelling lives in one place. A new state must
// also be added to this list, or its text will not parse. The match is exact: "available" parses,
// "Available" and empty text do not.
std::optional<UpdateState> ParseUpdateState(std::string_view text) {
  for (UpdateState state :
       {UpdateState::kDisabled, UpdateState::kUnsupported, UpdateState::kUnknown,
        UpdateState::kUpToDate, UpdateState::kAvailable}) {
    if (ToString(state) == text) return state;
  }
  return std::nullopt;
}

Result<std::shared_ptr<Checker>> Checker::New(std::string_view running_version, Config config,
                                              std::shared_ptr<platform::HttpClient> client,
                                              Options options) {
  if (options.clock == nullptr) return Fail("update checker clock is missing");
  config.channel = platform::ToLowerAscii(platform::TrimSpace(config.channel));
  UpdateStatus initial;
  initial.current_version = DisplayVersion(running_version);
  initial.channel = config.channel;
  // A disabled checker is built before the channel, feed URL and intervals are validated, so bad
  // values there do not stop it. It gets no client and an empty version, which is fine because
  // Check and Start return before using either.
  if (!config.enabled) {
    initial.state = UpdateState::kDisabled;
    return std::shared_ptr<Checker>(
        new Checker(std::move(config), "", std::move(initial), nullptr, std::move(options)));
  }
  if (config.channel != "stable" && config.channel != "beta") {
    return Fail("unsupported update channel " + platform::Quote(config.channel));
  }
  config.feed_url = std::string(platform::TrimSpace(config.feed_url));
  if (config.feed_url.empty()) return Fail("update feed URL must not be empty");
  if (auto valid = internal::ValidateHttpsUrl(config.feed_url); !valid) {
    return Fail(valid.error().Wrap("invalid update feed URL"));
  }
  if (config.interval <= std::chrono::nanoseconds::zero() ||
      config.startup_delay < std::chrono::nanoseconds::zero()) {
    return Fail("update interval must be positive and startup delay must not be negative");
  }
  // A version that normalises to nothing still yields a working object, but in state kUnsupported;
  // the empty string is what later makes Check refuse and Start return.
  std::string current = NormalizeVersion(running_version);
  initial.state = current.empty() ? UpdateState::kUnsupported : UpdateState::kUnknown;
  initial.enabled = true;
  if (!client) client = platform::NewCurlHttpClient();
  return std::shared_ptr<Checker>(new Checker(std::move(config), std::move(current),
                                              std::move(initial), std::move(client),
                                              std::move(options)));
}

// The user agent reads initial before status_ is moved from it. Members are initialised in
// declaration order, so user_agent_ has to stay declared ahead of status_.
Checker::Checker(Config config, std::string current_version, UpdateStatus initial,
                 std::shared_ptr<platform::HttpClient> client, Options options)
    : config_(std::move(config)),
      current_version_(std::move(current_version)),
      user_agent_(fmt::format("Brivel/{} ({}/{})", initial.current_version, kOS, kArch)),
      client_(std::move(client)),
      options_(std::move(options)),
      status_(std::move(initial)) {}

platform::Time Checker::Now() const { return options_.clock->Now(); }

UpdateStatus Checker::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

// The first caller becomes the fetcher and publishes an Operation; callers arriving meanwhile wait
// on it and get the same outcome. The two refusals at the top leave the status untouched, so they
// do not count as attempts.
CheckOutcome Checker::Check(const platform::Context& ctx) {
  if (!config_.enabled) {
    return {Status(), Failure(kKindUnavailable, Error("update checks are disabled"))};
  }
  if (current_version_.empty()) {
    return {Status(),
            Failure(kKindUnavailable, Error("development builds cannot check official updates"))};
  }
  std::unique_lock lock(mu_);
  if (operation_) {
    // Join the check in flight rather than fetching twice.
    const std::shared_ptr<Operation> op = operation_;
    // The local shared_ptr keeps the operation alive after the fetcher resets operation_. A waiter
    // whose own context ends leaves alone, with an empty failure kind, and the fetch carries on
    // for the others.
    if (ctx.WaitUntil(lock, done_, [&] { return op->done; })) return op->outcome;
    return {status_, CheckFailure{"", ctx.Err().value_or(platform::Cancelled())}};
  }
  const auto op = std::make_shared<Operation>();
  // Published before the lock is released, so no second caller can slip in and start another
  // fetch. The ETag is copied for the same reason: etag_ may only be read under the lock.
  operation_ = op;
  status_.checking = true;
  status_.last_attempt_at = Now();
  const std::string etag = etag_;
  lock.unlock();

  // Runs unlocked, so Status stays responsive and other callers can join during the network wait.
  Fetched fetched = Fetch(ctx, etag);

  lock.lock();
  operation_.reset();
  status_.checking = false;
  if (fetched.failure) {
    status_.last_error = PublicError(*fetched.failure);
    // Old results turn stale only if there are some: when the very first check fails, checked_at
    // is empty, the flag stays false and the state stays kUnknown.
    status_.result_stale = status_.checked_at.has_value();
  } else {
    etag_ = fetched.etag;
    status_.checked_at = Now();
    status_.last_error.clear();
    status_.result_stale = false;
    // A "not modified" answer refreshes checked_at but keeps the version, links and state from the
    // last applied release.
    if (!fetched.not_modified && fetched.release) {
      ApplyRelease(*fetched.release);
    }
  }
  // Copied after every status change, so waiters see the finished status with checking already
  // false. The flag is set under the lock so that no waiter misses the wake-up.
  op->outcome = CheckOutcome{status_, fetched.failure};
  op->done = true;
  done_.notify_all();
  return op->outcome;
}

// The caller must hold mu_. Only a release that compares higher than the running version counts as
// available: running 1.4.0 with 1.4.0 in the feed gives kUpToDate, and so does an older release.
void Checker::ApplyRelease(const ManifestRelease& release) {
  status_.latest_version = release.version;
  status_.published_at = release.published_at;
  status_.download_url = release.download_url;
  status_.release_notes_url = release.release_notes_url;
  status_.asset_available = release.asset_available;
  status_.state = CompareVersions(release.version, current_version_) > 0 ? UpdateState::kAvailable
                                                                         : UpdateState::kUpToDate;
}

// Touches neither status_ nor etag_, which is why it can run without the lock and takes the ETag
// as a parameter.
Checker::Fetched Checker::Fetch(const platform::Context& ctx, const std::string& etag) const {
  // One fetch serves every caller waiting for it, so no single caller's
  // context bounds it: it has a deadline of its own.
  auto [fetch_ctx, cancel] = platform::WithTimeout(platform::Detached(ctx), kFetchTimeout);
  platform::CancelOnExit release_ctx(cancel);

  // The unchecked dereference relies on New having validated the feed URL; a disabled checker,
  // whose URL was not validated, never gets here.
  const std::string feed_host = platform::ParseUrl(config_.feed_url)->HostPort();
  platform::HttpRequest request;
  request.method = "GET";
  request.url = config_.feed_url;
  request.headers.Set("Accept", "application/json");
  request.headers.Set("User-Agent", user_agent_);
  if (!etag.empty()) request.headers.Set("If-None-Match", etag);
  // One byte above the limit, so a manifest of exactly the maximum size passes while a larger one
  // can be told apart below.
  request.max_response_bytes = kMaxManifestBytes + 1;
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFetchTimeout);
  // Redirects must stay on HTTPS and on the feed's own host and port, so a redirect cannot hand
  // the check to another server.
  request.redirect_policy = [feed_host](const platform::HttpRequest& next,
                                        const std::vector<platform::HttpRequest>& via) {
    if (via.size() > static_cast<std::size_t>(kMaxRedirects)) {
      return platform::Status(Fail("too many update feed redirects"));
    }
    auto url = platform::ParseUrl(next.url);
    if (!internal::ValidateHttpsUrl(next.url) || !url || url->HostPort() != feed_host) {
      return platform::Status(Fail("update feed redirect is not permitted"));
    }
    return platform::Ok();
  };

  Fetched out;
  auto response = client_->Do(fetch_ctx, request);
  if (!response) {
    out.failure =
        Failure(kKindFeed, Error::WithCause("could not reach update feed", response.error()));
    return out;
  }
  if (response->status == 304) {
    out.not_modified = true;
    out.etag = response->headers.Get("ETag");
    return out;
  }
  if (response->status != 200) {
    out.failure =
        Failure(kKindFeed, Error(fmt::format("update feed returned HTTP {}", response->status)));
    return out;
  }
  if (response->body_truncated || response->body.size() > kMaxManifestBytes) {
    out.failure = Failure(kKindManifest, Error("update manifest exceeds maximum size"));
    return out;
  }
  auto release = ParseManifest(response->body, config_.channel);
  if (!release) {
    out.failure = Failure(kKindManifest, release.error());
    return out;
  }
  out.release = std::move(*release);
  // Taken only once the manifest has parsed. Keeping the ETag of a rejected manifest would let a
  // later 304 confirm a release that was never applied.
  out.etag = response->headers.Get("ETag");
  return out;
}

void Checker::SetNextCheck(std::optional<platform::Time> at) {
  std::lock_guard lock(mu_);
  status_.next_check_at = at;
}

std::chrono::nanoseconds Checker::IntervalWithJitter() const {
  const std::chrono::nanoseconds interval = config_.interval;
  // The extra is a twentieth of the interval, capped at 30 minutes: 6 hours gives up to 18
  // minutes, while 24 hours would give 72 and is cut to 30. Intervals below 20 nanoseconds round
  // down to no jitter.
  const std::chrono::nanoseconds max_extra =
      std::min<std::chrono::nanoseconds>(interval / 20, std::chrono::minutes(30));
  if (max_extra <= std::chrono::nanoseconds::zero()) return interval;
  if (options_.jitter)
    return interval +
           std::clamp(options_.jitter(max_extra), std::chrono::nanoseconds::zero(), max_extra);
  // One generator per thread needs no locking; both ends of the range can be drawn.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> extra(0, max_extra.count());
  return interval + std::chrono::nanoseconds(extra(random));
}

// Blocks its caller until ctx ends, so it needs a thread of its own. A failed check does not stop
// the loop; the next one follows after the usual delay. Cancelling during a fetch does not cut it
// short, because Fetch detaches from ctx, so the return can lag by up to the fetch timeout.
void Checker::Start(const platform::Context& ctx) {
  if (!config_.enabled || current_version_.empty()) return;
  const auto wait = [&](std::chrono::nanoseconds d) {
    return options_.wait ? options_.wait(ctx, d) : ctx.Sleep(d);
  };
  SetNextCheck(Now() + config_.startup_delay);
  if (!wait(config_.startup_delay)) return;
  while (!ctx.Done()) {
    const CheckOutcome outcome = Check(ctx);
    // A failure seen while ctx is ending is not logged, as it may be mere shutdown.
    if (outcome.failure && !ctx.Done()) {
      std::vector<platform::Attr> attrs = {{"error", outcome.failure->error}};
      if (auto cause = outcome.failure->error.Cause()) attrs.push_back({"cause", *cause});
      options_.logger.Log(platform::LogLevel::Warn, "automatic update check failed",
                          std::move(attrs));
    }
    // Measured from the end of the check, so a slow fetch pushes the next one back and checks
    // never overlap within this loop.
    const std::chrono::nanoseconds delay = IntervalWithJitter();
    SetNextCheck(Now() + delay);
    if (!wait(delay)) return;
  }
}

}  // namespace brivel::update
