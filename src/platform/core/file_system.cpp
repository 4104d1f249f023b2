#include "platform/core/file_system.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/crypto.hpp"
#include "platform/core/ids.hpp"

namespace brivel::platform {

namespace {

bool HasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Closes a descriptor on every way out of a scope unless released.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; the result of close(2), with errno set on failure.
  int Close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Where the last element of `path` starts, trailing separators ignored: 0
// when there is no directory part, 1 for an element right under the root.
std::size_t LastElementStart(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  return start;
}

Status MakeDirectoriesFrom(const std::string& path, mode_t mode, bool sync) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  const std::size_t start = LastElementStart(path);
  // The parent without the separator that leads to the last element.
  const std::string parent =
      start == 0 ? std::string(".") : (start == 1 ? std::string("/") : path.substr(0, start - 1));
  if (start > 1) {
    if (Status made = MakeDirectoriesFrom(parent, mode, sync); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Made meanwhile by another process, or a path like "a/." that names an
    // existing directory: fine when it is one.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, err));
  }
  if (sync) return SyncDirectory(parent);
  return Ok();
}

// True for link() failures that mean the file system has no hard links.
bool LinksUnsupported(int err) {
  return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS;
}

// Creates `file` exclusively with exactly `mode`, writes `data`, syncs and
// closes it; errors name `shown`. An existing entry is reported, not an
// error. After a failed step the file is removed, except after a failed close
// of a file others can already see (`visible`): its content was synced in
// full by then and somebody may be using it.
Result<Published> WriteNewFile(const std::string& file, std::string_view shown,
                               std::string_view data, mode_t mode, bool visible) {
  FileDescriptor fd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == EEXIST) return Published::kExisted;
    return Fail(PathError("open", shown, err));
  }
  // Closes and removes the file, and reports `err`.
  const auto abandon = [&](const Error& err) -> Error {
    (void)fd.Close();
    if (::unlink(file.c_str()) != 0) {
      const Error removal = PathError("remove", shown, errno);
      return Error::WithCause(
          fmt::format("{} (remove partial file: {})", err.Message(), removal.Message()), err);
    }
    return err;
  };
  if (::fchmod(fd.get(), mode) != 0) return Fail(abandon(PathError("chmod", shown, errno)));
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(abandon(PathError("write", shown, n < 0 ? errno : EIO)));
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return Fail(abandon(PathError("sync", shown, errno)));
  if (fd.Close() != 0) {
    const Error err = PathError("close", shown, errno);
    if (!visible) ::unlink(file.c_str());
    return Fail(err);
  }
  return Published::kCreated;
}

}  // namespace

const Error& ErrNotExist() {
  static const Error sentinel = Error::Sentinel("file does not exist");
  return sentinel;
}

const Error& ErrExist() {
  static const Error sentinel = Error::Sentinel("file already exists");
  return sentinel;
}

const Error& ErrFileTooLarge() {
  static const Error sentinel = Error::Sentinel("file is too large");
  return sentinel;
}

std::string ErrnoText(int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string message = fmt::format("{} {}: {}", op, path, ErrnoText(err));
  if (err == ENOENT) return Error::WithCause(std::move(message), ErrNotExist());
  if (err == EEXIST) return Error::WithCause(std::move(message), ErrExist());
  return Error(std::move(message));
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where a ".." may no longer backtrack past
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/' || (path[r] == '.' && (r + 1 == n || path[r + 1] == '/'))) {
      ++r;  // an empty name or "." adds nothing
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        // Drop the separator that led to the removed name too.
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string DirName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return CleanPath(slash == std::string_view::npos ? std::string_view()
                                                   : path.substr(0, slash + 1));
}

Status MakeDirectories(std::string_view path, mode_t mode) {
  if (HasNul(path)) return Fail(PathError("mkdir", path, EINVAL));
  return MakeDirectoriesFrom(std::string(path), mode, false);
}

Status MakeDirectoriesSynced(std::string_view path, mode_t mode) {
  if (HasNul(path)) return Fail(PathError("mkdir", path, EINVAL));
  return MakeDirectoriesFrom(std::string(path), mode, true);
}

Status SyncDirectory(std::string_view dir) {
  if (HasNul(dir)) return Fail(PathError("open", dir, EINVAL));
  FileDescriptor fd(::open(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return Fail(PathError("sync", dir, errno));
  return Ok();
}

Result<std::string> ReadFileLimited(std::string_view path, std::size_t max_bytes) {
  if (HasNul(path)) return Fail(PathError("open", path, EINVAL));
  FileDescriptor fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));

  // One byte past the limit is enough to tell that the file is too large.
  const std::size_t cap = max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
  constexpr std::size_t kFirstBuffer = 512;
  std::string data;
  // Past the inline buffer of a short string from the start, so that the
  // text is always on the heap and a move never leaves a copy behind.
  data.reserve(kFirstBuffer);
  data.resize(std::min(cap, kFirstBuffer));
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      if (used == cap) break;
      // Grow by copying into a larger buffer and wiping the old one.
      std::string bigger;
      bigger.resize(std::min(cap, data.size() * 2));
      std::memcpy(bigger.data(), data.data(), used);
      SecureZero(data);
      data.swap(bigger);
    }
    const ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      SecureZero(data);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > max_bytes) {
    SecureZero(data);
    return Fail(Error::WithCause(
        fmt::format("read {}: file is larger than {} bytes", path, max_bytes), ErrFileTooLarge()));
  }
  data.resize(used);  // shrinking keeps the buffer: nothing is copied
  return data;
}

Result<Published> PublishFile(std::string_view path, std::string_view data,
                              PublishOptions options) {
  if (HasNul(path)) return Fail(PathError("open", path, EINVAL));
  const std::string target(path);
  const std::size_t slash = target.rfind('/');
  const std::string prefix = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = target.substr(prefix.size());
  if (name.empty()) return Fail(PathError("open", path, EISDIR));

  // Keeping an existing file needs nothing written at all.
  struct stat st {};
  if (!options.replace && ::lstat(target.c_str(), &st) == 0) return Published::kExisted;

  const std::string temp = fmt::format("{}.{}.{}.tmp", prefix, name, NewID());
  auto written = WriteNewFile(temp, path, data, options.mode, /*visible=*/false);
  if (!written) return Fail(written.error());
  // 128 random bits make a taken name all but impossible; never write into
  // somebody else's file.
  if (*written == Published::kExisted) return Fail(PathError("open", path, EEXIST));

  const int rc = options.replace ? ::rename(temp.c_str(), target.c_str())
                                 : ::link(temp.c_str(), target.c_str());
  const int err = errno;
  if (rc != 0 || !options.replace) ::unlink(temp.c_str());
  if (rc != 0) {
    if (options.replace) return Fail(PathError("rename", path, err));
    if (err == EEXIST) return Published::kExisted;
    if (!LinksUnsupported(err)) return Fail(PathError("link", path, err));
    auto direct = WriteNewFile(target, path, data, options.mode, /*visible=*/true);
    if (!direct) return Fail(direct.error());
    if (*direct == Published::kExisted) return Published::kExisted;
  }
  if (Status synced = SyncDirectory(DirName(target)); !synced) return Fail(synced.error());
  return Published::kCreated;
}

}  // namespace brivel::platform
