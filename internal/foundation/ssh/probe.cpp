/*
 * Speaks just enough of the SSH transport, in the clear, to get the server's host key blob: it
 * sends a version line and a KEXINIT, adds an X25519 share without waiting for the server's lists,
 * and reads packets until the key exchange reply. Conn buffers input and frames packets, and
 * reports the context's cause once the context has ended. ProbeHostCertificate owns the
 * descriptor, and a mutex-guarded copy lets the context's callback shut the socket down while a
 * read or write blocks.
 */
#include "internal/foundation/ssh/probe.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/foundation/ssh/wire.h"

namespace tolv::ssh {
namespace {

constexpr unsigned char kMsgDisconnect = 1;
constexpr unsigned char kMsgKexInit = 20;
constexpr unsigned char kMsgKexEcdhInit = 30;
constexpr unsigned char kMsgKexEcdhReply = 31;
constexpr size_t kMaxPacket = 256 * 1024;

class Conn {
 public:
  Conn(int fd, const base::Context& ctx) : fd_(fd), ctx_(ctx) {}

  base::Error Send(std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        return Failed("write", errno);
      }
    }
    return {};
  }

  base::Error Recv(std::string& out, size_t n) {
    while (buf_.size() < n) {
      char tmp[16384];
      ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
      if (got > 0) {
        buf_.append(tmp, static_cast<size_t>(got));
      } else if (got == 0) {
        // Shutting the socket down when the context ends also reads as end of file. Telling the
        // two apart keeps a cancelled probe from being reported as a server without a certificate.
        return ctx_.done() ? ctx_.cause() : base::ErrUnexpectedEOF();
      } else if (errno != EINTR) {
        return Failed("read", errno);
      }
    }
    out = buf_.substr(0, n);
    // Surplus bytes stay for the next call, so reading the version line byte by byte loses nothing
    // of the packets that may arrive with it.
    buf_.erase(0, n);
    return {};
  }

  // One line of the version exchange (lines before "SSH-" are skipped).
  base::Result<std::string> VersionLine() {
    for (int lines = 0; lines < 64; lines++) {
      std::string line;
      for (;;) {
        std::string c;
        if (base::Error err = Recv(c, 1)) return base::Fail(err);
        line += c;
        if (c == "\n") break;
        if (line.size() > 8192) return base::Fail(base::Error::New("ssh: version line too long"));
      }
      if (line.starts_with("SSH-")) return line;
    }
    return base::Fail(base::Error::New("ssh: no version line"));
  }

  // An unencrypted binary packet's payload.
  base::Result<std::string> Packet() {
    std::string head;
    if (base::Error err = Recv(head, 5)) return base::Fail(err);
    uint32_t len = *WireReader(head).U32();
    auto pad = static_cast<unsigned char>(head[4]);
    // The length counts the padding-length byte, the payload and the padding, but not itself. With
    // length 12 and padding 10 the payload is 12 - 1 - 10 = 1 byte; the last test keeps that
    // subtraction from wrapping below zero.
    if (len < 5 || len > kMaxPacket || pad + 1u > len) {
      return base::Fail(base::Error::New("ssh: malformed packet"));
    }
    std::string rest;
    if (base::Error err = Recv(rest, len - 1)) return base::Fail(err);
    return rest.substr(0, len - 1 - pad);
  }

  base::Error SendPacket(std::string_view payload) {
    // Pads the whole packet to a multiple of 8 with at least 4 bytes. A 37-byte payload gives 42 %
    // 8 = 2, so 6 bytes of padding and 48 in all; a 1-byte payload gives 2, raised to 10.
    size_t pad = 8 - (payload.size() + 5) % 8;
    if (pad < 4) pad += 8;
    std::string p;
    PutU32(p, static_cast<uint32_t>(payload.size() + pad + 1));
    p.push_back(static_cast<char>(pad));
    p.append(payload);
    p.append(pad, '\0');
    return Send(p);
  }

 private:
  base::Error Failed(const char* op, int code) {
    if (ctx_.done()) return ctx_.cause();
    return base::SysErr(std::string("ssh: probe ") + op, code);
  }
  int fd_;
  base::Context ctx_;
  std::string buf_;
};

std::string JoinNames(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

base::Result<std::string> X25519Public() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  std::string pub(32, '\0');
  size_t len = pub.size();
  bool ok =
      kctx != nullptr && EVP_PKEY_keygen_init(kctx) == 1 && EVP_PKEY_keygen(kctx, &key) == 1 &&
      EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len) == 1;
  // Both calls accept null, so this cleans up whichever step failed. The private half is dropped
  // because the probe never derives the shared secret.
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(kctx);
  if (!ok || len != 32) return base::Fail(base::Error::New("ssh: cannot make a key share"));
  return pub;
}

}  // namespace

const base::Error& ErrNoHostCertificate() {
  return base::Sentinel<ErrNoHostCertificate>(
      "ssh: the server offers no host certificate of the accepted types");
}

base::Result<std::string> ProbeHostCertificate(int fd, const std::vector<std::string>& algorithms,
                                               const base::Context& ctx) {
  // Ending the context shuts the socket down; the lock keeps that from
  // touching the descriptor once it is closed (and perhaps reused).
  struct Guard {
    std::mutex mu;
    int fd;
  };
  auto guard = std::make_shared<Guard>();
  guard->fd = fd;
  auto stop = base::AfterFunc(ctx, [guard] {
    std::lock_guard lock(guard->mu);
    if (guard->fd >= 0) ::shutdown(guard->fd, SHUT_RDWR);
  });
  struct Closer {
    std::shared_ptr<Guard> guard;
    std::function<bool()> stop;
    ~Closer() {
      // A callback that takes the lock first shuts down a descriptor that is still open; a later
      // one finds -1 and does nothing, with the Guard kept alive by its own shared_ptr.
      stop();
      std::lock_guard lock(guard->mu);
      ::close(guard->fd);
      guard->fd = -1;
    }
  } closer{guard, stop};

  Conn conn(fd, ctx);
  // Checked after closer exists, so the descriptor is closed on this return too.
  if (ctx.done()) return base::Fail(ctx.cause());
  if (base::Error err = conn.Send("SSH-2.0-tolv_hostcert_probe\r\n")) return base::Fail(err);
  auto version = conn.VersionLine();
  if (!version) return base::Fail(version.error());
  if (!version->starts_with("SSH-2.0-")) {
    return base::Fail(base::Error::New("ssh: server does not speak SSH 2.0"));
  }

  std::string kexinit(1, static_cast<char>(kMsgKexInit));
  std::string cookie(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(cookie.data()), 16);
  kexinit += cookie;
  PutString(kexinit, "curve25519-sha256,curve25519-sha256@libssh.org");
  PutString(kexinit, JoinNames(algorithms));
  // One list for each direction. The ciphers and MACs are never used, as the probe ends before
  // encryption starts, but the server still has to find a match in them.
  for (int dir = 0; dir < 2; dir++) PutString(kexinit, "aes128-ctr,aes256-ctr");
  for (int dir = 0; dir < 2; dir++) PutString(kexinit, "hmac-sha2-256,hmac-sha2-512");
  for (int dir = 0; dir < 2; dir++) PutString(kexinit, "none");
  for (int dir = 0; dir < 2; dir++) PutString(kexinit, "");
  kexinit.push_back('\0');  // first_kex_packet_follows
  PutU32(kexinit, 0);
  if (base::Error err = conn.SendPacket(kexinit)) return base::Fail(err);

  // Both key exchange names offered use X25519, so one share fits either choice.
  auto share = X25519Public();
  if (!share) return base::Fail(share.error());
  std::string init(1, static_cast<char>(kMsgKexEcdhInit));
  PutString(init, *share);
  if (base::Error err = conn.SendPacket(init)) return base::Fail(err);

  // Bounded so that a server sending other packets without end cannot hold the probe; empty
  // packets count too.
  for (int packets = 0; packets < 16; packets++) {
    auto p = conn.Packet();
    if (!p) {
      // The server hangs up when nothing in the lists matches.
      if (base::Is(p.error(), base::ErrUnexpectedEOF())) return base::Fail(ErrNoHostCertificate());
      return base::Fail(p.error());
    }
    if (p->empty()) continue;
    auto type = static_cast<unsigned char>((*p)[0]);
    if (type == kMsgDisconnect) return base::Fail(ErrNoHostCertificate());
    if (type != kMsgKexEcdhReply) continue;  // KEXINIT, IGNORE, DEBUG, ...
    WireReader r(std::string_view(*p).substr(1));
    auto host_key = r.String();
    if (!host_key) return base::Fail(base::Error::New("ssh: malformed key exchange reply"));
    // Copied, since the view points into p. The reply's signature is not checked here.
    return std::string(*host_key);
  }
  return base::Fail(base::Error::New("ssh: no key exchange reply"));
}

}  // namespace tolv::ssh
