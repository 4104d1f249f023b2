/*
 * Computes digests, MACs, random bytes and AES-256-GCM through OpenSSL, and does hex and Base64 in
 * plain code. Digest and MAC failures abort the process, while the other fallible operations
 * return an error in their Result. AesGcmSeal writes nonce, ciphertext and tag into one buffer,
 * and AesGcmOpen splits it again with the same size constants. Base64Decode and AesGcmOpen zero
 * their partial output before they report bad input.
 */
#include "platform/core/crypto.hpp"

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace brivel::platform {
namespace {

constexpr std::size_t kAesKeySize = 32;
// The nonce and tag sizes fix the sealed layout, so changing either makes data sealed earlier
// unreadable.
constexpr std::size_t kGcmNonceSize = 12;
constexpr std::size_t kGcmTagSize = 16;

// The order must agree with Base64Value, which maps each character back to its index here.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A digest or MAC that cannot be computed means the crypto library itself is
// broken (or out of memory); no caller could recover, and returning an empty
// value would turn into a wrong signature or a silent mismatch.
[[noreturn]] void CryptoFailure(const char* what) {
  std::fprintf(stderr, "brivel: fatal: %s failed in the crypto library\n", what);
  std::abort();
}

const unsigned char* BytesOf(std::string_view s) {
  // OpenSSL wants a non-null pointer even for empty inputs.
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

Bytes Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  // HMAC takes the key length as an int, so a longer key is refused before the cast could change
  // its length.
  if (key.size() > static_cast<std::size_t>(INT_MAX)) CryptoFailure("HMAC");
  // Sized for the largest digest, then cut to the length HMAC reports: 20 bytes for SHA-1, 32 for
  // SHA-256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (HMAC(md, BytesOf(key), static_cast<int>(key.size()), BytesOf(data), data.size(), out.data(),
           &len) == nullptr) {
    CryptoFailure("HMAC");
  }
  out.resize(len);
  return out;
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

Error AuthenticationFailed() { return Error("cipher: message authentication failed"); }

// EVP receives the key as a bare pointer and reads 32 bytes from it, so a shorter key must be
// stopped here.
Status CheckKey(std::span<const std::uint8_t> key) {
  if (key.size() != kAesKeySize) {
    return Fail(
        fmt::format("cipher: AES-256-GCM key must be {} bytes, got {}", kAesKeySize, key.size()));
  }
  return Ok();
}

// EVP takes int lengths; refuse anything that would not fit.
bool FitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX) - 64; }

// Returns the 6-bit value, such as 27 for 'b', or -1 outside the alphabet. '=' also gives -1,
// which is how misplaced padding is caught.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error IllegalBase64(std::size_t offset) {
  return Error(fmt::format("illegal base64 data at input byte {}", offset));
}

}  // namespace

Result<Bytes> RandomBytes(std::size_t n) {
  Bytes out(n);
  if (n == 0) return out;
  // RAND_bytes takes an int count and returns 1 only on success; a larger request fails before the
  // cast.
  if (n > static_cast<std::size_t>(INT_MAX) || RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    return Fail("read cryptographic random source: RAND_bytes failed");
  }
  return out;
}

std::string HexEncode(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    // High half first: 0x3a becomes "3a".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

Bytes Sha256(std::string_view data) {
  Bytes out(32);
  unsigned int len = 0;
  // The buffer is exactly one SHA-256 digest long, and the reported length must match it.
  if (EVP_Digest(BytesOf(data), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    CryptoFailure("SHA-256");
  }
  return out;
}

Bytes HmacSha1(std::string_view key, std::string_view data) { return Hmac(EVP_sha1(), key, data); }

Bytes HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha256(), key, data);
}

std::string Base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Rounds up to whole groups: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 3 because size() - 3 would wrap around for inputs shorter than 3 bytes.
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            std::uint32_t{data[i + 2]};
    out.push_back(kBase64Alphabet[(v >> 18) & 0x3f]);
    out.push_back(kBase64Alphabet[(v >> 12) & 0x3f]);
    out.push_back(kBase64Alphabet[(v >> 6) & 0x3f]);
    out.push_back(kBase64Alphabet[v & 0x3f]);
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes are left, placed at the top of the 24 bits. The single byte 0x4d gives
    // indexes 19 and 16, so the output is "TQ==".
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 0x3f]);
    out.push_back(kBase64Alphabet[(v >> 12) & 0x3f]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  Bytes out;
  // Enough for the whole result, so the vector never reallocates and leaves a copy of decoded
  // bytes that SecureZero could not reach.
  out.reserve(text.size() / 4 * 3);
  const std::size_t full = text.size() - text.size() % 4;
  for (std::size_t i = 0; i < full; i += 4) {
    // Stays false for every group when the length is not a multiple of 4, so '=' in such input is
    // reported as illegal.
    const bool last = i + 4 == text.size();
    // Padding may only close the final group, as "xx==" or "xxx=".
    int pad = 0;
    // Only the last two places are looked at. In "x=x=" the pad is 1, and the '=' at offset 1 then
    // fails in Base64Value.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      if (j >= 4 - static_cast<std::size_t>(pad)) {
        // Padding counts as zero bits, which keeps the real digits in place: "TQ==" gives v =
        // 0x4d0000, and only its top byte is stored.
        v <<= 6;
        continue;
      }
      const int d = Base64Value(static_cast<unsigned char>(text[i + j]));
      if (d < 0) {
        SecureZero(out);
        return Fail(IllegalBase64(i + j));
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  if (full != text.size()) {
    // An incomplete group: report its first character that is out of place
    // (a character outside the alphabet), else the end of the input.
    std::size_t at = text.size();
    for (std::size_t k = full; k < text.size(); ++k) {
      if (Base64Value(static_cast<unsigned char>(text[k])) < 0) {
        at = k;
        break;
      }
    }
    SecureZero(out);
    return Fail(IllegalBase64(at));
  }
  return out;
}

Result<Bytes> AesGcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                         std::string_view associated_data) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  if (!FitsInt(plaintext.size()) || !FitsInt(associated_data.size())) {
    return Fail("cipher: message too large");
  }
  // A fresh nonce for each call matters: using one twice under the same key breaks GCM's secrecy
  // and its authentication.
  auto nonce = RandomBytes(kGcmNonceSize);
  if (!nonce) return Fail(nonce.error().Wrap("cipher: make nonce"));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("cipher: allocate AES-GCM context");
  // A 5-byte plaintext gives 12 + 5 + 16 = 33 bytes.
  Bytes out(kGcmNonceSize + plaintext.size() + kGcmTagSize);
  std::copy(nonce->begin(), nonce->end(), out.begin());
  std::uint8_t* ct = out.data() + kGcmNonceSize;
  int len = 0;
  int total = 0;
  bool ok =
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce->data()) == 1;
  // A null output pointer marks this as associated data: it is covered by the tag but not stored,
  // so the opener must supply it again. It has to go in before the plaintext.
  if (ok && !associated_data.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, BytesOf(associated_data),
                           static_cast<int>(associated_data.size())) == 1;
  }
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), ct, &len, plaintext.data(),
                           static_cast<int>(plaintext.size())) == 1;
    total = len;
  }
  if (ok) {
    // GCM adds no bytes here, but the tag can be read only after this call.
    ok = EVP_EncryptFinal_ex(ctx.get(), ct + total, &len) == 1;
    total += len;
  }
  if (ok) {
    // The tag goes right after the ciphertext, so the byte count must match the plaintext first.
    ok = static_cast<std::size_t>(total) == plaintext.size() &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                             ct + plaintext.size()) == 1;
  }
  if (!ok) return Fail("cipher: AES-GCM encryption failed");
  return out;
}

Result<Bytes> AesGcmOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed,
                         std::string_view associated_data) {
  if (auto st = CheckKey(key); !st) return Fail(st.error());
  // Anything under 28 bytes cannot hold a nonce and a tag, and would make the unsigned subtraction
  // below wrap. Exactly 28 bytes is a sealed empty plaintext.
  if (sealed.size() < kGcmNonceSize + kGcmTagSize) return Fail(AuthenticationFailed());
  if (!FitsInt(sealed.size()) || !FitsInt(associated_data.size())) {
    return Fail("cipher: message too large");
  }
  const std::span<const std::uint8_t> nonce = sealed.first(kGcmNonceSize);
  // Of 33 sealed bytes, 0 to 11 are the nonce, 12 to 16 the ciphertext and 17 to 32 the tag.
  const std::span<const std::uint8_t> ct =
      sealed.subspan(kGcmNonceSize, sealed.size() - kGcmNonceSize - kGcmTagSize);
  // The tag is handed to EVP through a non-const pointer; copy it.
  std::array<std::uint8_t, kGcmTagSize> tag{};
  std::copy(sealed.end() - kGcmTagSize, sealed.end(), tag.begin());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("cipher: allocate AES-GCM context");
  Bytes out(ct.size());
  int len = 0;
  int total = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1;
  if (ok && !associated_data.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, BytesOf(associated_data),
                           static_cast<int>(associated_data.size())) == 1;
  }
  if (ok && !ct.empty()) {
    // The plaintext written here is still unverified until the final step accepts the tag.
    ok =
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, ct.data(), static_cast<int>(ct.size())) == 1;
    total = len;
  }
  if (ok) {
    // The expected tag must be set before the final step, which compares against it.
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                             tag.data()) == 1;
  }
  if (ok) {
    // Final checks the tag; on failure the plaintext must not be released.
    std::uint8_t* tail = out.empty() ? tag.data() : out.data() + total;
    // GCM writes nothing to `tail`. The tag buffer merely gives a non-null pointer when `out` is
    // empty.
    ok = EVP_DecryptFinal_ex(ctx.get(), tail, &len) == 1;
    total += len;
  }
  if (!ok || static_cast<std::size_t>(total) != ct.size()) {
    SecureZero(out);
    return Fail(AuthenticationFailed());
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty views may hold null pointers, so they are settled before the library call.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The overloads for strings and Bytes end up here; an empty vector may pass null, which is
// ignored.
void SecureZero(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  OPENSSL_cleanse(data, size);
}

}  // namespace brivel::platform
