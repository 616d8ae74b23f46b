// Throw-away certificates and a small HTTPS server for TLS tests of the
// package and of code built on it.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/web/socket.h"
#include "internal/web/tls.h"

namespace tolv::web::testing {

struct KeyPair {
  KeyPair() = default;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  std::string cert_pem;
  std::string key_pem;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~KeyPair() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

inline std::string ToPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

inline std::string ToPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

inline void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3{};
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A throw-away certificate: a CA when issuer is null, else a server
// certificate for the names in san signed by issuer.
inline void MakeCert(KeyPair* out, const char* cn, const KeyPair* issuer, const char* san) {
  out->key = EVP_EC_gen("P-256");
  ASSERT_NE(out->key, nullptr);
  out->cert = X509_new();
  X509_set_version(out->cert, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(out->cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(out->cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out->cert), 24 * 3600);
  X509_set_pubkey(out->cert, out->key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(out->cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* issuer_cert = issuer ? issuer->cert : out->cert;
  X509_set_issuer_name(out->cert, X509_get_subject_name(issuer_cert));
  if (!issuer) {
    AddExt(out->cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(out->cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(out->cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(out->cert, issuer_cert, NID_ext_key_usage, "serverAuth");
    AddExt(out->cert, issuer_cert, NID_subject_alt_name, san);
  }
  AddExt(out->cert, issuer_cert, NID_subject_key_identifier, "hash");
  ASSERT_GT(X509_sign(out->cert, issuer ? issuer->key : out->key, EVP_sha256()), 0);
  out->cert_pem = ToPEM(out->cert);
  out->key_pem = ToPEM(out->key);
}

// An HTTPS server on 127.0.0.1 with a port of its own that answers the
// first request of each connection with the first reply and a second request
// on the same connection with the second (raw HTTP/1.1 replies).
class TLSTestServer {
 public:
  explicit TLSTestServer(TLSServerConfig config,
                         std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure",
                         std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain")
      : config_(std::move(config)), first_(std::move(first)), second_(std::move(second)) {
    auto l = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      for (;;) {
        auto sock = listener_->Accept();
        if (!sock) return;
        auto raw = std::make_unique<SocketConn>(std::shared_ptr<Socket>(std::move(*sock)), "");
        auto [ctx, cancel] =
            base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
        auto tls = TLSServer(ctx, std::move(raw), config_);
        cancel();
        if (!tls) continue;  // the client refused the certificate
        if (!ReadHead(**tls)) continue;
        (void)(*tls)->Write(first_);
        // Keep the connection for a second request on it.
        if (ReadHead(**tls)) (void)(*tls)->Write(second_);
      }
    });
  }
  ~TLSTestServer() {
    listener_->Close();
    thread_.join();
  }
  int port() const { return listener_->port(); }

 private:
  static bool ReadHead(Conn& conn) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto got = conn.Read(buf, sizeof buf);
      if (!got || *got == 0) return false;
      req.append(buf, *got);
    }
    return true;
  }

  TLSServerConfig config_;
  std::string first_;
  std::string second_;
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
};

}  // namespace tolv::web::testing
