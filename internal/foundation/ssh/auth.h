// Client authentication material: private keys (optionally with an OpenSSH
// user certificate) and SSH agents.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/ssh/cert.h"

namespace tolv::ssh {

// Key loading failures (returned as is; compare with base::Is).
const base::Error& ErrPassphraseRequired();  // an encrypted key and no passphrase
const base::Error& ErrInvalidKey();          // unparsable key, or a wrong passphrase

// Certificate failures of a user certificate.
const base::Error& ErrCertInvalid();   // not one OpenSSH public-key line holding a certificate
const base::Error& ErrCertNotUser();   // a plain key or a host certificate
const base::Error& ErrCertMismatch();  // the certificate is for another key

// A private key, optionally paired with a user certificate that it presents.
// Holds the libssh key; the bytes it was parsed from are not kept.
class PrivateKey {
 public:
  // Parses an OpenSSH or PEM private key. An encrypted key needs the
  // passphrase (empty means none was given). Copies made here of the key
  // bytes and passphrase are wiped before returning; the caller wipes its own.
  static base::Result<std::shared_ptr<PrivateKey>> Parse(std::string_view key_bytes,
                                                         std::string_view passphrase);
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  // The public key in wire form.
  const std::string& public_blob() const { return public_blob_; }

  // A key that presents this OpenSSH user certificate (one public-key line)
  // and signs with this key.
  base::Result<std::shared_ptr<PrivateKey>> WithCertificate(std::string_view cert_line) const;
  // The certificate presented, when there is one.
  const Certificate* certificate() const { return cert_.blob.empty() ? nullptr : &cert_; }

  // The libssh key (ssh_key); for the client only.
  void* native() const { return key_; }

 private:
  PrivateKey() = default;
  void* key_ = nullptr;
  std::string public_blob_;
  Certificate cert_;
};

// Agent failures.
const base::Error& ErrAgentUnavailable();  // the socket cannot be reached
const base::Error& ErrAgentProtocol();     // the agent did not answer the key list
const base::Error& ErrAgentNoKeys();       // the agent holds no key

// A connection to an SSH agent over a Unix-domain socket.
class Agent {
 public:
  struct Identity {
    std::string blob;
    std::string comment;
  };

  // Connects to the socket at path; an empty path means $SSH_AUTH_SOCK.
  // Ends early when ctx ends.
  static base::Result<std::shared_ptr<Agent>> Dial(const base::Context& ctx, std::string path);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Asks the agent for its keys, in the agent's order, within the deadline
  // (zero: none). A failed exchange wraps ErrAgentProtocol(); an empty list is
  // ErrAgentNoKeys().
  base::Result<std::vector<Identity>> List(base::Clock::time_point deadline);

  // Closes the connection; blocked calls on other threads return.
  void Close();

  int fd() const { return fd_; }

 private:
  explicit Agent(int fd) : fd_(fd) {}
  base::Error Exchange(std::string_view request, std::string& reply,
                       base::Clock::time_point deadline);
  int fd_;
};

// The public key (or certificate) of a libssh key in wire form; empty on
// failure.
std::string KeyBlob(void* native_key);

// Overwrites a buffer with zeros in a way the compiler keeps.
void Wipe(void* p, size_t n);
inline void Wipe(std::string& s) { Wipe(s.data(), s.size()); }

}  // namespace tolv::ssh
