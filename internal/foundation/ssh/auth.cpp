#include "internal/foundation/ssh/auth.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/ssh/wire.h"

namespace tolv::ssh {
namespace {

// True when the key text is an encrypted private key (OpenSSH format with a
// cipher other than "none", a PEM key with an ENCRYPTED header, or PKCS#8
// encrypted).
bool IsEncryptedKey(std::string_view text) {
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) return true;
  if (text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) return true;
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
  size_t b = text.find(kBegin);
  if (b == std::string_view::npos) return false;
  size_t e = text.find(kEnd, b);
  if (e == std::string_view::npos) return false;
  // Only the header is needed: magic, cipher name. Decode the first few
  // Base64 quads, skipping line breaks.
  std::string b64;
  for (char c : text.substr(b + kBegin.size(), e - b - kBegin.size())) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    b64.push_back(c);
    if (b64.size() >= 64) break;
  }
  b64.resize(b64.size() / 4 * 4);
  auto head = Base64Decode(b64);
  if (!head) return false;
  constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
  if (!std::string_view(*head).starts_with(kMagic)) return false;
  WireReader r(std::string_view(*head).substr(kMagic.size()));
  auto cipher = r.String();
  bool encrypted = cipher && *cipher != "none";
  Wipe(*head);
  Wipe(b64);
  return encrypted;
}

}  // namespace

std::string KeyBlob(void* native_key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(static_cast<ssh_key>(native_key), &b64) != SSH_OK) return {};
  auto blob = Base64Decode(b64);
  ssh_string_free_char(b64);
  return blob ? *blob : std::string();
}

namespace {

std::string PublicBlobOf(ssh_key key) {
  std::string out;
  ssh_key pub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key, &pub) != SSH_OK) return out;
  out = KeyBlob(pub);
  ssh_key_free(pub);
  return out;
}

int PollTimeout(base::Clock::time_point deadline) {
  if (deadline == base::Clock::time_point{}) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
}

}  // namespace

void Wipe(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  for (size_t i = 0; i < n; i++) v[i] = 0;
}

const base::Error& ErrPassphraseRequired() {
  return base::Sentinel<ErrPassphraseRequired>("ssh: private key needs a passphrase");
}
const base::Error& ErrInvalidKey() {
  return base::Sentinel<ErrInvalidKey>("ssh: private key or passphrase invalid");
}
const base::Error& ErrCertInvalid() {
  return base::Sentinel<ErrCertInvalid>("ssh: certificate invalid");
}
const base::Error& ErrCertNotUser() {
  return base::Sentinel<ErrCertNotUser>("ssh: not a user certificate");
}
const base::Error& ErrCertMismatch() {
  return base::Sentinel<ErrCertMismatch>("ssh: certificate does not match the private key");
}

base::Result<std::shared_ptr<PrivateKey>> PrivateKey::Parse(std::string_view key_bytes,
                                                            std::string_view passphrase) {
  // libssh wants NUL-terminated strings: make copies that are wiped again.
  std::string text(key_bytes);
  std::string pass(passphrase);
  crypto::WipeOnExit wipe{text, pass};
  if (text.find('\0') != std::string::npos) return base::Fail(ErrInvalidKey());
  bool encrypted = IsEncryptedKey(text);
  if (encrypted && pass.empty()) return base::Fail(ErrPassphraseRequired());
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), pass.empty() ? nullptr : pass.c_str(),
                                         nullptr, nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    ssh_key_free(key);
    return base::Fail(ErrInvalidKey());
  }
  std::shared_ptr<PrivateKey> out(new PrivateKey());
  out->key_ = key;
  out->public_blob_ = PublicBlobOf(key);
  if (out->public_blob_.empty()) return base::Fail(ErrInvalidKey());
  return out;
}

PrivateKey::~PrivateKey() { ssh_key_free(static_cast<ssh_key>(key_)); }

base::Result<std::shared_ptr<PrivateKey>> PrivateKey::WithCertificate(
    std::string_view cert_line) const {
  auto line = ParseAuthorizedKey(cert_line);
  if (!line) return base::Fail(base::WithCause(line.error().message(), ErrCertInvalid()));
  if (!line->type.ends_with("-cert-v01@openssh.com")) return base::Fail(ErrCertNotUser());
  auto cert = ParseCertificate(line->blob);
  if (!cert) return base::Fail(base::WithCause(cert.error().message(), ErrCertInvalid()));
  if (cert->cert_type != static_cast<uint32_t>(CertType::kUser))
    return base::Fail(ErrCertNotUser());
  if (cert->key != public_blob_) return base::Fail(ErrCertMismatch());

  // A copy of the private key (through its own export) that carries the
  // certificate.
  ssh_key copy = nullptr;
  char* pem = nullptr;
  if (ssh_pki_export_privkey_base64(static_cast<ssh_key>(key_), nullptr, nullptr, nullptr, &pem) !=
          SSH_OK ||
      pem == nullptr) {
    return base::Fail(base::WithCause("ssh: cannot copy the private key", ErrCertInvalid()));
  }
  int rc = ssh_pki_import_privkey_base64(pem, nullptr, nullptr, nullptr, &copy);
  Wipe(pem, std::strlen(pem));
  ssh_string_free_char(pem);
  if (rc != SSH_OK) {
    return base::Fail(base::WithCause("ssh: cannot copy the private key", ErrCertInvalid()));
  }
  std::string b64 = Base64Encode(line->blob);
  ssh_key cert_key = nullptr;
  if (ssh_pki_import_cert_base64(b64.c_str(), ssh_key_type_from_name(line->type.c_str()),
                                 &cert_key) != SSH_OK ||
      ssh_pki_copy_cert_to_privkey(cert_key, copy) != SSH_OK) {
    ssh_key_free(cert_key);
    ssh_key_free(copy);
    return base::Fail(base::WithCause("ssh: libssh refused the certificate", ErrCertInvalid()));
  }
  ssh_key_free(cert_key);
  std::shared_ptr<PrivateKey> out(new PrivateKey());
  out->key_ = copy;
  out->public_blob_ = public_blob_;
  out->cert_ = std::move(*cert);
  return out;
}

// ---- Agent -------------------------------------------------------------------

const base::Error& ErrAgentUnavailable() {
  return base::Sentinel<ErrAgentUnavailable>("ssh: agent unavailable");
}
const base::Error& ErrAgentProtocol() {
  return base::Sentinel<ErrAgentProtocol>("ssh: agent communication failed");
}
const base::Error& ErrAgentNoKeys() {
  return base::Sentinel<ErrAgentNoKeys>("ssh: agent holds no keys");
}

base::Result<std::shared_ptr<Agent>> Agent::Dial(const base::Context& ctx, std::string path) {
  if (path.empty()) {
    const char* env = std::getenv("SSH_AUTH_SOCK");
    if (env != nullptr) path = env;
  }
  if (path.empty()) {
    return base::Fail(
        base::WithCause("ssh: no agent socket (SSH_AUTH_SOCK is empty)", ErrAgentUnavailable()));
  }
  if (ctx.done()) return base::Fail(base::WithCause(ctx.cause().message(), ErrAgentUnavailable()));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return base::Fail(base::WithCause("ssh: agent socket path too long", ErrAgentUnavailable()));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return base::Fail(
        base::WithCause(base::SysErr("socket", errno).message(), ErrAgentUnavailable()));
  // Connecting to a Unix-domain socket does not wait on the network; a full
  // backlog is the only thing that can block, so it is done non-blocking.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int code = errno;
    ::close(fd);
    return base::Fail(
        base::WithCause(base::PathErr("connect", path, code).message(), ErrAgentUnavailable()));
  }
  return std::shared_ptr<Agent>(new Agent(fd));
}

Agent::~Agent() {
  if (fd_ >= 0) ::close(fd_);
}

void Agent::Close() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

base::Error Agent::Exchange(std::string_view request, std::string& reply,
                            base::Clock::time_point deadline) {
  std::string msg;
  PutString(msg, request);
  size_t sent = 0;
  while (sent < msg.size()) {
    ssize_t n = ::send(fd_, msg.data() + sent, msg.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return base::SysErr("agent write", errno);
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, PollTimeout(deadline));
    if (r == 0) return base::Error::New("agent write: timed out");
  }
  // A length-prefixed answer of at most 256 KiB.
  std::string in;
  size_t want = 4;
  while (in.size() < want) {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - in.size()), 0);
    if (n > 0) {
      in.append(buf, static_cast<size_t>(n));
      if (want == 4 && in.size() == 4) {
        uint32_t len = *WireReader(in).U32();
        if (len == 0 || len > 256 * 1024) return base::Error::New("agent reply of bad length");
        want = 4 + len;
      }
      continue;
    }
    if (n == 0) return base::Error::New("agent closed the connection");
    if (errno != EAGAIN && errno != EINTR) return base::SysErr("agent read", errno);
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, PollTimeout(deadline));
    if (r == 0) return base::Error::New("agent read: timed out");
  }
  reply = in.substr(4);
  return {};
}

base::Result<std::vector<Agent::Identity>> Agent::List(base::Clock::time_point deadline) {
  constexpr char kRequestIdentities = 11;
  constexpr char kIdentitiesAnswer = 12;
  std::string reply;
  if (base::Error err = Exchange(std::string_view(&kRequestIdentities, 1), reply, deadline)) {
    return base::Fail(base::WithCause("ssh: agent: " + err.message(), ErrAgentProtocol()));
  }
  if (reply.empty() || reply[0] != kIdentitiesAnswer) {
    return base::Fail(base::WithCause("ssh: agent refused the key list", ErrAgentProtocol()));
  }
  WireReader r(std::string_view(reply).substr(1));
  auto count = r.U32();
  if (!count) return base::Fail(ErrAgentProtocol());
  std::vector<Identity> ids;
  for (uint32_t i = 0; i < *count; i++) {
    auto blob = r.String();
    auto comment = r.String();
    if (!blob || !comment) {
      return base::Fail(base::WithCause("ssh: agent: malformed key list", ErrAgentProtocol()));
    }
    ids.push_back({std::string(*blob), std::string(*comment)});
  }
  if (ids.empty()) return base::Fail(ErrAgentNoKeys());
  return ids;
}

}  // namespace tolv::ssh
