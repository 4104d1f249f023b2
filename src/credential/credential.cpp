#include "credential/credential.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apperror/apperror.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/strings.hpp"

namespace brivel::credential {

namespace {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::SecureZero;
using platform::ZeroOnExit;

// A generated key file that keeps appearing and vanishing between our read
// and our exclusive creation (or a dangling link in its place) would loop
// forever; give up after this many rounds.
constexpr int kMaxCreateAttempts = 8;

std::string_view AsText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// "<op> <path>: <system message>", the way file-system failures read.
Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return Error(fmt::format("{} {}: {}", op, path, text));
}

// Reads a whole file into `out`. The buffer grows by copying into a larger
// one and wiping the old, so no stray copy of a key text is left in freed
// memory. `not_exist` (when given) tells whether the file is missing.
Status ReadSecretFile(const std::string& path, std::string& out, bool* not_exist) {
  if (not_exist != nullptr) *not_exist = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (not_exist != nullptr) *not_exist = err == ENOENT;
    return Fail(PathError("open", path, err));
  }
  // A key is 44 characters; a file far larger than that is not a key file
  // (a device or a log named by mistake) and is not read to the end.
  constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;
  std::string data(128, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used > kMaxKeyFileBytes) {
      ::close(fd);
      SecureZero(data);
      return Fail(path + ": file is too large to hold an encryption key");
    }
    if (used == data.size()) {
      std::string bigger(data.size() * 2, '\0');
      std::memcpy(bigger.data(), data.data(), used);
      SecureZero(data);
      data.swap(bigger);
    }
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      SecureZero(data);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(used);  // shrinking keeps the buffer: nothing is copied
  SecureZero(out);
  out.swap(data);
  return Ok();
}

// Creates `dir` and every missing parent with mode 0700. `created` tells
// whether `dir` itself was made here.
Status MakeDirectories(const std::filesystem::path& dir, bool* created) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", dir.string(), ENOTDIR));
  }
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (Status made = MakeDirectories(parent, nullptr); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Made meanwhile by another process: fine when it is a directory.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", dir.string(), err));
  }
  if (created != nullptr) *created = true;
  return Ok();
}

// Flushes a directory's entries to disk, so that a file created in it
// survives a crash.
Status SyncDirectory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", dir.string(), errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(PathError("sync", dir.string(), err));
  return Ok();
}

enum class Created { kYes, kAlreadyExists };

// Creates `path` exclusively with mode 0600, writes `text` and syncs it.
// Reports an existing file instead of failing. After a failed write or sync
// the partial file is removed; `remove_on_close_failure` says whether a
// failed close removes it too (only safe while nobody else can see it).
Result<Created> WriteNewKeyFile(const std::string& path, std::string_view text,
                                bool remove_on_close_failure) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) return Created::kAlreadyExists;
    return Fail(PathError("open", path, err).Wrap("create generated encryption key"));
  }
  // Removes what was written and reports `err` under `context`.
  const auto abandon = [&](const Error& err, std::string_view context) -> Error {
    ::close(fd);
    if (::unlink(path.c_str()) != 0) {
      const Error removal = PathError("remove", path, errno);
      return Error::WithCause(
          fmt::format("{}: {} (remove partial key: {})", context, err.Message(), removal.Message()),
          err);
    }
    return err.Wrap(context);
  };
  // Exactly 0600 whatever the umask says.
  if (::fchmod(fd, 0600) != 0) {
    return Fail(abandon(PathError("chmod", path, errno), "create generated encryption key"));
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      return Fail(abandon(PathError("write", path, err), "write generated encryption key"));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    return Fail(abandon(PathError("sync", path, errno), "sync generated encryption key"));
  }
  if (::close(fd) != 0) {
    const Error err = PathError("close", path, errno).Wrap("close generated encryption key");
    if (remove_on_close_failure) ::unlink(path.c_str());
    return Fail(err);
  }
  return Created::kYes;
}

// True for link() failures that mean the file system has no hard links.
bool LinksUnsupported(int err) {
  return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS;
}

// Generates a key and publishes it as `path`. Nothing when another process
// published one first (the caller reads that one instead).
//
// The key text is written and synced under a temporary name and then linked
// to `path`, which fails when `path` exists: the creation is exclusive and a
// concurrent reader never sees a partial file. On a file system without hard
// links the file is created exclusively in place instead.
Result<std::optional<MasterKey>> CreateDefaultKey(const std::filesystem::path& dir,
                                                  const std::string& path) {
  auto random = platform::RandomBytes(kKeySize);
  if (!random) return Fail(random.error().Wrap("generate encryption key"));
  ZeroOnExit wipe_random(*random);

  bool dir_created = false;
  if (!dir.empty()) {
    if (Status made = MakeDirectories(dir, &dir_created); !made) {
      return Fail(made.error().Wrap("create encryption key directory"));
    }
  }

  std::string encoded = platform::Base64Encode(*random);
  ZeroOnExit wipe_encoded(encoded);
  std::string text;
  ZeroOnExit wipe_text(text);
  text.reserve(encoded.size() + 1);
  text.append(encoded).push_back('\n');

  const std::string temp =
      (dir / fmt::format(".{}.{}.tmp", kDefaultKeyFileName, platform::NewID())).string();
  auto written = WriteNewKeyFile(temp, text, true);
  if (!written) return Fail(written.error());
  if (*written == Created::kAlreadyExists) {
    return Fail(PathError("open", temp, EEXIST).Wrap("create generated encryption key"));
  }
  const int link_rc = ::link(temp.c_str(), path.c_str());
  const int link_err = errno;
  ::unlink(temp.c_str());
  if (link_rc != 0) {
    if (link_err == EEXIST) return std::optional<MasterKey>();
    if (!LinksUnsupported(link_err)) {
      return Fail(PathError("link", path, link_err).Wrap("create generated encryption key"));
    }
    auto direct = WriteNewKeyFile(path, text, false);
    if (!direct) return Fail(direct.error());
    if (*direct == Created::kAlreadyExists) return std::optional<MasterKey>();
  }

  const std::filesystem::path sync_dir = dir.empty() ? std::filesystem::path(".") : dir;
  if (Status synced = SyncDirectory(sync_dir); !synced) {
    return Fail(synced.error().Wrap("sync encryption key directory"));
  }
  if (dir_created) {
    const std::filesystem::path parent =
        sync_dir.has_parent_path() ? sync_dir.parent_path() : std::filesystem::path(".");
    if (Status synced = SyncDirectory(parent); !synced) {
      return Fail(synced.error().Wrap("sync encryption key directory"));
    }
  }

  MasterKey key;
  std::copy(random->begin(), random->end(), key.bytes.begin());
  key.local_file = true;
  key.path = path;
  return std::optional<MasterKey>(std::move(key));
}

// The default key file beside the database: read it, or create it on the
// first start.
Result<MasterKey> LoadOrCreateDefaultKey(const std::string& database_path,
                                         bool has_stored_credentials) {
  const std::filesystem::path dir = std::filesystem::path(database_path).parent_path();
  const std::string path = (dir / kDefaultKeyFileName).string();
  for (int attempt = 1;; ++attempt) {
    std::string text;
    ZeroOnExit wipe_text(text);
    bool not_exist = false;
    Status read = ReadSecretFile(path, text, &not_exist);
    if (read) {
      auto key = detail::DecodeKey(text, path);
      if (!key) return Fail(key.error());
      key->local_file = true;
      key->path = path;
      return key;
    }
    if (!not_exist) return Fail(read.error().Wrap("read generated encryption key"));
    if (has_stored_credentials) {
      return Fail("generated encryption key is missing while encrypted credentials exist");
    }
    auto created = CreateDefaultKey(dir, path);
    if (!created) return Fail(created.error());
    if (*created) return std::move(**created);
    // Another process published its key first: read that one.
    has_stored_credentials = false;
    if (attempt == kMaxCreateAttempts) {
      return Fail(PathError("link", path, EEXIST).Wrap("create generated encryption key"));
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Master key

MasterKey::MasterKey(MasterKey&& other) noexcept
    : bytes(other.bytes), local_file(other.local_file), path(std::move(other.path)) {
  SecureZero(other.bytes.data(), other.bytes.size());
}

MasterKey& MasterKey::operator=(MasterKey&& other) noexcept {
  if (this != &other) {
    bytes = other.bytes;
    local_file = other.local_file;
    path = std::move(other.path);
    SecureZero(other.bytes.data(), other.bytes.size());
  }
  return *this;
}

MasterKey::~MasterKey() { SecureZero(bytes.data(), bytes.size()); }

Status MasterKey::CheckReadable() const {
  if (path.empty()) return Ok();
  std::string text;
  ZeroOnExit wipe_text(text);
  if (Status read = ReadSecretFile(path, text, nullptr); !read) {
    return Fail(read.error().Wrap("read credential key"));
  }
  auto current = detail::DecodeKey(text, path);
  if (!current) return Fail(current.error());
  if (!platform::ConstantTimeEqual(AsText(current->bytes), AsText(bytes))) {
    return Fail("credential key file changed after startup");
  }
  return Ok();
}

namespace detail {

Result<MasterKey> DecodeKey(std::string_view text, std::string_view source) {
  auto decoded = platform::Base64Decode(platform::TrimSpace(text));
  if (!decoded) {
    return Fail(decoded.error().Wrap(fmt::format("decode encryption key from {}", source)));
  }
  ZeroOnExit wipe_decoded(*decoded);
  if (decoded->size() != kKeySize) {
    return Fail(fmt::format("encryption key from {} must contain {} bytes", source, kKeySize));
  }
  MasterKey key;
  std::copy(decoded->begin(), decoded->end(), key.bytes.begin());
  return key;
}

}  // namespace detail

Result<MasterKey> LoadMasterKey(const std::string& database_path, bool has_stored_credentials,
                                const EnvLookup& env) {
  std::optional<std::string> key_text;
  std::optional<std::string> key_file;
  if (env) {
    key_text = env(kKeyEnv);
    key_file = env(kKeyFileEnv);
  }
  struct Wipe {
    std::optional<std::string>& text;
    ~Wipe() {
      if (text) SecureZero(*text);
    }
  } wipe_key_text{key_text};

  if (key_text && key_file) return Fail("only one encryption key source may be configured");
  if (key_text) return detail::DecodeKey(*key_text, kKeyEnv);
  if (key_file) {
    std::string text;
    ZeroOnExit wipe_text(text);
    if (Status read = ReadSecretFile(*key_file, text, nullptr); !read) {
      return Fail(read.error().Wrap("read encryption key file"));
    }
    auto key = detail::DecodeKey(text, kKeyFileEnv);
    if (!key) return Fail(key.error());
    key->path = *key_file;
    return key;
  }
  return LoadOrCreateDefaultKey(database_path, has_stored_credentials);
}

Result<bool> HasStoredCredentials(const Context& ctx, database::Executor* db) {
  if (db == nullptr) return Fail("credential database must not be nil");
  auto row = db->QueryOne(ctx, "SELECT EXISTS(SELECT 1 FROM credentials)");
  if (!row) return Fail(row.error().Wrap("check stored credentials"));
  return row->Bool(0);
}

// ---------------------------------------------------------------------------
// Store

Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<database::Database> db,
                                        std::span<const std::uint8_t> key,
                                        const platform::Clock* clock) {
  if (!db) return Fail("credential database must not be nil");
  if (key.size() != kKeySize) {
    return Fail(fmt::format("credential key must contain {} bytes", kKeySize));
  }
  if (clock == nullptr) return Fail("credential clock must not be nil");
  return std::shared_ptr<Store>(new Store(std::move(db), key, clock));
}

Store::Store(std::shared_ptr<database::Database> db, std::span<const std::uint8_t> key,
             const platform::Clock* clock)
    : db_(std::move(db)), clock_(clock) {
  std::copy(key.begin(), key.end(), key_.begin());
}

Store::~Store() { SecureZero(key_.data(), key_.size()); }

Result<platform::Bytes> Store::Encrypt(std::string_view id,
                                       std::span<const std::uint8_t> plaintext) const {
  auto sealed = platform::AesGcmSeal(key_, plaintext, id);
  if (!sealed) return Fail(sealed.error().Wrap("encrypt credential"));
  return sealed;
}

Result<platform::Bytes> Store::Decrypt(std::string_view id,
                                       std::span<const std::uint8_t> blob) const {
  if (blob.size() < kNonceSize) return Fail("credential ciphertext is too short");
  auto opened = platform::AesGcmOpen(key_, blob, id);
  if (!opened) return Fail(opened.error().Wrap("decrypt credential"));
  return opened;
}

Status Store::Save(const Context& ctx, database::Executor& ex, std::string_view id,
                   std::span<const std::uint8_t> plaintext) const {
  if (id.empty())
    return Fail(apperror::New(apperror::kValidation, "credential ID must not be empty"));
  if (plaintext.empty() || plaintext.size() > kMaxSecretSize) {
    return Fail(
        apperror::New(apperror::kValidation,
                      fmt::format("credential secret must contain 1 to {} bytes", kMaxSecretSize)));
  }
  auto blob = Encrypt(id, plaintext);
  if (!blob) return Fail(blob.error());
  const platform::Time now = clock_->Now();
  auto saved =
      ex.Exec(ctx,
              "INSERT INTO credentials (id, encrypted_secret, created_at, updated_at) "
              "VALUES (?, ?, ?, ?) "
              "ON CONFLICT(id) DO UPDATE SET encrypted_secret = excluded.encrypted_secret, "
              "updated_at = excluded.updated_at",
              {id, database::Arg(std::move(*blob)), now, now});
  if (!saved) return Fail(saved.error().Wrap("save credential"));
  return Ok();
}

Status Store::Save(const Context& ctx, database::Executor& ex, std::string_view id,
                   std::string_view plaintext) const {
  return Save(ctx, ex, id, AsBytes(plaintext));
}

Result<platform::Bytes> Store::LoadOn(const Context& ctx, database::Executor& ex,
                                      std::string_view id) const {
  if (id.empty())
    return Fail(apperror::New(apperror::kValidation, "credential ID must not be empty"));
  auto row = ex.QueryOne(ctx, "SELECT encrypted_secret FROM credentials WHERE id = ?", {id});
  if (!row) {
    if (row.error().Is(database::NoRows())) {
      return Fail(apperror::New(apperror::kNotFound, "credential not found"));
    }
    return Fail(row.error().Wrap("load credential"));
  }
  return Decrypt(id, row->Blob(0));
}

Result<platform::Bytes> Store::Load(const Context& ctx, std::string_view id) const {
  return LoadOn(ctx, *db_, id);
}

Result<platform::Bytes> Store::LoadTx(const Context& ctx, database::Transaction* tx,
                                      std::string_view id) const {
  if (tx == nullptr) return Fail("credential transaction must not be nil");
  return LoadOn(ctx, *tx, id);
}

Status Store::DeleteTx(const Context& ctx, database::Transaction* tx, std::string_view id) const {
  if (tx == nullptr) return Fail("credential transaction must not be nil");
  if (id.empty())
    return Fail(apperror::New(apperror::kValidation, "credential ID must not be empty"));
  auto deleted = tx->Exec(ctx, "DELETE FROM credentials WHERE id = ?", {id});
  if (!deleted) return Fail(deleted.error().Wrap("delete credential"));
  return Ok();
}

Status Store::ValidateStoredCredentials(const Context& ctx) const {
  auto row = db_->QueryOne(ctx, "SELECT id, encrypted_secret FROM credentials ORDER BY id LIMIT 1");
  if (!row) {
    if (row.error().Is(database::NoRows())) return Ok();
    return Fail(row.error().Wrap("load credential for key validation"));
  }
  auto plaintext = Decrypt(row->Text(0), row->Blob(1));
  if (!plaintext) return Fail("credential master key cannot decrypt stored credentials");
  SecureZero(*plaintext);
  return Ok();
}

}  // namespace brivel::credential
