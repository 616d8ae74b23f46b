/*
 * Makes the self-signed certificate that stands for one end of the link, and the check that
 * recognises the other end by its pin. A raw 64-byte key is turned into PKCS#8 and joins the
 * signer path, which builds a certificate, encodes it and parses the encoding back to fill in the
 * pin, window and serial. The peer check takes its digest through the same public-key encoding,
 * which is why a pin made here matches there.
 */
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/browser/phonetls/phonetls.h"

namespace tolv::browser::phonetls {
namespace {

constexpr const char* kCommonName = "Tolv temporary remote identity";
constexpr std::string_view kPinPrefix = "sha256:";

std::string OpenSSLText(std::string_view what) { return web::OpenSSLErrorText(what); }

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// An ASN.1 time as a time point; false when it does not convert.
bool TimeOf(const ASN1_TIME* t, base::Clock::time_point* out) {
  struct tm tm {};
  // Null must be refused here, because ASN1_TIME_to_tm takes it to mean the current time. The
  // result is in UTC, hence timegm; mktime would shift it by the local zone.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  *out = base::Clock::from_time_t(timegm(&tm));
  return true;
}

// With a null output pointer i2d allocates the buffer, so OPENSSL_free releases it after the copy.
// A failed encoding gives an empty string.
std::string PublicKeyInfoDER(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  std::string out;
  if (len > 0) out.assign(reinterpret_cast<const char*>(der), len);
  OPENSSL_free(der);
  return out;
}

// The certificate is passed as issuer and subject because it signs itself. X509_add_ext stores a
// copy, so ext is freed on success too.
base::Error AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  bool ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok ? base::Error{} : base::Error::New(OpenSSLText("extension"));
}

// The self-signed identity certificate for key.
base::Result<CertPtr> CreateCertificate(EVP_PKEY* key, bool ed25519) {
  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
    return base::Fail(OpenSSLText("new certificate"));
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) {
    return base::Fail(base::WithCause("generate certificate serial: " + OpenSSLText("random"),
                                      base::Error::New("random")));
  }
  // The bytes are read as an unsigned number, so the serial is never negative: a first byte of
  // 0x80 makes DER put a zero byte in front, 17 bytes in all. X509_set_serialNumber copies, so
  // both temporaries are freed here.
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* number = bn != nullptr ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  bool ok = number != nullptr && X509_set_serialNumber(cert.get(), number) == 1;
  ASN1_INTEGER_free(number);
  if (!ok) return base::Fail(OpenSSLText("serial number"));
  X509_NAME* name = X509_NAME_new();
  ok = name != nullptr &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(kCommonName), -1, -1,
                                  0) == 1 &&
       X509_set_subject_name(cert.get(), name) == 1 && X509_set_issuer_name(cert.get(), name) == 1;
  X509_NAME_free(name);
  if (!ok) return base::Fail(OpenSSLText("name"));
  // A certificate made at 12:00:00 runs from 11:59:00 to 12:00:00 the next day. The minute before
  // now lets a peer whose clock is slightly behind accept it at once.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 60 * 60) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return base::Fail(OpenSSLText("validity"));
  }
  if (base::Error err = AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature"))
    return base::Fail(err);
  if (base::Error err = AddExtension(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth"))
    return base::Fail(err);
  // Signing comes last because the signature covers everything set above. Ed25519 must be given a
  // null digest, while ECDSA gets SHA-256. X509_sign returns the signature's length, hence the
  // test for a positive value.
  if (X509_sign(cert.get(), key, ed25519 ? nullptr : EVP_sha256()) <= 0)
    return base::Fail(OpenSSLText("sign"));
  return cert;
}

}  // namespace

std::string PinOfPublicKeyInfo(std::string_view spki_der) {
  auto digest = crypto::Sha256(crypto::AsBytes(spki_der));
  return std::string(kPinPrefix) +
         base::Base64Encode(
             std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
             base::Base64Alphabet::Std);
}

bool ValidPin(std::string_view text) {
  if (!text.starts_with(kPinPrefix)) return false;
  std::string_view rest = text.substr(kPinPrefix.size());
  // 32 bytes make 11 groups of four characters, 44 in all. The same length can also carry 31 or 33
  // bytes, depending on padding, so the decoded size is tested too.
  if (rest.size() != 44) return false;
  auto raw = base::Base64Decode(rest, base::Base64Alphabet::Std);
  if (!raw || raw->size() != 32) return false;
  // The last character before the padding holds four digest bits and two spare ones. Encoding
  // again refuses text whose spare bits are not zero, even if the decoder lets it through.
  return base::Base64Encode(*raw, base::Base64Alphabet::Std) == rest;
}

base::Result<Identity> IdentityFromSigner(std::span<const uint8_t> signer) {
  if (signer.empty()) return base::Fail("device identity signer is required");
  const unsigned char* p = signer.data();
  KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(signer.size())));
  // Cleared on success too, so entries left by format detection do not show up in the text of a
  // later failure.
  ERR_clear_error();
  if (!key) return base::Fail("device identity signer must use Ed25519 or P-256");
  bool ed25519 = false;
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_ED25519: {
      size_t len = 0;
      if (EVP_PKEY_get_raw_public_key(key.get(), nullptr, &len) != 1 || len != 32) {
        ERR_clear_error();
        return base::Fail("invalid Ed25519 identity public key");
      }
      ed25519 = true;
      break;
    }
    case EVP_PKEY_EC: {
      char group[64] = {};
      size_t len = 0;
      // OpenSSL's name for P-256. A key on another curve, such as secp384r1, parses but is refused
      // here.
      if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len) != 1 ||
          std::string_view(group, len) != "prime256v1") {
        ERR_clear_error();
        return base::Fail("device ECDSA signer must use P-256");
      }
      break;
    }
    default:
      return base::Fail("device identity signer must use Ed25519 or P-256");
  }
  auto made = CreateCertificate(key.get(), ed25519);
  if (!made) return base::Fail(base::Wrap(made.error(), "create identity certificate"));
  unsigned char* der = nullptr;
  int der_len = i2d_X509(made->get(), &der);
  if (der_len <= 0) return base::Fail("create identity certificate: " + OpenSSLText("encode"));
  Identity id;
  id.certificate.emplace_back(reinterpret_cast<const char*>(der), der_len);
  OPENSSL_free(der);

  // The fields below are read from the encoded bytes, so they describe what the peer will receive.
  // d2i moves the pointer it is given, which is why q is separate.
  const unsigned char* q = reinterpret_cast<const unsigned char*>(id.certificate[0].data());
  CertPtr parsed(d2i_X509(nullptr, &q, der_len));
  if (!parsed) return base::Fail("parse identity certificate: " + OpenSSLText("decode"));
  id.pin = PinOfPublicKeyInfo(PublicKeyInfoDER(parsed.get()));
  if (!TimeOf(X509_get0_notBefore(parsed.get()), &id.not_before) ||
      !TimeOf(X509_get0_notAfter(parsed.get()), &id.not_after)) {
    return base::Fail("parse identity certificate: invalid validity");
  }
  // A failed conversion leaves serial_hex empty and does not fail the call. Leading zero bytes are
  // dropped, so the text can be shorter than 32 digits.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(parsed.get()), nullptr);
  if (serial != nullptr) {
    char* hex = BN_bn2hex(serial);
    if (hex != nullptr) id.serial_hex = hex;
    OPENSSL_free(hex);
    BN_free(serial);
  }
  // The key is kept as PKCS#8 DER for the TLS layer; the encoder's buffer is
  // wiped as it is freed.
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
  unsigned char* key_der = nullptr;
  int key_len = p8 != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(p8, &key_der) : -1;
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (key_len <= 0) return base::Fail("create identity certificate: " + OpenSSLText("key"));
  id.private_key = crypto::SecureBytes(std::span<const uint8_t>(key_der, key_len));
  OPENSSL_clear_free(key_der, key_len);
  return id;
}

base::Result<Identity> IdentityFromKey(std::span<const uint8_t> key) {
  if (key.size() != 64) return base::Fail("invalid Ed25519 identity key");
  // The first 32 bytes are the seed, from which OpenSSL derives the public key.
  KeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32));
  if (!pkey) {
    ERR_clear_error();
    return base::Fail("invalid Ed25519 identity key");
  }
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey.get());
  unsigned char* der = nullptr;
  int len = p8 != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(p8, &der) : -1;
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (len <= 0) {
    ERR_clear_error();
    return base::Fail("invalid Ed25519 identity key");
  }
  // The PKCS#8 bytes hold the private key, so the result is kept until they are wiped, whether or
  // not the call succeeded.
  auto id = IdentityFromSigner(std::span<const uint8_t>(der, len));
  OPENSSL_clear_free(der, len);
  return id;
}

base::Result<Verifier> PeerVerifier(std::string_view expected_pin) {
  if (!ValidPin(expected_pin)) {
    return base::Fail(
        "peer pin must be sha256: followed by padded Base64 of a SHA-256 SPKI digest");
  }
  // ValidPin has already decoded this text, so the result is used without a test. The closure
  // keeps its own copy of the digest and does not need the caller's text to stay alive.
  auto digest =
      base::Base64Decode(expected_pin.substr(kPinPrefix.size()), base::Base64Alphabet::Std);
  std::string expected = *digest;
  return Verifier([expected](const web::TLSPeerState& state) -> base::Error {
    // Tested whatever the handshake options offered, so widening those does not widen what is
    // accepted.
    if (state.version != TLS1_3_VERSION || state.protocol != kProtocol)
      return base::Error::New(
          "peer did not negotiate the required TLS version and application protocol");
    if (state.chain_der.empty())
      return base::Error::New("peer did not provide an identity certificate");
    const auto* p = reinterpret_cast<const unsigned char*>(state.chain_der[0].data());
    CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(state.chain_der[0].size())));
    ERR_clear_error();
    base::Clock::time_point from, until;
    const auto now = base::Clock::now();
    // The start is inclusive and the end exclusive: now equal to until is refused. A certificate
    // that does not parse gets the same error.
    if (!cert || !TimeOf(X509_get0_notBefore(cert.get()), &from) ||
        !TimeOf(X509_get0_notAfter(cert.get()), &until) || now < from || !(now < until)) {
      return base::Error::New("peer identity certificate is outside its validity period");
    }
    std::string spki = PublicKeyInfoDER(cert.get());
    auto got = crypto::Sha256(crypto::AsBytes(spki));
    if (!crypto::ConstantTimeEqual(
            std::string_view(reinterpret_cast<const char*>(got.data()), got.size()), expected)) {
      return base::Error::New("peer identity does not match the paired public key");
    }
    return {};
  });
}

}  // namespace tolv::browser::phonetls
