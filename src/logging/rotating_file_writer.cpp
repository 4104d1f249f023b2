// A log file that is moved aside to a time-stamped backup when it would grow
// past its size limit, with old backups pruned by count and age.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logging/handlers.hpp"
#include "platform/core/file_system.hpp"

namespace brivel::logging {

namespace {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Status;

// Fourteen digits and five separators.
constexpr std::size_t kStampLength = 19;  // 2006-01-02T15-04-05
constexpr int kMaxBackupCounter = 99;     // two digits
// Beyond this many days the age limit can keep nothing out.
constexpr std::int64_t kMaxAgeDaysHonoured = 100000;

using platform::DirName;
using platform::ErrnoText;
using platform::PathError;

// A directory of "." is dropped, so names stay relative in the same form as a bare path; a
// trailing slash is not doubled.
std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  if (dir.ends_with('/')) return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The file name without its directory and last extension ("brivel" for
// "data/logs/brivel.log").
std::string BaseWithoutExt(const std::string& path) {
  // Without a slash, find_last_of returns npos and adding 1 wraps to 0, which keeps the whole
  // path.
  std::string base = path.substr(path.find_last_of('/') + 1);
  if (const std::size_t dot = base.find_last_of('.'); dot != std::string::npos) base.resize(dot);
  return base;
}

// Reads s[pos] and s[pos + 1] without a bounds check, so callers must have checked the length
// first. `out` is set only on success.
bool TwoDigits(std::string_view s, std::size_t pos, int& out) {
  if (s[pos] < '0' || s[pos] > '9' || s[pos + 1] < '0' || s[pos + 1] > '9') return false;
  out = (s[pos] - '0') * 10 + (s[pos + 1] - '0');
  return true;
}

// Reads a 2006-01-02T15-04-05 stamp as a UTC time in whole seconds.
std::optional<std::chrono::sys_seconds> ParseStamp(std::string_view s) {
  if (s.size() != kStampLength || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' ||
      s[16] != '-') {
    return std::nullopt;
  }
  int y_hi = 0, y_lo = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!TwoDigits(s, 0, y_hi) || !TwoDigits(s, 2, y_lo) || !TwoDigits(s, 5, mo) ||
      !TwoDigits(s, 8, d) || !TwoDigits(s, 11, h) || !TwoDigits(s, 14, mi) ||
      !TwoDigits(s, 17, se)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y_hi * 100 + y_lo),
                                        std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // The digits alone would admit dates such as 02-30; ok() refuses those, and a seconds value of
  // 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(se);
}

// Writes the UTC form that ParseStamp reads back. Fractions are floored, so 07:22:43.9 becomes
// 07-22-43.
std::string FormatStamp(platform::Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(days);
  const std::chrono::hh_mm_ss hms(secs - days);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The age comes from the stamp in the name, not from the file's modification time.
struct Backup {
  std::string name;
  std::chrono::sys_seconds timestamp;
};

}  // namespace

// Checks the limits that the constructor takes as they are, so writers should be made here. The
// directory is created now, but the log file itself waits for the first Write.
platform::Result<std::shared_ptr<RotatingFileWriter>> RotatingFileWriter::Create(
    std::string path, std::int64_t max_bytes, std::int64_t max_backups, std::int64_t max_age_days,
    const platform::Clock& clock) {
  if (path.find_first_not_of(" \t\n\r\v\f") == std::string::npos) {
    return Fail("log file path must not be empty");
  }
  if (max_bytes <= 0) return Fail("log file max size must be positive");
  if (max_backups <= 0) return Fail("log file max backups must be positive");
  if (max_age_days <= 0) return Fail("log file max age must be positive");
  if (auto st = platform::MakeDirectories(DirName(path), 0750); !st) {
    return Fail(st.error().Wrap("create log directory"));
  }
  auto writer = std::make_shared<RotatingFileWriter>(std::move(path), max_bytes, max_backups,
                                                     max_age_days, clock);
  {
    // PruneLocked expects mu_ to be held. Running it here applies the current limits to backups
    // left by earlier runs.
    std::lock_guard lock(writer->mu_);
    writer->PruneLocked();
  }
  return writer;
}

RotatingFileWriter::RotatingFileWriter(std::string path, std::int64_t max_bytes,
                                       std::int64_t max_backups, std::int64_t max_age_days,
                                       const platform::Clock& clock)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      max_backups_(max_backups),
      max_age_days_(max_age_days),
      clock_(clock) {}

RotatingFileWriter::~RotatingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status RotatingFileWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Opening comes before the size check because OpenLocked loads size_ from the existing file;
  // otherwise content from an earlier run would not count towards the limit.
  if (fd_ < 0) {
    if (auto st = OpenLocked(); !st) return st;
  }
  const auto incoming = static_cast<std::int64_t>(data.size());
  // With a limit of 100 and 90 bytes present, 10 more still fit and 11 cause a rotation. An empty
  // file is never rotated, so a single record larger than the limit is written whole to a fresh
  // file.
  if (size_ > 0 && size_ + incoming > max_bytes_) {
    if (auto st = RotateLocked(); !st) return st;
  }
  // A successful rotation leaves no file open.
  if (fd_ < 0) {
    if (auto st = OpenLocked(); !st) return st;
  }
  // write may take only part of the data, so the loop continues with the rest. size_ grows by what
  // was really written and stays right if a later round fails.
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path_, errno));
    }
    size_ += n;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Status RotatingFileWriter::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Ok();
  const int fd = fd_;
  // Cleared before closing, so even after a failed close the descriptor is not closed twice and
  // the next Write opens the file anew.
  fd_ = -1;
  if (::close(fd) != 0) return Fail(PathError("close", path_, errno));
  return Ok();
}

Status RotatingFileWriter::OpenLocked() {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", path_, errno).Wrap("open log file"));
  // The file may have existed with wider permissions.
  if (::fchmod(fd, 0600) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Fail(PathError("chmod", path_, err).Wrap("restrict log file permissions"));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(PathError("stat", path_, err).Wrap("stat log file"));
  }
  // Set only after each step has succeeded; on failure fd_ stays at -1 and the next Write tries
  // again.
  fd_ = fd;
  size_ = st.st_size;
  return Ok();
}

// Closes the file, renames it to the first free backup name and prunes. Needs mu_ held, and leaves
// fd_ at -1 for the caller to reopen.
Status RotatingFileWriter::RotateLocked() {
  if (fd_ >= 0) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      return Fail(PathError("close", path_, errno).Wrap("close log file before rotation"));
    }
  }
  const std::string dir = DirName(path_);
  const std::string stamp = FormatStamp(clock_.Now());
  const std::string base = BaseWithoutExt(path_);
  std::string backup;
  // Rotations within one second differ by the counter, which follows the stamp directly:
  // "brivel-2026-08-28T07-22-4300.log", then "...4301.log". lstat makes a dangling symbolic link
  // count as taken, and only ENOENT marks a name as free.
  for (int counter = 0; counter <= kMaxBackupCounter && backup.empty(); ++counter) {
    std::string candidate = JoinPath(dir, fmt::format("{}-{}{:02d}.log", base, stamp, counter));
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return Fail(PathError("stat", candidate, errno).Wrap("rotate log file"));
    backup = std::move(candidate);
  }
  if (backup.empty()) {
    return Fail(fmt::format("rotate log file: no free backup name for {} at {}", path_, stamp));
  }
  // If the log file has vanished there is nothing to move, so ENOENT is let through and the next
  // open creates a new file.
  if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error(fmt::format("rename {} {}: {}", path_, backup, ErrnoText(errno)))
                    .Wrap("rotate log file"));
  }
  PruneLocked();
  return Ok();
}

// Works on a best-effort basis: an unreadable directory or a failed unlink is not reported, so
// neither stops a rotation. Needs mu_ held.
void RotatingFileWriter::PruneLocked() {
  const std::string dir = DirName(path_);
  const std::string prefix = BaseWithoutExt(path_) + "-";
  constexpr std::string_view kSuffix = ".log";
  constexpr std::size_t kMiddleLength = kStampLength + 2;

  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<Backup> backups;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    // The exact length keeps out other logs with the same beginning: for "brivel", a backup named
    // "brivel-access-..." is too long. It also guarantees the 21 characters that the parsing below
    // reads.
    if (name.size() != prefix.size() + kMiddleLength + kSuffix.size() ||
        !name.starts_with(prefix) || !name.ends_with(kSuffix)) {
      continue;
    }
    const std::string_view middle = name.substr(prefix.size(), kMiddleLength);
    int counter = 0;
    if (!TwoDigits(middle, kStampLength, counter)) continue;
    const auto stamp = ParseStamp(middle.substr(0, kStampLength));
    if (!stamp) continue;
    struct stat st {};
    // The entry itself is examined, not a link's target. Directories are skipped, so they do not
    // use up a place in the backup count.
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(st.st_mode)) {
      continue;
    }
    backups.push_back(Backup{std::string(name), *stamp});
  }
  ::closedir(d);

  // Newest first; within one second the higher counter is the newer backup.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    // With equal stamps the names differ only in the two-digit counter, so comparing them as text
    // orders the counters.
    return a.name > b.name;
  });

  // Stays empty for a very large age limit, which leaves only the count to decide.
  std::optional<std::chrono::sys_seconds> cutoff;
  if (max_age_days_ <= kMaxAgeDaysHonoured) {
    const platform::Time limit = clock_.Now() - std::chrono::days(max_age_days_);
    // Stamps are whole seconds: a stamp is before `limit` exactly when it is
    // before `limit` rounded up to the second.
    cutoff = std::chrono::ceil<std::chrono::seconds>(limit);
  }
  for (std::size_t k = 0; k < backups.size(); ++k) {
    // Counting starts at 0 with the newest, so a limit of 7 keeps indexes 0 to 6 and removes the
    // rest.
    const bool too_many = static_cast<std::int64_t>(k) >= max_backups_;
    const bool too_old = cutoff && backups[k].timestamp < *cutoff;
    if (too_many || too_old) ::unlink(JoinPath(dir, backups[k].name).c_str());
  }
}

}  // namespace brivel::logging
