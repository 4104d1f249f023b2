#include "support/test_certificate_authority.hpp"

#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace brivel::testsupport {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate authority: ") + what);
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "generate key");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "make extension");
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  Check(added == 1, "add extension");
}

// A certificate for `key` named `common_name`, signed by `issuer_key`
// (itself when `issuer` is null).
Cert NewCertificate(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
                    EVP_PKEY* issuer_key, bool authority) {
  Cert cert(X509_new());
  Check(cert != nullptr, "new certificate");
  Check(X509_set_version(cert.get(), 2) == 1, "set version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "set serial");
  Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "set not before");
  Check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) != nullptr,
        "set not after");
  Check(X509_set_pubkey(cert.get(), key) == 1, "set public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                   0) == 1,
        "set subject");
  X509* signer = issuer != nullptr ? issuer : cert.get();
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "set issuer");
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (authority) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  Check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign certificate");
  return cert;
}

template <typename Write>
std::string Pem(Write write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  Check(bio != nullptr && write(bio.get()) == 1, "write PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority() {
  const Key ca_key = NewKey();
  const Cert ca = NewCertificate(ca_key.get(), "Brivel Test CA", 1, nullptr, ca_key.get(), true);
  const Key server_key = NewKey();
  const Cert server =
      NewCertificate(server_key.get(), "localhost", 2, ca.get(), ca_key.get(), false);

  server_cert_pem_ = Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); });
  server_key_pem_ = Pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  ca_file_ = dir_.File("ca.pem");
  std::ofstream out(ca_file_, std::ios::binary);
  out << Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()); });
  out.close();
  Check(out.good(), "write CA file");
}

const TestCertificateAuthority& TestCertificateAuthority::Shared() {
  static const TestCertificateAuthority authority;
  return authority;
}

}  // namespace brivel::testsupport
