// OpenSSH certificates: parsing, signature checks and the acceptance rules
// for host and user certificates. libssh can carry a certificate but cannot
// check one against an authority, so the checks are ours, on OpenSSL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::ssh {

enum class CertType : uint32_t { kUser = 1, kHost = 2 };

struct Certificate {
  std::string type;  // "ssh-ed25519-cert-v01@openssh.com", ...
  std::string nonce;
  std::string key;  // the certified public key in plain wire form
  uint64_t serial = 0;
  uint32_t cert_type = 0;  // CertType values; others are kept as read
  std::string key_id;
  std::vector<std::string> principals;
  uint64_t valid_after = 0;
  uint64_t valid_before = 0;
  std::vector<std::pair<std::string, std::string>> critical_options;  // name, raw data
  std::vector<std::pair<std::string, std::string>> extensions;        // name, raw data
  std::string signature_key;  // the authority's public key in wire form
  std::string signature;      // signature blob: string algorithm, string bytes
  std::string signed_part;    // the bytes the signature covers
  std::string blob;           // the whole certificate in wire form
};

// True for the certificate key types this package understands.
bool IsCertificateType(std::string_view type);

// Parses a certificate from its wire form. Only the form is checked here, not
// the signature.
base::Result<Certificate> ParseCertificate(std::string_view blob);

// Verifies an SSH signature blob over data with a public key in wire form
// (ssh-ed25519, ecdsa-sha2-nistp256/384/521, ssh-rsa with rsa-sha2-256/512).
// SHA-1 "ssh-rsa" signatures are refused.
base::Error VerifySignature(std::string_view public_key, std::string_view data,
                            std::string_view signature);

// Failures of the certificate checks; returned wrapped with detail, so test
// with base::Is.
const base::Error& ErrCertWrongType();         // a host certificate where a user one is needed, ...
const base::Error& ErrCertUnknownAuthority();  // signed by another key than the authority
const base::Error& ErrCertBadSignature();
const base::Error& ErrCertNotYetValid();
const base::Error& ErrCertExpired();
const base::Error& ErrCertPrincipal();       // the name is not among the listed principals
const base::Error& ErrCertCriticalOption();  // carries a critical option we cannot honour

// Accepts a host certificate when: it is of the host type, it was signed by
// ca_key (wire form, not itself a certificate) with a valid signature, now
// lies in [valid_after, valid_before), it lists host among its principals or
// lists none, and it carries no critical option.
base::Error CheckHostCertificate(const Certificate& cert, std::string_view ca_key,
                                 std::string_view host, base::Clock::time_point now);

}  // namespace tolv::ssh
