/*
 * Keeps secrets encrypted in the database's credentials table and manages the master key that
 * encrypts them. The key comes from the environment, a named file, or a default file beside the
 * database, which is generated on first start. HasStoredCredentials supplies the flag that
 * LoadMasterKey needs to decide whether generating a key is allowed, so it is called first. A
 * Store then holds its own copy of the key, seals on save and opens on load, and can test the key
 * against a stored row. Key material in the local buffers here is wiped on the way out, including
 * on error paths.
 */
#include "store/credential/credential.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "apperror/apperror.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/strings.hpp"

namespace brivel::credential {

namespace {

using platform::Fail;
using platform::Ok;
using platform::SecureZero;
using platform::ZeroOnExit;

// A generated key file that keeps appearing and vanishing between our read
// and our exclusive creation (or a dangling link in its place) would loop
// forever; give up after this many rounds.
constexpr int kMaxCreateAttempts = 8;

// Both helpers only reinterpret the same memory. They make no copy that would need wiping, and the
// view is valid only as long as the bytes behind it.
std::string_view AsText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A key is 44 characters; a file far larger than that is not a key file (a
// device or a log named by mistake) and is not read to the end.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

// Reads a key file whole into `out`; the read leaves no stray copy of the key
// text in freed memory.
Status ReadKeyFile(const std::string& path, std::string& out) {
  auto read = platform::ReadFileLimited(path, kMaxKeyFileBytes);
  if (!read) {
    // Only the size error gets a new text. Other errors go back unchanged, and
    // LoadOrCreateDefaultKey depends on that to recognise a file that does not exist.
    if (read.error().Is(platform::ErrFileTooLarge())) {
      return Fail(path + ": file is too large to hold an encryption key");
    }
    return Fail(read.error());
  }
  // The old contents of `out` are wiped before the swap, because the swap hands that buffer to
  // `read`, which frees it on return.
  SecureZero(out);
  out.swap(*read);
  return Ok();
}

// Generates a key and publishes it as `path`. Nothing when another process
// published one first (the caller reads that one instead).
//
// The key file is created 0600 in the directory (made 0700 when missing),
// written and synced with its directory before the key is returned: a crash
// can never leave an empty key beside data encrypted under it, and a
// concurrent reader never sees a partial file.
Result<std::optional<MasterKey>> CreateDefaultKey(const std::filesystem::path& dir,
                                                  const std::string& path) {
  // Drawing the random bytes comes first, so a failure here leaves neither a directory nor a file
  // behind.
  auto random = platform::RandomBytes(kKeySize);
  if (!random) return Fail(random.error().Wrap("generate encryption key"));
  ZeroOnExit wipe_random(*random);

  // The directory is empty when the database path has no parent part, such as "app.db"; the key
  // file then lies in the working directory and there is nothing to create.
  if (!dir.empty()) {
    if (Status made = platform::MakeDirectoriesSynced(dir.string(), 0700); !made) {
      return Fail(made.error().Wrap("create encryption key directory"));
    }
  }

  std::string encoded = platform::Base64Encode(*random);
  ZeroOnExit wipe_encoded(encoded);
  std::string text;
  ZeroOnExit wipe_text(text);
  // Reserving the full length up front, 44 characters plus the newline, keeps the appends from
  // reallocating. A reallocation would free a buffer that still holds key text, out of reach of
  // the wipe. DecodeKey trims the newline again.
  text.reserve(encoded.size() + 1);
  text.append(encoded).push_back('\n');

  auto published = platform::PublishFile(path, text, {.mode = 0600});
  if (!published) return Fail(published.error().Wrap("create generated encryption key"));
  // The key generated in this call is dropped and wiped when another file is already there.
  // Returning it would encrypt data under a key that no file holds.
  if (*published == platform::Published::kExisted) return std::optional<MasterKey>();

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
  // Each round reads first and creates only if the file is missing. The usual first start ends in
  // round one with a created key; losing the race to another process leads to a second round,
  // which reads the winner's file.
  for (int attempt = 1;; ++attempt) {
    std::string text;
    ZeroOnExit wipe_text(text);
    Status read = ReadKeyFile(path, text);
    if (read) {
      // A file that exists but does not decode is an error and is not replaced, since a new key
      // could not open anything stored under the old one.
      auto key = detail::DecodeKey(text, path);
      if (!key) return Fail(key.error());
      key->local_file = true;
      key->path = path;
      return key;
    }
    if (!read.error().Is(platform::ErrNotExist())) {
      return Fail(read.error().Wrap("read generated encryption key"));
    }
    // A fresh key could not decrypt the existing rows, so generating one here would hide the loss
    // of the old key. The administrator has to restore the file instead.
    if (has_stored_credentials) {
      return Fail("generated encryption key is missing while encrypted credentials exist");
    }
    auto created = CreateDefaultKey(dir, path);
    if (!created) return Fail(created.error());
    if (*created) return std::move(**created);
    // Another process published its key first: read that one.
    has_stored_credentials = false;
    // Attempts count from 1, so with a limit of 8 the eighth lost creation returns the error
    // without another read.
    if (attempt == kMaxCreateAttempts) {
      return Fail(
          platform::PathError("link", path, EEXIST).Wrap("create generated encryption key"));
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Master key

MasterKey::MasterKey(MasterKey&& other) noexcept
    : bytes(other.bytes), local_file(other.local_file), path(std::move(other.path)) {
  // Moving the byte array only copies it, so the source has to be wiped explicitly to leave a
  // single live copy of the key.
  SecureZero(other.bytes.data(), other.bytes.size());
}

MasterKey& MasterKey::operator=(MasterKey&& other) noexcept {
  // Without this test a self-assignment would wipe the object's own key.
  if (this != &other) {
    bytes = other.bytes;
    local_file = other.local_file;
    path = std::move(other.path);
    SecureZero(other.bytes.data(), other.bytes.size());
  }
  return *this;
}

MasterKey::~MasterKey() { SecureZero(bytes.data(), bytes.size()); }

// Reads the key file again and compares it with the key in memory. It notices a file that was
// removed, damaged or replaced while the program runs, before the next start would fail on it.
Status MasterKey::CheckReadable() const {
  // A key given directly as environment text has no path, so there is no file to check.
  if (path.empty()) return Ok();
  std::string text;
  ZeroOnExit wipe_text(text);
  if (Status read = ReadKeyFile(path, text); !read) {
    return Fail(read.error().Wrap("read credential key"));
  }
  auto current = detail::DecodeKey(text, path);
  if (!current) return Fail(current.error());
  // The comparison takes the same time wherever the bytes differ, so timing tells nothing about
  // the key.
  if (!platform::ConstantTimeEqual(AsText(current->bytes), AsText(bytes))) {
    return Fail("credential key file changed after startup");
  }
  return Ok();
}

namespace detail {

// Shared by all key sources; `source` only names the origin in error messages. The returned key
// has no path and is not marked as a local file, so callers that read a file must set these
// themselves.
Result<MasterKey> DecodeKey(std::string_view text, std::string_view source) {
  auto decoded = platform::Base64Decode(platform::TrimSpace(text));
  if (!decoded) {
    return Fail(decoded.error().Wrap(fmt::format("decode encryption key from {}", source)));
  }
  ZeroOnExit wipe_decoded(*decoded);
  // Valid base64 of another length is refused, which also keeps the copy below within the key's
  // array.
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
  // Wipes the key text on every return below, including the refusal of two sources, and copes with
  // an unset value. The other variable holds only a path and needs no wiping.
  struct Wipe {
    std::optional<std::string>& text;
    ~Wipe() {
      if (text) SecureZero(*text);
    }
  } wipe_key_text{key_text};

  // A variable that is set to an empty text still counts as configured. It is not skipped in
  // favour of the default file.
  if (key_text && key_file) return Fail("only one encryption key source may be configured");
  if (key_text) return detail::DecodeKey(*key_text, kKeyEnv);
  if (key_file) {
    std::string text;
    ZeroOnExit wipe_text(text);
    if (Status read = ReadKeyFile(*key_file, text); !read) {
      return Fail(read.error().Wrap("read encryption key file"));
    }
    auto key = detail::DecodeKey(text, kKeyFileEnv);
    if (!key) return Fail(key.error());
    // Recording the path lets CheckReadable test this file later. Only the default file is also
    // marked as local.
    key->path = *key_file;
    return key;
  }
  return LoadOrCreateDefaultKey(database_path, has_stored_credentials);
}

Result<bool> HasStoredCredentials(const Context& ctx, database::Executor* db) {
  if (db == nullptr) return Fail("credential database is missing");
  // EXISTS yields one row even for an empty table, so a missing row is a real failure and not a
  // "no".
  auto row = db->QueryOne(ctx, "SELECT EXISTS(SELECT 1 FROM credentials)");
  if (!row) return Fail(row.error().Wrap("check stored credentials"));
  return row->Bool(0);
}

// ---------------------------------------------------------------------------
// Store

Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<database::Database> db,
                                        std::span<const std::uint8_t> key,
                                        const platform::Clock* clock) {
  if (!db) return Fail("credential database is missing");
  // The constructor copies the key without checking its length, so this test must come before it.
  if (key.size() != kKeySize) {
    return Fail(fmt::format("credential key must contain {} bytes", kKeySize));
  }
  if (clock == nullptr) return Fail("credential clock is missing");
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
  // The id is passed to the seal and again when opening, so a blob belongs to its row: under
  // another id it does not decrypt. Changing an id therefore means loading the secret and saving
  // it anew.
  auto sealed = platform::AesGcmSeal(key_, plaintext, id);
  if (!sealed) return Fail(sealed.error().Wrap("encrypt credential"));
  return sealed;
}

Result<platform::Bytes> Store::Decrypt(std::string_view id,
                                       std::span<const std::uint8_t> blob) const {
  // Refuses a blob that could not even hold the nonce, with a clearer message than a failed
  // decryption.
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
  // Saving an existing id replaces the secret and updated_at but leaves created_at as first
  // inserted. A new row gets the same time in both columns, because the clock is read once.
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

// Common path of Load and LoadTx; the executor decides what is visible. Through a transaction it
// also sees that transaction's own uncommitted writes. The returned plaintext is the caller's to
// wipe.
Result<platform::Bytes> Store::LoadOn(const Context& ctx, database::Executor& ex,
                                      std::string_view id) const {
  if (id.empty())
    return Fail(apperror::New(apperror::kValidation, "credential ID must not be empty"));
  auto row = ex.QueryOne(ctx, "SELECT encrypted_secret FROM credentials WHERE id = ?", {id});
  if (!row) {
    // Only a missing row becomes "not found"; a database failure keeps its cause, so callers can
    // tell the two apart.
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
  if (tx == nullptr) return Fail("credential transaction is missing");
  return LoadOn(ctx, *tx, id);
}

Status Store::DeleteTx(const Context& ctx, database::Transaction* tx, std::string_view id) const {
  if (tx == nullptr) return Fail("credential transaction is missing");
  if (id.empty())
    return Fail(apperror::New(apperror::kValidation, "credential ID must not be empty"));
  // The number of deleted rows is not looked at, so deleting an unknown id succeeds and repeating
  // a delete is harmless.
  auto deleted = tx->Exec(ctx, "DELETE FROM credentials WHERE id = ?", {id});
  if (!deleted) return Fail(deleted.error().Wrap("delete credential"));
  return Ok();
}

Status Store::ValidateStoredCredentials(const Context& ctx) const {
  // Tries one row only, the one with the lowest id, which keeps the check cheap for a large table.
  // An empty table passes, as there is nothing the key could fail to open.
  auto row = db_->QueryOne(ctx, "SELECT id, encrypted_secret FROM credentials ORDER BY id LIMIT 1");
  if (!row) {
    if (row.error().Is(database::NoRows())) return Ok();
    return Fail(row.error().Wrap("load credential for key validation"));
  }
  auto plaintext = Decrypt(row->Text(0), row->Blob(1));
  if (!plaintext) return Fail("credential master key cannot decrypt stored credentials");
  // Only the success of the decryption matters, so the secret is wiped at once.
  SecureZero(*plaintext);
  return Ok();
}

}  // namespace brivel::credential
