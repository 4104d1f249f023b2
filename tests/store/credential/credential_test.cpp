/*
 * Exercises the loading of a credential master key and the encrypted credential store built on
 * such a key. The first tests feed LoadMasterKey environment lookups and files in a temporary
 * directory, then compare key bytes, exact error texts, file modes and what is left on disk. The
 * store tests share a fixture that opens and migrates a fresh database, then builds a store on it
 * with a fixed key and a fake clock. They save through the store but also read and overwrite the
 * raw encrypted column, so the stored format is checked independently of the code that wrote it.
 * Several expectations match whole error messages, so rewording one breaks tests here.
 */
#include "store/credential/credential.hpp"

#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "apperror/apperror.hpp"
#include "platform/core/time_text.hpp"
#include "store/database/migrate.hpp"
#include "support/temp_dir.hpp"

namespace brivel::credential {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using namespace std::chrono_literals;

const Context kCtx = Context::Background();

// A valid key text and its bytes (0, 1, ..., 31).
platform::Bytes KeyBytes(std::uint8_t first = 0) {
  // Different values of first give different keys: 0 yields bytes 0 to 31, 100 yields 100 to 131.
  // The cast makes the values wrap at 256.
  platform::Bytes b(kKeySize);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}
// The 32 key bytes become 44 Base64 characters, padding included and without a newline.
std::string KeyText(std::uint8_t first = 0) { return platform::Base64Encode(KeyBytes(first)); }

// Copies the key into the type KeyBytes returns, so the two can be compared directly.
platform::Bytes Bytes(const MasterKey& k) { return {k.bytes.begin(), k.bytes.end()}; }

// The returned lookup owns its copy of the map, so it can outlive the argument. An absent name
// gives nullopt while a name set to "" gives an empty string; the tests rely on that difference.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Reads in binary mode so that white space and newlines come back unchanged. A file that cannot be
// opened yields an empty string, not a failure.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates first, so a shorter text leaves no tail of the old one. A failed write is not reported
// here.
void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Masks down to the read, write and execute bits, so that set-uid, set-gid or sticky bits cannot
// disturb the comparison.
fs::perms Mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

// Success maps to an empty string, so comparing with an expected text also fails when the call
// unexpectedly succeeds.
std::string Message(const Status& st) { return st ? "" : st.error().Message(); }
template <typename T>
std::string Message(const Result<T>& r) {
  return r ? "" : r.error().Message();
}

// ---------------------------------------------------------------------------
// Master key sources

TEST(LoadMasterKeyTest, VariablesChooseTheSourceOrFail) {
  // The database file is never created in this test; only its path is passed on.
  TempDir dir;
  const std::string db_path = dir.File("brivel.db");
  const fs::path key_file = dir.path() / "external.key";
  WriteFile(key_file, "\n  " + KeyText(7) + "\t\n");
  const fs::path short_file = dir.path() / "short.key";
  WriteFile(short_file, platform::Base64Encode(platform::Bytes(31, 1)));

  // Cases with no want_path expect an empty path: a key taken from a variable has no file behind
  // it.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want_error;  // prefix; empty: success
    platform::Bytes want_key = {};
    std::string want_path = {};
  };
  // The first case shows that presence counts, not content: two empty variables still conflict.
  // Sizes 31 and 33 bracket the only accepted length, 32 decoded bytes. The Base64 case stops
  // before the offset, which the prefix comparison leaves open. /dev/zero never reaches end of
  // file, so without a bound on the read that case would not finish.
  const std::vector<Case> cases = {
      {"both set, even empty",
       {{"BRIVEL_ENCRYPTION_KEY", ""}, {"BRIVEL_ENCRYPTION_KEY_FILE", ""}},
       "only one encryption key source may be configured"},
      {"variable", {{"BRIVEL_ENCRYPTION_KEY", KeyText(3)}}, "", KeyBytes(3)},
      {"variable with white space",
       {{"BRIVEL_ENCRYPTION_KEY", " " + KeyText(3) + "\n"}},
       "",
       KeyBytes(3)},
      {"variable empty",
       {{"BRIVEL_ENCRYPTION_KEY", ""}},
       "encryption key from BRIVEL_ENCRYPTION_KEY must contain 32 bytes"},
      {"variable 31 bytes",
       {{"BRIVEL_ENCRYPTION_KEY", platform::Base64Encode(platform::Bytes(31, 1))}},
       "encryption key from BRIVEL_ENCRYPTION_KEY must contain 32 bytes"},
      {"variable 33 bytes",
       {{"BRIVEL_ENCRYPTION_KEY", platform::Base64Encode(platform::Bytes(33, 1))}},
       "encryption key from BRIVEL_ENCRYPTION_KEY must contain 32 bytes"},
      {"variable not Base64",
       {{"BRIVEL_ENCRYPTION_KEY", "not base64!"}},
       "decode encryption key from BRIVEL_ENCRYPTION_KEY: illegal base64 data at input byte "},
      {"file",
       {{"BRIVEL_ENCRYPTION_KEY_FILE", key_file.string()}},
       "",
       KeyBytes(7),
       key_file.string()},
      {"file missing",
       {{"BRIVEL_ENCRYPTION_KEY_FILE", (dir.path() / "none").string()}},
       "read encryption key file: open " + (dir.path() / "none").string() +
           ": no such file or directory"},
      {"file too short",
       {{"BRIVEL_ENCRYPTION_KEY_FILE", short_file.string()}},
       "encryption key from BRIVEL_ENCRYPTION_KEY_FILE must contain 32 bytes"},
      {"endless file",
       {{"BRIVEL_ENCRYPTION_KEY_FILE", "/dev/zero"}},
       "read encryption key file: /dev/zero: file is too large to hold an encryption key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing true says that encrypted credentials already exist, which must not stop a configured
    // source from loading.
    auto key = LoadMasterKey(db_path, true, Env(c.env));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(key);
      EXPECT_TRUE(key.error().Message().starts_with(c.want_error)) << key.error().Message();
      continue;
    }
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(Bytes(*key), c.want_key);
    // Holds for the key file case too: local_file marks the default file beside the database, not
    // just any file.
    EXPECT_FALSE(key->local_file);
    EXPECT_EQ(key->path, c.want_path);
  }
  // A configured source never falls back to, or creates, the default file.
  EXPECT_FALSE(fs::exists(dir.path() / "credential.key"));
}

TEST(LoadMasterKeyTest, CreatesThePrivateDefaultFileOnceAndReadsItLater) {
  // With this mask, ordinary creation would give directories 0755 and files 0644, so the
  // owner-only modes checked below must come from the loader itself. The mask belongs to the whole
  // process, so it is restored before the first ASSERT can leave the test.
  const mode_t old_mask = ::umask(022);
  TempDir dir;
  // Two missing levels, so that the parent directory's mode is checked as well as the last one's.
  const fs::path db_dir = dir.path() / "state" / "data";
  const std::string db_path = (db_dir / "brivel.db").string();
  const fs::path key_path = db_dir / "credential.key";

  // No lookup at all counts as no variable set.
  auto first = LoadMasterKey(db_path, false, nullptr);
  ::umask(old_mask);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->local_file);
  EXPECT_EQ(first->path, key_path.string());
  EXPECT_EQ(Mode(db_dir), fs::perms::owner_all);
  EXPECT_EQ(Mode(dir.path() / "state"), fs::perms::owner_all);
  EXPECT_EQ(Mode(key_path), fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = ReadFile(key_path);
  // 32 bytes make 11 groups of 4 Base64 characters, 44 in all, and the closing newline makes 45.
  ASSERT_EQ(text.size(), 45u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(*platform::Base64Decode(text.substr(0, 44)), Bytes(*first));
  // Only the key file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(db_dir), fs::directory_iterator()), 1);

  // Later starts read it, whether or not credentials exist.
  for (bool has_stored : {false, true}) {
    auto again = LoadMasterKey(db_path, has_stored, Env({}));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(Bytes(*again), Bytes(*first));
    EXPECT_TRUE(again->local_file);
  }
  // Compares the text, not just the key, so a later start that rewrote the file in another form
  // would be noticed.
  EXPECT_EQ(ReadFile(key_path), text);
}

TEST(LoadMasterKeyTest, DefaultFileFailures) {
  TempDir dir;
  const std::string db_path = dir.File("brivel.db");
  const fs::path key_path = dir.path() / "credential.key";

  // Missing while credentials exist: a new key could never decrypt them.
  auto missing = LoadMasterKey(db_path, true, Env({}));
  // Failing here keeps the problem visible; a fresh key would load without complaint and leave the
  // stored secrets unreadable.
  EXPECT_EQ(Message(missing),
            "generated encryption key is missing while encrypted credentials exist");
  EXPECT_FALSE(fs::exists(key_path));

  // An unusable key file is an error even with no credentials stored; it is not replaced by a new
  // key.
  WriteFile(key_path, "garbage");
  EXPECT_TRUE(Message(LoadMasterKey(db_path, false, Env({})))
                  .starts_with("decode encryption key from " + key_path.string() + ": "));
  fs::remove(key_path);

  // The path now exists but cannot be read as a file. The earlier remove is needed, since a
  // directory cannot be created over a regular file.
  fs::create_directory(key_path);
  EXPECT_EQ(Message(LoadMasterKey(db_path, false, Env({}))),
            "read generated encryption key: read " + key_path.string() + ": is a directory");
  fs::remove(key_path);

  // Only "does not exist" leads to creating a key.
  WriteFile(dir.path() / "blocker", "");
  // A regular file used as a directory makes the open fail with "not a directory", which is a
  // different error from a missing file.
  const fs::path blocked = dir.path() / "blocker" / "credential.key";
  EXPECT_EQ(Message(LoadMasterKey((dir.path() / "blocker" / "brivel.db").string(), false, Env({}))),
            "read generated encryption key: open " + blocked.string() + ": not a directory");
}

TEST(LoadMasterKeyTest, ConcurrentFirstStartsAgreeOnOneKey) {
  constexpr int kRounds = 10;
  constexpr int kThreads = 6;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    const std::string db_path = dir.File("brivel.db");
    // Both vectors get their full size before the threads start. Each thread writes only its own
    // slot, so no lock is needed and nothing reallocates.
    std::vector<std::optional<platform::Bytes>> keys(kThreads);
    std::vector<std::string> errors(kThreads);
    {
      // Holds every thread until all six have arrived, so that their first loads overlap as much
      // as possible. It is declared before the threads, so it is destroyed only after they have
      // been joined.
      std::latch start(kThreads);
      // Leaving this block joins the threads, which makes keys and errors complete before the loop
      // below reads them.
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          auto key = LoadMasterKey(db_path, false, Env({}));
          if (key) {
            keys[i] = Bytes(*key);
          } else {
            errors[i] = key.error().Message();
          }
        });
      }
    }
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(keys[i]) << errors[i];
      EXPECT_EQ(*keys[i], *keys[0]);
    }
    // Agreement among the threads is not enough: the shared key must also be the one on disk, or
    // the next start would load a different one.
    EXPECT_EQ(*platform::Base64Decode(ReadFile(dir.path() / "credential.key").substr(0, 44)),
              *keys[0]);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(MasterKeyTest, CheckReadableFollowsTheKeyFile) {
  TempDir dir;
  // This key has no file behind it, so there is nothing that could change and the check succeeds.
  auto from_env =
      LoadMasterKey(dir.File("brivel.db"), false, Env({{"BRIVEL_ENCRYPTION_KEY", KeyText()}}));
  ASSERT_TRUE(from_env);
  EXPECT_TRUE(from_env->CheckReadable());

  auto key = LoadMasterKey(dir.File("brivel.db"), false, Env({}));
  ASSERT_TRUE(key);
  const fs::path path = key->path;
  const std::string original = ReadFile(path);
  EXPECT_TRUE(key->CheckReadable());

  // A well-formed but different key, so it is the comparison with the loaded key that fails, not
  // the decoding.
  WriteFile(path, KeyText(9));
  EXPECT_EQ(Message(key->CheckReadable()), "credential key file changed after startup");
  // Passes because the decoded key is compared, not the file's text.
  WriteFile(path, "  " + original);  // the same key again, white space aside
  EXPECT_TRUE(key->CheckReadable()) << Message(key->CheckReadable());
  WriteFile(path, "x");
  EXPECT_TRUE(Message(key->CheckReadable()).starts_with("decode encryption key from "));
  fs::remove(path);
  EXPECT_EQ(Message(key->CheckReadable()),
            "read credential key: open " + path.string() + ": no such file or directory");
}

// Moving plain bytes merely copies them, so the key would stay in the old object unless the move
// clears it. The loop reads the moved-from object on purpose to prove that it does.
TEST(MasterKeyTest, MovingWipesTheSource) {
  MasterKey a;
  a.bytes.fill(0xAB);
  a.path = "p";
  MasterKey b = std::move(a);
  EXPECT_EQ(b.bytes[0], 0xAB);
  EXPECT_EQ(b.path, "p");
  for (auto byte : a.bytes) EXPECT_EQ(byte, 0);  // NOLINT(bugprone-use-after-move)
}

// ---------------------------------------------------------------------------
// Store

class StoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so tests may use db_ and store_
  // without checking them. The migration must come before any query on the credentials table.
  void SetUp() override {
    auto db = database::Open(kCtx, dir_.File("brivel.db"));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    ASSERT_TRUE(database::Migrate(kCtx, db_.get()));
    store_ = MakeStore(KeyBytes());
  }

  // Stores made here share the fixture's database and clock and differ only in their key, which
  // lets a test read one store's rows with another key. On failure it records the error and
  // returns null.
  std::shared_ptr<Store> MakeStore(const platform::Bytes& key) {
    auto store = NewStore(db_, key, &clock_);
    EXPECT_TRUE(store) << store.error().Message();
    return store ? *store : nullptr;
  }

  // Reads the encrypted column directly, bypassing the store and its decryption.
  platform::Bytes Blob(std::string_view id) {
    auto row = db_->QueryOne(kCtx, "SELECT encrypted_secret FROM credentials WHERE id = ?", {id});
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Blob(0) : platform::Bytes{};
  }
  // Replaces the encrypted bytes behind the store's back. The row must already exist, since an
  // UPDATE that matches nothing changes nothing.
  void SetBlob(std::string_view id, const platform::Bytes& blob) {
    ASSERT_TRUE(db_->Exec(kCtx, "UPDATE credentials SET encrypted_secret = ? WHERE id = ?",
                          {database::Arg(blob), id}));
  }
  // Returns "" after recording a failure. Save refuses empty secrets, so "" cannot be mistaken for
  // a stored one.
  std::string LoadText(std::string_view id) {
    auto got = store_->Load(kCtx, id);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? std::string(got->begin(), got->end()) : "";
  }

  // Member order matters: members are destroyed in reverse, so store_ goes before the clock it was
  // given by address, and the database handle goes before the directory holding its file.
  TempDir dir_;
  platform::FakeClock clock_{*platform::ParseTime("2026-01-02T03:04:05.5Z")};
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, ConstructorRefusesMissingParts) {
  // Each call spoils one argument and keeps the others valid, so the message can be tied to that
  // argument.
  EXPECT_EQ(Message(NewStore(nullptr, KeyBytes(), &clock_)), "credential database is missing");
  EXPECT_EQ(Message(NewStore(db_, platform::Bytes(31), &clock_)),
            "credential key must contain 32 bytes");
  EXPECT_EQ(Message(NewStore(db_, KeyBytes(), nullptr)), "credential clock is missing");
  EXPECT_EQ(Message(HasStoredCredentials(kCtx, nullptr)), "credential database is missing");
}

TEST_F(StoreTest, EnvelopeIsNonceCiphertextTagBoundToTheId) {
  ASSERT_TRUE(store_->Save(kCtx, *db_, "a1", "top secret"));
  const platform::Bytes blob = Blob("a1");
  // "top secret" has 10 bytes; a 12-byte nonce and a 16-byte tag add 28, giving 38.
  ASSERT_EQ(blob.size(), 10u + 28u);
  // Opens as nonce || ciphertext || tag with the key and the ID as associated data.
  auto opened = platform::AesGcmOpen(KeyBytes(), blob, "a1");
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "top secret");
  // The ID is associated data: it is not stored in the blob, yet opening with another ID fails.
  EXPECT_FALSE(platform::AesGcmOpen(KeyBytes(), blob, "a2"));
  EXPECT_EQ(LoadText("a1"), "top secret");

  // Every part is authenticated; a blob in another row does not open.
  const std::string auth_failed = "decrypt credential: cipher: message authentication failed";
  // In the 38-byte blob these offsets are the first and last nonce bytes (0 and 11), the first
  // ciphertext byte (12) and the last tag byte (37).
  for (std::size_t at : {std::size_t{0}, std::size_t{11}, std::size_t{12}, blob.size() - 1}) {
    SCOPED_TRACE(at);
    // Starts from the intact blob each time, so exactly one bit is wrong in each round.
    platform::Bytes tampered = blob;
    tampered[at] ^= 0x01;
    SetBlob("a1", tampered);
    EXPECT_EQ(Message(store_->Load(kCtx, "a1")), auth_failed);
  }
  // Eleven bytes cannot even hold the nonce, which has its own error. The 20 bytes tried next hold
  // a nonce plus 8 bytes, less than a full tag, and are reported as an authentication failure.
  SetBlob("a1", platform::Bytes(blob.begin(), blob.begin() + 11));
  EXPECT_EQ(Message(store_->Load(kCtx, "a1")), "credential ciphertext is too short");
  SetBlob("a1", platform::Bytes(blob.begin(), blob.begin() + 20));
  EXPECT_EQ(Message(store_->Load(kCtx, "a1")), auth_failed);

  ASSERT_TRUE(store_->Save(kCtx, *db_, "a2", "other"));
  // The blob is intact and the key is right, but it was sealed for "a1", so moving it to another
  // row is detected.
  SetBlob("a2", blob);
  EXPECT_EQ(Message(store_->Load(kCtx, "a2")), auth_failed);
}

TEST_F(StoreTest, SaveChecksIdAndSize) {
  struct Case {
    std::string name;
    std::string id;
    std::size_t size;
    std::string want;  // empty: saved
  };
  // The sizes sit on both sides of each limit: 0 and 1, then 65536 and 65537. The two accepted
  // cases share the ID "x", so the second also overwrites the first, while "y" is only ever
  // refused and must stay absent.
  const std::vector<Case> cases = {
      {"empty ID", "", 5, "validation error: credential ID must not be empty"},
      {"empty secret", "x", 0, "validation error: credential secret must contain 1 to 65536 bytes"},
      {"one byte", "x", 1, ""},
      {"largest", "x", 65536, ""},
      {"too large", "y", 65537,
       "validation error: credential secret must contain 1 to 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string secret(c.size, 's');
    Status st = store_->Save(kCtx, *db_, c.id, secret);
    if (!c.want.empty()) {
      EXPECT_EQ(Message(st), c.want);
      EXPECT_TRUE(apperror::IsKind(st.error(), apperror::kValidation));
      continue;
    }
    ASSERT_TRUE(st) << Message(st);
    EXPECT_EQ(Blob(c.id).size(), c.size + 28);
    EXPECT_EQ(LoadText(c.id), secret);
  }
  // A refused save writes nothing.
  EXPECT_TRUE(apperror::IsKind(store_->Load(kCtx, "y").error(), apperror::kNotFound));
}

TEST_F(StoreTest, SavingAgainKeepsCreatedAtAndRenewsNonceAndUpdatedAt) {
  // Both saves use the same ID and secret, so a changed nonce can only come from the second save
  // drawing a new one.
  ASSERT_TRUE(store_->Save(kCtx, *db_, "id", "one"));
  const platform::Bytes first = Blob("id");
  clock_.Advance(90s);
  ASSERT_TRUE(store_->Save(kCtx, *db_, "id", "one"));
  const platform::Bytes second = Blob("id");
  // Compares just the first 12 bytes, the nonce; the rest of the blob would differ anyway once the
  // nonce does.
  EXPECT_NE(platform::Bytes(first.begin(), first.begin() + 12),
            platform::Bytes(second.begin(), second.begin() + 12));
  auto row = db_->QueryOne(kCtx, "SELECT created_at, updated_at FROM credentials WHERE id = 'id'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "2026-01-02T03:04:05.5Z");
  // 03:04:05.5 plus the 90 seconds advanced is 03:05:35.5, while created_at keeps the first save's
  // time.
  EXPECT_EQ(row->Text(1), "2026-01-02T03:05:35.5Z");
  EXPECT_EQ(LoadText("id"), "one");
}

TEST_F(StoreTest, LoadAndDeleteErrors) {
  auto missing = store_->Load(kCtx, "nope");
  EXPECT_EQ(Message(missing), "not_found error: credential not found");
  EXPECT_TRUE(apperror::IsKind(missing.error(), apperror::kNotFound));
  EXPECT_EQ(Message(store_->Load(kCtx, "")), "validation error: credential ID must not be empty");
  EXPECT_EQ(Message(store_->LoadTx(kCtx, nullptr, "x")), "credential transaction is missing");
  EXPECT_EQ(Message(store_->DeleteTx(kCtx, nullptr, "x")), "credential transaction is missing");

  // The ID check needs a real transaction, because a null one is refused with a different message.
  auto tx = db_->Begin(kCtx);
  ASSERT_TRUE(tx);
  EXPECT_EQ(Message(store_->DeleteTx(kCtx, &*tx, "")),
            "validation error: credential ID must not be empty");
  EXPECT_TRUE(store_->DeleteTx(kCtx, &*tx, "nope"));  // nothing to delete is fine
  ASSERT_TRUE(tx->Commit());

  // Only the derived context is cancelled; kCtx stays usable for the other tests. No row "x"
  // exists, yet Load must report the cancellation and not a missing credential.
  auto [cancelled, cancel] = platform::WithCancel(kCtx);
  cancel.Cancel();
  EXPECT_EQ(Message(store_->Load(cancelled, "x")), "load credential: context canceled");
  EXPECT_EQ(Message(store_->Save(cancelled, *db_, "x", "s")), "save credential: context canceled");
  EXPECT_EQ(Message(HasStoredCredentials(cancelled, db_.get())),
            "check stored credentials: context canceled");
  EXPECT_EQ(Message(store_->ValidateStoredCredentials(cancelled)),
            "load credential for key validation: context canceled");
}

TEST_F(StoreTest, TransactionsSeeTheirOwnWritesAndRollBack) {
  ASSERT_TRUE(store_->Save(kCtx, *db_, "kept", "old"));
  {
    auto tx = db_->Begin(kCtx);
    ASSERT_TRUE(tx);
    // Save accepts a transaction where other tests pass the database, so the write becomes part of
    // tx and shares its fate.
    ASSERT_TRUE(store_->Save(kCtx, *tx, "new", "fresh"));
    ASSERT_TRUE(store_->Save(kCtx, *tx, "kept", "changed"));
    auto seen = store_->LoadTx(kCtx, &*tx, "new");
    ASSERT_TRUE(seen) << seen.error().Message();
    EXPECT_EQ(std::string(seen->begin(), seen->end()), "fresh");
    // The row was changed and then deleted in the same transaction, so the rollback must undo both
    // steps to bring back "old".
    ASSERT_TRUE(store_->DeleteTx(kCtx, &*tx, "kept"));
    EXPECT_TRUE(apperror::IsKind(store_->LoadTx(kCtx, &*tx, "kept").error(), apperror::kNotFound));
    ASSERT_TRUE(tx->Rollback());
  }
  EXPECT_TRUE(apperror::IsKind(store_->Load(kCtx, "new").error(), apperror::kNotFound));
  EXPECT_EQ(LoadText("kept"), "old");

  // The same kinds of write again, this time committed, to show that the rollback above was what
  // discarded them.
  auto tx = db_->Begin(kCtx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(store_->Save(kCtx, *tx, "new", "fresh"));
  ASSERT_TRUE(store_->DeleteTx(kCtx, &*tx, "kept"));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(LoadText("new"), "fresh");
  EXPECT_TRUE(apperror::IsKind(store_->Load(kCtx, "kept").error(), apperror::kNotFound));
}

TEST_F(StoreTest, ValidateStoredCredentialsNeedsTheKeyOfTheFirstRow) {
  auto other = MakeStore(KeyBytes(100));
  // Compares the value itself: a Result tests true whenever the call succeeded, even if it holds
  // false.
  EXPECT_EQ(HasStoredCredentials(kCtx, db_.get()), false);
  EXPECT_TRUE(other->ValidateStoredCredentials(kCtx));  // nothing stored yet

  ASSERT_TRUE(store_->Save(kCtx, *db_, "b", "secret"));
  EXPECT_EQ(HasStoredCredentials(kCtx, db_.get()), true);
  EXPECT_TRUE(store_->ValidateStoredCredentials(kCtx));
  // Validation gives one message about the key as a whole, while Load on the same row reports the
  // cipher's own failure.
  EXPECT_EQ(Message(other->ValidateStoredCredentials(kCtx)),
            "credential master key cannot decrypt stored credentials");
  EXPECT_EQ(Message(other->Load(kCtx, "b")),
            "decrypt credential: cipher: message authentication failed");

  // Only the first row by ID is checked.
  ASSERT_TRUE(other->Save(kCtx, *db_, "a", "secret"));
  EXPECT_TRUE(other->ValidateStoredCredentials(kCtx));
  EXPECT_FALSE(store_->ValidateStoredCredentials(kCtx));
}

}  // namespace
}  // namespace brivel::credential
