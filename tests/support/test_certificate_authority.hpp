// A certificate authority made at test time, and one server certificate it
// signed for "localhost", 127.0.0.1 and ::1. Clients that should trust the
// loopback TLS servers get CaFile(); nothing is read from or written to the
// system's trust store.
#pragma once

#include <string>

#include "support/temp_dir.hpp"

namespace brivel::testsupport {

class TestCertificateAuthority {
 public:
  // Generates the keys (EC P-256) and certificates; throws std::runtime_error
  // when OpenSSL fails.
  TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The authority's certificate as a PEM file, for the HTTP client's CA option.
  [[nodiscard]] const std::string& CaFile() const { return ca_file_; }
  // The server's certificate and private key, PEM encoded.
  [[nodiscard]] const std::string& ServerCertificatePem() const { return server_cert_pem_; }
  [[nodiscard]] const std::string& ServerKeyPem() const { return server_key_pem_; }

  // One authority per test binary: key generation is cheap, but there is no
  // reason to repeat it.
  static const TestCertificateAuthority& Shared();

 private:
  TempDir dir_;
  std::string ca_file_;
  std::string server_cert_pem_;
  std::string server_key_pem_;
};

}  // namespace brivel::testsupport
