#include "internal/foundation/ssh/cert.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "internal/foundation/ssh/wire.h"

namespace tolv::ssh {
namespace {

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

base::Error Bad(std::string_view what) { return base::Error::New("ssh: " + std::string(what)); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The plain type whose key fields a certificate type carries.
std::string PlainType(std::string_view cert_type) {
  if (!cert_type.ends_with(kCertSuffix)) return {};
  return std::string(cert_type.substr(0, cert_type.size() - kCertSuffix.size()));
}

Pkey FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  Pkey out;
  if (params != nullptr) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* pkey = nullptr;
    if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
        EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1) {
      out.reset(pkey);
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
  }
  return out;
}

// An SSH mpint as a positive BIGNUM; nullptr for a negative or malformed one.
BIGNUM* MpintToBN(std::string_view m) {
  if (!m.empty() && (static_cast<unsigned char>(m[0]) & 0x80) != 0) return nullptr;
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(m.data()), static_cast<int>(m.size()),
                   nullptr);
}

struct PublicKey {
  std::string type;   // plain key type
  std::string curve;  // for ECDSA: "nistp256", ...
  Pkey pkey;
};

base::Result<PublicKey> ParsePublicKey(std::string_view blob) {
  WireReader r(blob);
  auto type = r.String();
  if (!type) return base::Fail(Bad("malformed public key"));
  PublicKey pk;
  pk.type = std::string(*type);
  if (pk.type == "ssh-ed25519") {
    auto raw = r.String();
    if (!raw || raw->size() != 32 || !r.empty()) return base::Fail(Bad("malformed ed25519 key"));
    pk.pkey.reset(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()), 32));
  } else if (pk.type.starts_with("ecdsa-sha2-")) {
    auto curve = r.String();
    auto point = r.String();
    if (!curve || !point || !r.empty() || "ecdsa-sha2-" + std::string(*curve) != pk.type) {
      return base::Fail(Bad("malformed ecdsa key"));
    }
    const char* group = *curve == "nistp256"   ? "P-256"
                        : *curve == "nistp384" ? "P-384"
                        : *curve == "nistp521" ? "P-521"
                                               : nullptr;
    if (group == nullptr) return base::Fail(Bad("unsupported ecdsa curve"));
    pk.curve = std::string(*curve);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size());
    pk.pkey = FromParams("EC", bld);
    OSSL_PARAM_BLD_free(bld);
  } else if (pk.type == "ssh-rsa") {
    auto e = r.String();
    auto n = r.String();
    if (!e || !n || !r.empty()) return base::Fail(Bad("malformed rsa key"));
    BIGNUM* be = MpintToBN(*e);
    BIGNUM* bn = MpintToBN(*n);
    if (be != nullptr && bn != nullptr && BN_num_bits(bn) >= 1024) {
      OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
      pk.pkey = FromParams("RSA", bld);
      OSSL_PARAM_BLD_free(bld);
    }
    BN_free(be);
    BN_free(bn);
  } else {
    return base::Fail(Bad("unsupported key type " + pk.type));
  }
  if (!pk.pkey) return base::Fail(Bad("invalid " + pk.type + " key"));
  return pk;
}

// "string name, string data" pairs of the options and extensions fields, in
// the order given; names must be unique and sorted as OpenSSH writes them.
base::Result<std::vector<std::pair<std::string, std::string>>> ParseOptions(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  WireReader r(s);
  while (!r.empty()) {
    auto name = r.String();
    auto data = r.String();
    if (!name || !data) return base::Fail(Bad("malformed certificate options"));
    if (!out.empty() && out.back().first >= *name) {
      return base::Fail(Bad("certificate options out of order"));
    }
    out.emplace_back(std::string(*name), std::string(*data));
  }
  return out;
}

}  // namespace

bool IsCertificateType(std::string_view type) {
  std::string plain = PlainType(type);
  return plain == "ssh-ed25519" || plain == "ssh-rsa" || plain == "ecdsa-sha2-nistp256" ||
         plain == "ecdsa-sha2-nistp384" || plain == "ecdsa-sha2-nistp521";
}

base::Result<Certificate> ParseCertificate(std::string_view blob) {
  Certificate c;
  WireReader r(blob);
  auto type = r.String();
  if (!type) return base::Fail(Bad("malformed certificate"));
  c.type = std::string(*type);
  if (!IsCertificateType(c.type)) return base::Fail(Bad("not a supported certificate type"));
  auto nonce = r.String();
  if (!nonce) return base::Fail(Bad("malformed certificate"));
  c.nonce = std::string(*nonce);

  // The key fields follow the nonce; they are the plain key's fields in the
  // same order, so the plain wire form is the plain type and those bytes.
  std::string plain = PlainType(c.type);
  size_t key_start = r.offset();
  int fields = plain == "ssh-ed25519" ? 1 : 2;  // pk | curve, point | e, n
  for (int i = 0; i < fields; i++) {
    if (!r.String()) return base::Fail(Bad("malformed certificate key"));
  }
  PutString(c.key, plain);
  c.key.append(blob.substr(key_start, r.offset() - key_start));

  auto serial = r.U64();
  auto ctype = r.U32();
  auto key_id = r.String();
  auto principals = r.String();
  auto after = r.U64();
  auto before = r.U64();
  auto critical = r.String();
  auto extensions = r.String();
  (void)r.String();  // reserved
  auto sig_key = r.String();
  size_t signed_end = r.offset();
  auto signature = r.String();
  if (!signature || !r.empty()) return base::Fail(Bad("malformed certificate"));
  c.serial = *serial;
  c.cert_type = *ctype;
  c.key_id = std::string(*key_id);
  WireReader pr(*principals);
  while (!pr.empty()) {
    auto p = pr.String();
    if (!p) return base::Fail(Bad("malformed certificate principals"));
    c.principals.emplace_back(*p);
  }
  c.valid_after = *after;
  c.valid_before = *before;
  auto crit = ParseOptions(*critical);
  if (!crit) return base::Fail(crit.error());
  c.critical_options = std::move(*crit);
  auto ext = ParseOptions(*extensions);
  if (!ext) return base::Fail(ext.error());
  c.extensions = std::move(*ext);
  c.signature_key = std::string(*sig_key);
  c.signature = std::string(*signature);
  c.signed_part = std::string(blob.substr(0, signed_end));
  c.blob = std::string(blob);
  if (auto pk = ParsePublicKey(c.key); !pk) return base::Fail(pk.error());
  return c;
}

base::Error VerifySignature(std::string_view public_key, std::string_view data,
                            std::string_view signature) {
  auto pk = ParsePublicKey(public_key);
  if (!pk) return pk.error();
  WireReader r(signature);
  auto alg = r.String();
  auto sig = r.String();
  if (!alg || !sig || !r.empty())
    return base::WithCause("ssh: malformed signature", ErrCertBadSignature());

  const EVP_MD* md = nullptr;
  std::string der;  // the signature as OpenSSL wants it
  if (pk->type == "ssh-ed25519") {
    if (*alg != "ssh-ed25519" || sig->size() != 64) return ErrCertBadSignature();
    der = std::string(*sig);
  } else if (pk->type == "ssh-rsa") {
    if (*alg == "rsa-sha2-256") {
      md = EVP_sha256();
    } else if (*alg == "rsa-sha2-512") {
      md = EVP_sha512();
    } else {
      return base::WithCause("ssh: signature algorithm " + std::string(*alg) + " refused",
                             ErrCertBadSignature());
    }
    der = std::string(*sig);
  } else {
    if (*alg != pk->type) return ErrCertBadSignature();
    md = pk->curve == "nistp256"   ? EVP_sha256()
         : pk->curve == "nistp384" ? EVP_sha384()
                                   : EVP_sha512();
    WireReader sr(*sig);
    auto rr = sr.String();
    auto ss = sr.String();
    if (!rr || !ss || !sr.empty()) return ErrCertBadSignature();
    BIGNUM* br = MpintToBN(*rr);
    BIGNUM* bs = MpintToBN(*ss);
    ECDSA_SIG* es = ECDSA_SIG_new();
    if (br == nullptr || bs == nullptr || es == nullptr || ECDSA_SIG_set0(es, br, bs) != 1) {
      BN_free(br);
      BN_free(bs);
      ECDSA_SIG_free(es);
      return ErrCertBadSignature();
    }
    unsigned char* out = nullptr;
    int n = i2d_ECDSA_SIG(es, &out);
    ECDSA_SIG_free(es);
    if (n <= 0) return ErrCertBadSignature();
    der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
  }

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr &&
            EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pk->pkey.get()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? base::Error() : ErrCertBadSignature();
}

const base::Error& ErrCertWrongType() {
  return base::Sentinel<ErrCertWrongType>("ssh: certificate of the wrong type");
}
const base::Error& ErrCertUnknownAuthority() {
  return base::Sentinel<ErrCertUnknownAuthority>("ssh: certificate signed by an unknown authority");
}
const base::Error& ErrCertBadSignature() {
  return base::Sentinel<ErrCertBadSignature>("ssh: certificate signature invalid");
}
const base::Error& ErrCertNotYetValid() {
  return base::Sentinel<ErrCertNotYetValid>("ssh: certificate not yet valid");
}
const base::Error& ErrCertExpired() {
  return base::Sentinel<ErrCertExpired>("ssh: certificate expired");
}
const base::Error& ErrCertPrincipal() {
  return base::Sentinel<ErrCertPrincipal>("ssh: name not among the certificate's principals");
}
const base::Error& ErrCertCriticalOption() {
  return base::Sentinel<ErrCertCriticalOption>(
      "ssh: certificate carries an unsupported critical option");
}

base::Error CheckHostCertificate(const Certificate& cert, std::string_view ca_key,
                                 std::string_view host, base::Clock::time_point now) {
  if (cert.cert_type != static_cast<uint32_t>(CertType::kHost)) return ErrCertWrongType();
  if (IsCertificateType(KeyTypeOf(ca_key))) {
    return base::WithCause("ssh: an authority key cannot be a certificate",
                           ErrCertUnknownAuthority());
  }
  if (cert.signature_key != ca_key) return ErrCertUnknownAuthority();
  if (base::Error err = VerifySignature(cert.signature_key, cert.signed_part, cert.signature)) {
    return err;
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  uint64_t t = secs < 0 ? 0 : static_cast<uint64_t>(secs);
  if (t < cert.valid_after) return ErrCertNotYetValid();
  if (t >= cert.valid_before) return ErrCertExpired();
  if (!cert.critical_options.empty()) {
    return base::WithCause("ssh: certificate critical option " + cert.critical_options[0].first,
                           ErrCertCriticalOption());
  }
  if (!cert.principals.empty() &&
      std::find(cert.principals.begin(), cert.principals.end(), host) == cert.principals.end()) {
    return ErrCertPrincipal();
  }
  return {};
}

}  // namespace tolv::ssh
