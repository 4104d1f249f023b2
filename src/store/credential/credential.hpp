// The credential vault: provider and source secrets kept in the `credentials`
// table, each encrypted with AES-256-GCM under one 32-byte master key and bound
// to its own ID, plus the start-up search for that master key.
//
// Stored envelope (`encrypted_secret`) for a plaintext of n bytes
// (1 <= n <= 65536), n + 28 bytes in all:
//   [0, 12)        nonce, fresh random bytes for every save
//   [12, 12 + n)   AES-256-GCM ciphertext
//   [12 + n, +16)  GCM tag
// The associated data is the credential ID, so a blob copied to another row
// does not decrypt. There is no version byte and no key identifier.
//
// Key text (BRIVEL_ENCRYPTION_KEY, and either key file): the 32 key bytes in
// standard Base64 with padding; white space around it is ignored. A generated
// key file holds exactly the 44 characters and one line feed.
//
// Decrypted bytes belong to the caller, who zeroes them when done
// (platform::SecureZero / ZeroOnExit). No secret ever reaches an error text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/clock.hpp"
#include "platform/core/context.hpp"
#include "platform/core/crypto.hpp"
#include "platform/core/error.hpp"
#include "store/database/database.hpp"

namespace brivel::credential {

using platform::Context;
using platform::Result;
using platform::Status;

// Returns a variable's value, or nothing when it is not set at all (the same
// type as config::EnvLookup).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kMaxSecretSize = 65536;
inline constexpr std::string_view kKeyEnv = "BRIVEL_ENCRYPTION_KEY";
inline constexpr std::string_view kKeyFileEnv = "BRIVEL_ENCRYPTION_KEY_FILE";
inline constexpr std::string_view kDefaultKeyFileName = "credential.key";

// The master key and where it came from. Every copy wipes its key bytes when
// it is destroyed; a moved-from key is wiped at once.
struct MasterKey {
  std::array<std::uint8_t, kKeySize> bytes{};
  // True when the key came from the default key file beside the database
  // (read or just created).
  bool local_file = false;
  // The file the key was read from; empty when it came from BRIVEL_ENCRYPTION_KEY.
  std::string path;

  MasterKey() = default;
  MasterKey(const MasterKey&) = default;
  MasterKey& operator=(const MasterKey&) = default;
  MasterKey(MasterKey&& other) noexcept;
  MasterKey& operator=(MasterKey&& other) noexcept;
  ~MasterKey();

  // Succeeds when the key did not come from a file, or when that file still
  // reads, decodes and holds the same bytes (compared in constant time).
  // Fails when the file cannot be read (carrying the cause), when its text
  // does not decode (as DecodeKey), or when it now holds another key. The
  // health endpoints call it on every request.
  [[nodiscard]] Status CheckReadable() const;
};

// Finds the master key:
//   - both variables set (even to empty values): an error, since only one
//     source may be configured;
//   - BRIVEL_ENCRYPTION_KEY: its value decoded;
//   - BRIVEL_ENCRYPTION_KEY_FILE: that file read and decoded; a failed read
//     says it was the key file and carries the cause;
//   - neither: "credential.key" in the directory of `database_path`, read (a
//     failed read says it was the generated key and carries the cause) or,
//     when it does not exist, created with a new random key (mode 0600,
//     directory 0700 when missing, synced to disk with its directory before
//     it is returned). A missing file while `has_stored_credentials` is an
//     error saying the generated key is missing while encrypted credentials
//     exist, rather than a new key that could not decrypt them. Processes
//     starting at once agree on one key: the file appears complete or not at
//     all.
// Decoding fails as DecodeKey, the source named.
// An empty `env` counts both variables as unset.
Result<MasterKey> LoadMasterKey(const std::string& database_path, bool has_stored_credentials,
                                const EnvLookup& env);

// Whether the `credentials` table has any row. Fails when `db` is absent, or
// with the cause when the query fails.
Result<bool> HasStoredCredentials(const Context& ctx, database::Executor* db);

// The encrypted credential rows. Holds no mutable state besides its own copy
// of the key (wiped on destruction); safe for concurrent use.
class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Encrypts `plaintext` under `id` and writes it with one upsert on `ex` (a
  // caller's transaction or the database): a new row gets created_at and
  // updated_at, an existing one keeps created_at. Kind validation for an
  // empty ID or a size outside 1..65536; a failure to encrypt or to write
  // says which of the two failed and carries the cause.
  [[nodiscard]] Status Save(const Context& ctx, database::Executor& ex, std::string_view id,
                            std::span<const std::uint8_t> plaintext) const;
  [[nodiscard]] Status Save(const Context& ctx, database::Executor& ex, std::string_view id,
                            std::string_view plaintext) const;

  // The decrypted secret of `id`, read on the database. Kind validation for an
  // empty ID, kind not_found when there is no such row; a failed read carries
  // its cause; a stored value shorter than a nonce, or one that does not
  // decrypt, is an error without a kind.
  [[nodiscard]] Result<platform::Bytes> Load(const Context& ctx, std::string_view id) const;
  // As Load, inside `tx`; an absent `tx` is an error.
  [[nodiscard]] Result<platform::Bytes> LoadTx(const Context& ctx, database::Transaction* tx,
                                               std::string_view id) const;

  // Deletes the row of `id` inside `tx`; a missing row is not an error. An
  // absent `tx` is an error, an empty ID kind validation, and a failed
  // delete carries its cause.
  [[nodiscard]] Status DeleteTx(const Context& ctx, database::Transaction* tx,
                                std::string_view id) const;

  // Decrypts the first row by ID: no row succeeds. A failed read carries its
  // cause; a row that does not decrypt fails saying that the master key
  // cannot decrypt the stored credentials.
  [[nodiscard]] Status ValidateStoredCredentials(const Context& ctx) const;

 private:
  friend Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<database::Database> db,
                                                 std::span<const std::uint8_t> key,
                                                 const platform::Clock* clock);
  Store(std::shared_ptr<database::Database> db, std::span<const std::uint8_t> key,
        const platform::Clock* clock);

  Result<platform::Bytes> LoadOn(const Context& ctx, database::Executor& ex,
                                 std::string_view id) const;
  Result<platform::Bytes> Encrypt(std::string_view id,
                                  std::span<const std::uint8_t> plaintext) const;
  Result<platform::Bytes> Decrypt(std::string_view id, std::span<const std::uint8_t> blob) const;

  std::shared_ptr<database::Database> db_;
  std::array<std::uint8_t, kKeySize> key_{};
  const platform::Clock* clock_;
};

// A store on `db` with `key` and `clock`. Fails when `db` or `clock` is
// absent or `key` is not 32 bytes long.
Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<database::Database> db,
                                        std::span<const std::uint8_t> key,
                                        const platform::Clock* clock);

namespace detail {
// The key of a key text (only `bytes` set): white space trimmed, standard
// Base64, exactly 32 bytes. Both a text that does not decode and a key of
// another length fail naming `source`, never the text. Intermediate buffers
// are wiped.
Result<MasterKey> DecodeKey(std::string_view text, std::string_view source);
}  // namespace detail

}  // namespace brivel::credential
