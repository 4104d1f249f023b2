#include "platform/core/crypto.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/core/ids.hpp"

namespace brivel::platform {
namespace {

Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(IdsTest, NewIdIsThirtyTwoLowerHexDigitsAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewID();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(CryptoTest, DigestsMatchPublishedVectors) {
  const std::string jefe_data = "what do ya want for nothing?";
  struct Case {
    const char* name;
    Bytes got;
    const char* want;
  } cases[] = {
      {"sha256 abc", Sha256("abc"),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256 empty", Sha256(""),
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      // RFC 4231 test case 2.
      {"hmac-sha256 jefe", HmacSha256("Jefe", jefe_data),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // RFC 4231 test case 6: a key longer than the block size is hashed first.
      {"hmac-sha256 long key",
       HmacSha256(std::string(131, '\xaa'),
                  "Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"hmac-sha256 empty key", HmacSha256("", ""),
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      // RFC 2202 test case 2.
      {"hmac-sha1 jefe", HmacSha1("Jefe", jefe_data), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexEncode(c.got), c.want) << c.name;
}

TEST(CryptoTest, Base64RoundTripsRfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded << ": " << decoded.error().Message();
    EXPECT_EQ(AsText(*decoded), plain);
  }
  // Every byte value, including the two high alphabet characters.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  auto back = Base64Decode(Base64Encode(all));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
}

TEST(CryptoTest, Base64DecodeIsStrict) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zg", "illegal base64 data at input byte 2"},        // padding missing
      {"Zg=", "illegal base64 data at input byte 2"},       // bad length
      {"Zm9vY", "illegal base64 data at input byte 5"},     // bad length
      {"Z===", "illegal base64 data at input byte 1"},      // too much padding
      {"Zm=v", "illegal base64 data at input byte 2"},      // padding inside a group
      {"Zg==Zg==", "illegal base64 data at input byte 2"},  // padding before the end
      {"====", "illegal base64 data at input byte 0"},
      {"Zm9v\n", "illegal base64 data at input byte 4"},  // white space
      {" Zm9vYmE", "illegal base64 data at input byte 0"},
      {"Zm9v Yg=", "illegal base64 data at input byte 4"},
      {"Zm-v", "illegal base64 data at input byte 2"},  // URL-safe alphabet
      {"Zm_v", "illegal base64 data at input byte 2"},
      {"Zm9\xc3\xa9", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.error) << c.text;
  }
}

TEST(CryptoTest, RandomBytesAndConstantTimeEqual) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(RandomBytes(0)->empty());

  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokeN"));
  EXPECT_FALSE(ConstantTimeEqual("token", "token2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));

  std::string secret = "hunter2";
  SecureZero(secret);
  EXPECT_EQ(secret, std::string(7, '\0'));
}

class AesGcmTest : public ::testing::Test {
 protected:
  Bytes key_ = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Bytes plain_ = Bytes{'s', 'e', 'c', 'r', 'e', 't', ' ', 'v', 'a', 'l', 'u', 'e'};
};

TEST_F(AesGcmTest, SealOpenRoundTripWithFreshNonces) {
  auto sealed = AesGcmSeal(key_, plain_, "credential:abc");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  EXPECT_EQ(sealed->size(), 12 + plain_.size() + 16);
  auto again = AesGcmSeal(key_, plain_, "credential:abc");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(Bytes(sealed->begin(), sealed->begin() + 12),
            Bytes(again->begin(), again->begin() + 12));

  auto opened = AesGcmOpen(key_, *sealed, "credential:abc");
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(*opened, plain_);

  auto empty = AesGcmSeal(key_, Bytes{}, "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 28u);
  auto empty_opened = AesGcmOpen(key_, *empty, "");
  ASSERT_TRUE(empty_opened.has_value());
  EXPECT_TRUE(empty_opened->empty());
}

// Test case 16 of the GCM paper by McGrew and Viega: AES-256, 96-bit IV, with AAD.
TEST_F(AesGcmTest, OpensPublishedVector) {
  const Bytes key = FromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes aad = FromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const Bytes sealed = FromHex(
      "cafebabefacedbaddecaf888"
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b");
  auto opened = AesGcmOpen(key, sealed, AsText(aad));
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(HexEncode(*opened),
            "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
            "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
}

TEST_F(AesGcmTest, OpenFailsOnTamperingWrongKeyOrAssociatedData) {
  auto sealed = AesGcmSeal(key_, plain_, "aad");
  ASSERT_TRUE(sealed.has_value());
  auto expect_auth_failure = [](const Result<Bytes>& got, const std::string& what) {
    ASSERT_FALSE(got.has_value()) << what;
    EXPECT_EQ(got.error().Message(), "cipher: message authentication failed") << what;
  };
  // Any flipped bit in nonce, ciphertext or tag.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    Bytes tampered = *sealed;
    tampered[i] ^= 0x01;
    expect_auth_failure(AesGcmOpen(key_, tampered, "aad"), "byte " + std::to_string(i));
  }
  Bytes other_key = key_;
  other_key[0] ^= 0x80;
  expect_auth_failure(AesGcmOpen(other_key, *sealed, "aad"), "wrong key");
  expect_auth_failure(AesGcmOpen(key_, *sealed, "aae"), "wrong aad");
  expect_auth_failure(AesGcmOpen(key_, *sealed, ""), "missing aad");
  expect_auth_failure(AesGcmOpen(key_, Bytes(sealed->begin(), sealed->end() - 1), "aad"),
                      "truncated");
  expect_auth_failure(AesGcmOpen(key_, Bytes(27), "aad"), "too short");
}

TEST_F(AesGcmTest, KeyMustBe32Bytes) {
  for (std::size_t size : {0u, 16u, 24u, 31u, 33u}) {
    const Bytes key(size, 7);
    auto sealed = AesGcmSeal(key, plain_, "");
    ASSERT_FALSE(sealed.has_value()) << size;
    EXPECT_EQ(sealed.error().Message(),
              "cipher: AES-256-GCM key must be 32 bytes, got " + std::to_string(size));
    EXPECT_FALSE(AesGcmOpen(key, Bytes(64), "").has_value()) << size;
  }
}

}  // namespace
}  // namespace brivel::platform
