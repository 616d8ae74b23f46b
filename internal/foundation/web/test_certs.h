// Throw-away X.509 certificates for tests and test fixtures: a self-signed
// CA and server certificates it signs, P-256 keys, valid from an hour ago for
// a day. Never for anything but loopback tests.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <string>

#include "internal/foundation/base/error.h"

namespace tolv::web::testing {

struct ThrowAwayCert {
  std::string cert_pem;
  std::string key_pem;
  // Kept for signing further certificates.
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

namespace detail {

inline std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

inline bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3{};
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A CA when issuer is null (also a server certificate for san when san is
// given), else a server certificate for the names in san
// ("DNS:localhost,IP:127.0.0.1") signed by issuer.
inline base::Result<ThrowAwayCert> MakeCert(const std::string& common_name,
                                            const ThrowAwayCert* issuer, const std::string& san) {
  ThrowAwayCert out;
  out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  out.cert.reset(X509_new(), X509_free);
  if (!out.key || !out.cert) return base::Fail(std::string("test certificate: out of memory"));
  X509* cert = out.cert.get();
  static std::atomic<long> serial{1};
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial.fetch_add(1));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, out.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509* issuer_cert = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  bool ok = true;
  if (!issuer && san.empty()) {
    ok = AddExtension(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else if (!issuer) {
    // A CA that is also the server certificate of its own names.
    ok = AddExtension(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert, issuer_cert, NID_key_usage,
                      "critical,digitalSignature,keyCertSign,cRLSign") &&
         AddExtension(cert, issuer_cert, NID_ext_key_usage, "serverAuth") &&
         AddExtension(cert, issuer_cert, NID_subject_alt_name, san);
  } else {
    ok = AddExtension(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(cert, issuer_cert, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(cert, issuer_cert, NID_ext_key_usage, "serverAuth") &&
         AddExtension(cert, issuer_cert, NID_subject_alt_name, san);
  }
  ok = ok && AddExtension(cert, issuer_cert, NID_subject_key_identifier, "hash");
  if (issuer) ok = ok && AddExtension(cert, issuer_cert, NID_authority_key_identifier, "keyid");
  if (!ok) return base::Fail(std::string("test certificate: bad extension"));
  EVP_PKEY* signer = issuer ? issuer->key.get() : out.key.get();
  if (X509_sign(cert, signer, EVP_sha256()) <= 0) {
    return base::Fail(std::string("test certificate: signing failed"));
  }
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  out.cert_pem = BioText(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, out.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = BioText(bio);
  return out;
}

}  // namespace detail

inline base::Result<ThrowAwayCert> MakeCA(const std::string& common_name) {
  return detail::MakeCert(common_name, nullptr, "");
}

// A self-signed certificate for san that is its own CA: a client that trusts
// exactly this one certificate (or pins it) accepts the server.
inline base::Result<ThrowAwayCert> MakeSelfSignedServerCert(const std::string& common_name,
                                                            const std::string& san) {
  return detail::MakeCert(common_name, nullptr, san);
}

// A server certificate for san ("DNS:localhost,IP:127.0.0.1"), signed by ca.
inline base::Result<ThrowAwayCert> MakeServerCert(const ThrowAwayCert& ca,
                                                  const std::string& common_name,
                                                  const std::string& san) {
  return detail::MakeCert(common_name, &ca, san);
}

}  // namespace tolv::web::testing
