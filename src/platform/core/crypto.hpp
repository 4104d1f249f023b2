// Thin wrappers over OpenSSL 3 (EVP) for the primitives the system uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"

namespace brivel::platform {

using Bytes = std::vector<std::uint8_t>;

// Cryptographically random bytes (RAND_bytes).
Result<Bytes> RandomBytes(std::size_t n);

std::string HexEncode(std::span<const std::uint8_t> data);
inline std::string HexEncode(std::string_view data) {
  return HexEncode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Raw digests (32 bytes for SHA-256, 20 for HMAC-SHA1). A failure inside the
// crypto library aborts the process: no caller could recover from it.
Bytes Sha256(std::string_view data);
Bytes HmacSha1(std::string_view key, std::string_view data);
Bytes HmacSha256(std::string_view key, std::string_view data);

// Standard Base64 with padding.
std::string Base64Encode(std::span<const std::uint8_t> data);
inline std::string Base64Encode(std::string_view data) {
  return Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}
// Strict: padding required, no white space, no other alphabet. Unused bits of
// the last group are not checked. An error gives the input offset at which
// decoding failed.
Result<Bytes> Base64Decode(std::string_view text);

// AES-256-GCM with a 12-byte random nonce. Seal returns nonce || ciphertext || 16-byte tag.
// Both refuse a key that is not 32 bytes.
Result<Bytes> AesGcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                         std::string_view associated_data);
// Opens what Seal produced; any tampering (or a wrong key or associated data)
// fails with the same authentication error, whatever the cause.
Result<Bytes> AesGcmOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed,
                         std::string_view associated_data);

// Compares in time independent of where the inputs differ (lengths may leak).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Overwrites memory with zeros in a way the compiler keeps (OPENSSL_cleanse).
void SecureZero(void* data, std::size_t size);
// Overwrites the whole buffer of `s`, not just its text: bytes beyond the
// size (left by a longer earlier value, or kept in the inline buffer of a
// string that was moved from) go too. The size is kept; the text is zeros.
inline void SecureZero(std::string& s) {
  const std::size_t size = s.size();
  s.resize(s.capacity());
  SecureZero(s.data(), s.size());
  s.resize(size);
}
inline void SecureZero(Bytes& b) { SecureZero(b.data(), b.size()); }

// Zeroes a buffer when the scope that needed it ends.
template <typename Buffer>
class ZeroOnExit {
 public:
  explicit ZeroOnExit(Buffer& buffer) : buffer_(buffer) {}
  ZeroOnExit(const ZeroOnExit&) = delete;
  ZeroOnExit& operator=(const ZeroOnExit&) = delete;
  ~ZeroOnExit() { SecureZero(buffer_); }

 private:
  Buffer& buffer_;
};

}  // namespace brivel::platform
