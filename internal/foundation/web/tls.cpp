/*
 * Runs TLS over an already open connection: OpenSSL works on two memory buffers, and the code here
 * moves bytes between them and the wrapped Conn. Each entry point obtains an SSL_CTX, cached for
 * TLSClient and TLSServer but built anew for TLSLink, then gives a TLSConn the connection and a
 * fresh SSL and drives the handshake before returning it. After that Read decrypts, calling Fill
 * when it needs more input, and Write encrypts and sends what Drain takes out. Locks are taken in
 * the order read_mu_, write_mu_, ssl_mu_, and ssl_mu_ is never held while the wrapped connection
 * is read or written.
 */
#include "internal/foundation/web/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "internal/foundation/base/net_error.h"

namespace tolv::web {
namespace {

// The newest OpenSSL error as text, clearing the queue.
std::string OpenSSLError(std::string_view what) { return "tls: " + OpenSSLErrorText(what); }

// SSL_CTX is reference counted and an SSL made from it holds a count of its own, so clearing a
// cache of CtxPtr does not pull a context from under open connections.
struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::shared_ptr<SSL_CTX>;

// Loads PEM certificates into the store; false when none was found.
bool AddPEMCerts(X509_STORE* store, std::string_view pem) {
  // The BIO points at the caller's bytes without copying them, so pem has to stay alive until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  int added = 0;
  // Each call reads the next certificate, so a bundle of several is loaded in turn. A null ends
  // the loop, either at the end of the input or at a block that does not parse.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store takes a reference of its own, so this one is dropped whether or not the add
    // succeeded.
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the input shows as an error
  BIO_free(bio);
  return added > 0;
}

// Client contexts are costly to build (the system store is read from disk),
// so one is kept per distinct trust setting.
base::Result<CtxPtr> ClientContext(const TLSConfig& config) {
  static std::mutex mu;
  static std::map<std::string, CtxPtr> cache;
  std::string key = (config.insecure_skip_verify ? "1" : "0") + config.root_cas_pem;
  // The system store is found through SSL_CERT_FILE and SSL_CERT_DIR when
  // they are set, so a context read under other values is not reused.
  if (config.root_cas_pem.empty() && !config.insecure_skip_verify) {
    for (const char* name : {X509_get_default_cert_file_env(), X509_get_default_cert_dir_env()}) {
      const char* value = std::getenv(name);
      // The NUL keeps the two values apart: an environment value cannot contain one, so a file "a"
      // with no directory and a directory "a" with no file give different keys.
      key += '\0';
      key += value != nullptr ? value : "";
    }
  }
  for (const auto& p : config.next_protos) key += "\n" + p;
  // Held until the context is built and stored, so concurrent first calls with the same settings
  // build it once and the later ones find it in the cache.
  std::lock_guard lock(mu);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()), CtxDeleter());
  if (!ctx) return base::Fail(OpenSSLError("new context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Lets a read carry on past records that hold no application data, such as session tickets, when
  // more input is already there.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  if (!config.insecure_skip_verify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (config.root_cas_pem.empty()) {
      if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        return base::Fail(OpenSSLError("load system trust store"));
      }
    } else if (!AddPEMCerts(SSL_CTX_get_cert_store(ctx.get()), config.root_cas_pem)) {
      // A pool without a single usable certificate is an error here; otherwise each later
      // handshake would fail with an unknown authority instead.
      return base::Fail(base::Error::New("tls: no certificate in the CA pool"));
    }
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  if (!config.next_protos.empty()) {
    std::string wire;
    for (const auto& p : config.next_protos) {
      // ALPN's wire form puts one length byte before each name: "http/1.1" becomes the byte 8 and
      // its eight characters, 9 bytes in all. One byte limits a name to 255 characters.
      wire += static_cast<char>(p.size());
      wire += p;
    }
    SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  // Bounds the cache by dropping everything: with 17 entries stored, the next new setting clears
  // them and is stored alone. Contexts still in use live on through their own references.
  if (cache.size() > 16) cache.clear();
  cache[key] = ctx;
  return ctx;
}

base::Result<CtxPtr> NewServerContext(const TLSServerConfig& config) {
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()), CtxDeleter());
  if (!ctx) return base::Fail(OpenSSLError("new context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  BIO* bio = BIO_new_mem_buf(config.cert_pem.data(), static_cast<int>(config.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  // The first certificate is the server's own. The context takes its own reference, so cert is
  // freed right after; X509_free accepts the null of a failed parse.
  bool ok = cert != nullptr && SSL_CTX_use_certificate(ctx.get(), cert) == 1;
  X509_free(cert);
  while (ok) {
    X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (extra == nullptr) break;
    // On success the context owns extra, so it is freed here only when the call fails. Freeing it
    // in both cases would leave the chain pointing at released memory.
    if (SSL_CTX_add_extra_chain_cert(ctx.get(), extra) != 1) {
      X509_free(extra);
      ok = false;
    }
  }
  BIO_free(bio);
  // Reading past the last certificate leaves an error in the queue, which would otherwise turn up
  // in the key's error message below.
  ERR_clear_error();
  if (!ok) return base::Fail(base::Error::New("tls: invalid server certificate"));
  bio = BIO_new_mem_buf(config.key_pem.data(), static_cast<int>(config.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // The last call compares the key with the certificate loaded above, so a key that parses but
  // belongs to another certificate is refused. The certificate therefore has to be set first.
  ok = key != nullptr && SSL_CTX_use_PrivateKey(ctx.get(), key) == 1 &&
       SSL_CTX_check_private_key(ctx.get()) == 1;
  EVP_PKEY_free(key);
  if (!ok) return base::Fail(OpenSSLError("invalid server key"));
  return ctx;
}

// Building a server context costs more than a handshake's share of work
// (OpenSSL 3 loads its algorithms for each), so the few certificates in use
// keep theirs.
base::Result<CtxPtr> ServerContext(const TLSServerConfig& config) {
  static std::mutex mu;
  static std::map<std::string, CtxPtr> cache;
  constexpr size_t kMaxCached = 16;
  std::string key = config.cert_pem;
  key += '\0';
  key += config.key_pem;
  {
    // The lock covers just the lookup, and the context is built without it, so a slow build does
    // not hold up handshakes that use a cached certificate.
    std::lock_guard lock(mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  auto ctx = NewServerContext(config);
  if (!ctx) return ctx;
  std::lock_guard lock(mu);
  if (cache.size() >= kMaxCached) cache.clear();
  // Two threads may have built the same context at once. emplace keeps the entry that is already
  // there, and each caller returns the one it built, which works equally well. Failures are not
  // stored, so they are tried again.
  cache.emplace(std::move(key), *ctx);
  return ctx;
}

// Sorts OpenSSL's verification codes into the three kinds callers can tell apart: a wrong name, an
// issuer that is not trusted, and the rest. An expired certificate, for example, falls to the
// default and becomes kInvalid, with OpenSSL's wording in the text.
base::Error VerifyError(long code) {
  using Kind = base::CertificateError::Kind;
  std::string text = "tls: failed to verify certificate: ";
  text += X509_verify_cert_error_string(code);
  switch (code) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return base::CertErr(Kind::kHostnameMismatch, text);
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return base::CertErr(Kind::kUnknownAuthority, text);
    default:
      return base::CertErr(Kind::kInvalid, text);
  }
}

// Owns the wrapped connection and the SSL. Handshake has to succeed before the connection is
// handed out for Read and Write.
class TLSConn : public Conn {
 public:
  TLSConn(std::unique_ptr<Conn> raw, SSL* ssl) : raw_(std::move(raw)), ssl_(ssl) {
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    // An empty input buffer then answers "try again", which SSL_get_error reports as
    // SSL_ERROR_WANT_READ and the loops take as the sign to call Fill. An answer of 0 would look
    // like the end of the stream.
    BIO_set_mem_eof_return(rbio, -1);
    // Ownership of both BIOs passes to the SSL here. rbio_ and wbio_ are borrowed pointers, valid
    // until SSL_free, and must not be freed on their own.
    SSL_set_bio(ssl_, rbio, wbio);
    rbio_ = rbio;
    wbio_ = wbio;
  }
  ~TLSConn() override {
    raw_->Close();
    SSL_free(ssl_);
  }

  // Drives the handshake to its end; the context's end closes the
  // connection, which fails the wait for the peer.
  base::Error Handshake(const base::Context& ctx, bool client) {
    if (auto d = ctx.deadline()) {
      raw_->SetReadDeadline(*d);
      raw_->SetWriteDeadline(*d);
    }
    Conn* raw = raw_.get();
    auto stop = base::AfterFuncJoined(ctx, [raw] { raw->Close(); });
    base::Error err = DoHandshake(client);
    // A false result from stop is taken to mean that the callback has closed the connection.
    bool canceled = !stop();
    // The deadlines set above belong to the handshake. Left in place, they would cut off later
    // reads and writes on the finished connection.
    raw_->SetReadDeadline({});
    raw_->SetWriteDeadline({});
    // Closing the connection makes the blocked read or write fail with an error that says nothing
    // of the cause, so the context's own error is reported in its place. A handshake that failed
    // by itself keeps its error.
    if (err && canceled && ctx.err()) {
      return base::NetErr("tls handshake", raw_->RemoteAddr(), ctx.err(),
                          base::Is(ctx.err(), base::ErrDeadlineExceeded()));
    }
    return err;
  }

  // Returns decrypted bytes, or 0 at the end of the stream. Each round tries the record layer
  // first and reads from the wrapped connection only when that has no complete record to give.
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    std::lock_guard reading(read_mu_);
    for (;;) {
      size_t got = 0;
      int rc;
      int err;
      size_t pending;
      {
        std::lock_guard lock(ssl_mu_);
        // SSL_get_error also looks at this thread's error queue, so an old entry left there could
        // turn a plain SSL_ERROR_WANT_READ into a failure.
        ERR_clear_error();
        rc = SSL_read_ex(ssl_, buf, n, &got);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        // Reading can produce output too, such as the answer to a key update. The size is noted
        // under the lock and the sending happens after it is released, because FlushOut takes
        // write_mu_ and then ssl_mu_ itself.
        pending = BIO_ctrl_pending(wbio_);
      }
      // A failed send shows up on the next write.
      if (pending > 0) (void)FlushOut();
      if (rc == 1) return got;
      // The peer sent close_notify, the orderly end of the stream.
      if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (err != SSL_ERROR_WANT_READ) {
        return base::Fail(base::NetErr("read", raw_->RemoteAddr(),
                                       base::Error::New(OpenSSLError("record layer"))));
      }
      auto more = Fill();
      if (!more) return base::Fail(more.error());
      if (*more == 0) return size_t{0};  // the peer closed without close_notify
    }
  }

  // Encrypts all of data into memory, then sends it in one call on the wrapped connection. The
  // result counts the caller's bytes, not the larger number of encrypted ones.
  base::Result<size_t> Write(std::string_view data) override {
    if (data.empty()) return size_t{0};
    // Held over both encryption and sending: records are numbered as they are encrypted, and the
    // peer rejects them if two writers put them on the wire in another order.
    std::lock_guard writing(write_mu_);
    std::string out;
    {
      std::lock_guard lock(ssl_mu_);
      ERR_clear_error();
      size_t put = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &put) != 1 || put != data.size()) {
        return base::Fail(base::NetErr("write", raw_->RemoteAddr(),
                                       base::Error::New(OpenSSLError("record layer"))));
      }
      Drain(&out);
    }
    // ssl_mu_ is released by now, so a send that blocks on a slow peer does not keep Read from
    // decrypting.
    if (auto w = raw_->Write(out); !w) return base::Fail(w.error());
    return data.size();
  }

  // Takes no lock, so it can be called while a Read or Write is blocked holding its own. It sends
  // no close_notify; CloseWrite does that.
  base::Error Close() override { return raw_->Close(); }

  // Ends the sending direction only. close_notify has to go out before the wrapped connection's
  // write side closes, and write_mu_ puts it after the records of earlier writes.
  base::Error CloseWrite() override {
    std::lock_guard writing(write_mu_);
    std::string out;
    {
      std::lock_guard lock(ssl_mu_);
      SSL_shutdown(ssl_);  // queues close_notify
      ERR_clear_error();
      Drain(&out);
    }
    if (!out.empty()) {
      if (auto w = raw_->Write(out); !w) return w.error();
    }
    return raw_->CloseWrite();
  }

  base::Error SetReadDeadline(base::Clock::time_point t) override {
    return raw_->SetReadDeadline(t);
  }
  base::Error SetWriteDeadline(base::Clock::time_point t) override {
    return raw_->SetWriteDeadline(t);
  }
  // Counts bytes that are already decrypted; encrypted input still waiting in rbio_ is not
  // included.
  size_t Buffered() const override {
    std::lock_guard lock(ssl_mu_);
    return static_cast<size_t>(SSL_pending(ssl_));
  }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }

  // The negotiated state, once the handshake is done.
  TLSPeerState PeerState() const {
    std::lock_guard lock(ssl_mu_);
    TLSPeerState state;
    state.version = SSL_version(ssl_);
    const unsigned char* proto = nullptr;
    unsigned proto_len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &proto_len);
    if (proto != nullptr) state.protocol.assign(reinterpret_cast<const char*>(proto), proto_len);
    auto add = [&state](X509* cert) {
      // With a null pointer i2d_X509 allocates the buffer itself, which is why it is released with
      // OPENSSL_free below.
      unsigned char* der = nullptr;
      int len = i2d_X509(cert, &der);
      if (len > 0) state.chain_der.emplace_back(reinterpret_cast<const char*>(der), len);
      OPENSSL_free(der);
    };
    X509* leaf = SSL_get0_peer_certificate(ssl_);
    if (leaf != nullptr) {
      add(leaf);
      // A client's view of the chain starts with the server's own
      // certificate; a server's leaves the client's out.
      if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
          X509* c = sk_X509_value(chain, i);
          if (X509_cmp(c, leaf) != 0) add(c);
        }
      }
    }
    return state;
  }

 private:
  // Repeats three steps until the handshake is done or fails: let OpenSSL advance, send what it
  // produced, read what the peer answers.
  base::Error DoHandshake(bool client) {
    if (client) {
      SSL_set_connect_state(ssl_);
    } else {
      SSL_set_accept_state(ssl_);
    }
    for (;;) {
      int rc;
      int err;
      std::string out;
      {
        std::lock_guard lock(ssl_mu_);
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        Drain(&out);
      }
      // Sent before the result is looked at: a finished handshake may still have a last message to
      // deliver, and a failed one an alert that tells the peer why.
      if (!out.empty()) {
        if (auto w = raw_->Write(out); !w)
          return base::NetErr("tls handshake", raw_->RemoteAddr(), w.error());
      }
      if (rc == 1) return {};
      if (err != SSL_ERROR_WANT_READ) {
        long verify = SSL_get_verify_result(ssl_);
        if (client && verify != X509_V_OK) {
          ERR_clear_error();
          return VerifyError(verify);
        }
        // A TLS peer's first record is a handshake (0x16) or an alert (0x15). A web server without
        // TLS that answers "HTTP/1.1 400" leaves "HTTP/" in first_bytes_, whose first byte is
        // 0x48, and gets the more helpful error.
        if (!first_bytes_.empty() && first_bytes_[0] != 0x16 && first_bytes_[0] != 0x15) {
          ERR_clear_error();
          if (first_bytes_.starts_with("HTTP/")) return base::PlainHTTPOverTLSErr();
          return base::TLSRecordHeaderErr(first_bytes_);
        }
        return base::Error::New(OpenSSLError("handshake failed"));
      }
      auto more = Fill();
      if (!more) return base::NetErr("tls handshake", raw_->RemoteAddr(), more.error());
      if (*more == 0) {
        // The same test for a peer that sent something short and closed, before OpenSSL had enough
        // bytes to reject it. Otherwise the close is reported as an end of input.
        if (!first_bytes_.empty() && first_bytes_[0] != 0x16 && first_bytes_[0] != 0x15) {
          if (first_bytes_.starts_with("HTTP/")) return base::PlainHTTPOverTLSErr();
          return base::TLSRecordHeaderErr(first_bytes_);
        }
        return base::NetErr("tls handshake", raw_->RemoteAddr(), base::ErrEOF());
      }
    }
  }

  // Reads from the wrapped connection into the record layer; 0 at its end.
  base::Result<size_t> Fill() {
    char tmp[16 * 1024];
    // This read may block, so it runs without ssl_mu_ and writers can go on meanwhile. The lock is
    // taken only to hand the bytes over.
    auto got = raw_->Read(tmp, sizeof tmp);
    if (!got) return base::Fail(got.error());
    if (*got == 0) return size_t{0};
    // Keeps five bytes, the length of a TLS record header. If the first read brings 3 bytes and
    // the second 100, only 2 of the second are added.
    if (first_bytes_.size() < 5)
      first_bytes_.append(tmp, std::min<size_t>(*got, 5 - first_bytes_.size()));
    std::lock_guard lock(ssl_mu_);
    BIO_write(rbio_, tmp, static_cast<int>(*got));
    return *got;
  }

  // Moves the record layer's output into out (ssl_mu_ held). It is read
  // out of the buffer rather than copied and the buffer reset: a reset
  // clears all the room the buffer ever grew to, so after one large write
  // every small one would pay for clearing it.
  void Drain(std::string* out) {
    const size_t len = BIO_ctrl_pending(wbio_);
    if (len == 0) return;
    const size_t have = out->size();
    // Text already in out keeps its place and new bytes follow it. The lambda returns the final
    // length, so a failed read, which gives a negative count, leaves out as it was.
    out->resize_and_overwrite(have + len, [&](char* p, size_t) {
      int got = BIO_read(wbio_, p + have, static_cast<int>(len));
      return have + static_cast<size_t>(std::max(got, 0));
    });
  }

  // Sends what the record layer produced while reading (alerts, key
  // updates), in order with the writers.
  base::Error FlushOut() {
    // Must be called without ssl_mu_ held. Between the caller's look at the pending size and this
    // lock a writer may have drained the output already, in which case nothing is left to send.
    std::lock_guard writing(write_mu_);
    std::string out;
    {
      std::lock_guard lock(ssl_mu_);
      Drain(&out);
    }
    if (out.empty()) return {};
    if (auto w = raw_->Write(out); !w) return w.error();
    return {};
  }

  std::unique_ptr<Conn> raw_;
  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  mutable std::mutex ssl_mu_;  // the SSL object and its buffers
  std::mutex write_mu_;        // order of bytes on the wire
  std::mutex read_mu_;         // one reader at a time
  std::string first_bytes_;    // the peer's first bytes, to name a non-TLS peer
};

bool IsIPAddress(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Accepts every certificate: a link's own check decides after the handshake.
int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

// The server's choice of protocol: the first of its own that the client
// offers; none ends the handshake.
int SelectLinkProtocol(SSL*, const unsigned char** out, unsigned char* outlen,
                       const unsigned char* in, unsigned inlen, void* arg) {
  const auto* wanted = static_cast<const std::vector<std::string>*>(arg);
  // The outer loop runs over the server's own list, so its order wins: with "b", "a" wanted and
  // "a", "b" offered, the result is "b".
  for (const std::string& want : *wanted) {
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      // Stops at an entry that claims more than is left: with inlen 5, i 3 and a length of 4, 3 +
      // 1 + 4 is past the end.
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Keeps the list alive together with the context, whose callback holds a plain pointer to it. The
// object stays in one place behind a shared_ptr, since moving it would leave that pointer stale.
struct LinkContext {
  CtxPtr ctx;
  std::vector<std::string> protocols;  // what the selection callback reads
};

base::Result<std::shared_ptr<LinkContext>> NewLinkContext(const TLSLinkConfig& config) {
  auto link = std::make_shared<LinkContext>();
  link->protocols = config.protocols;
  link->ctx = CtxPtr(SSL_CTX_new(config.server ? TLS_server_method() : TLS_client_method()),
                     CtxDeleter());
  SSL_CTX* c = link->ctx.get();
  if (c == nullptr) return base::Fail(OpenSSLError("new context"));
  if (SSL_CTX_set_min_proto_version(c, config.min_version) != 1 ||
      SSL_CTX_set_max_proto_version(c, config.max_version) != 1) {
    return base::Fail(OpenSSLError("set protocol versions"));
  }
  SSL_CTX_set_mode(c, SSL_MODE_AUTO_RETRY);
  // The three settings work together: the option covers tickets up to TLS 1.2, the count of 0
  // covers those a TLS 1.3 server sends after the handshake, and the last turns off the session
  // cache.
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(c, 0);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  // The callback overrides the result of verification, but SSL_VERIFY_PEER is still needed for a
  // server to ask for a certificate. The extra flag ends the handshake when the client sends none,
  // which the callback would not see.
  SSL_CTX_set_verify(c,
                     config.server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                                   : SSL_VERIFY_PEER,
                     AcceptAnyCertificate);
  const auto* cert_bytes = reinterpret_cast<const unsigned char*>(config.cert_der.data());
  // d2i_X509 moves the pointer it is given past the parsed bytes, hence the separate variable.
  X509* cert = d2i_X509(nullptr, &cert_bytes, static_cast<long>(config.cert_der.size()));
  bool ok = cert != nullptr && SSL_CTX_use_certificate(c, cert) == 1;
  X509_free(cert);
  if (!ok) return base::Fail(OpenSSLError("invalid link certificate"));
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(config.key_der.data());
  EVP_PKEY* key =
      d2i_AutoPrivateKey(nullptr, &key_bytes, static_cast<long>(config.key_der.size()));
  ok = key != nullptr && SSL_CTX_use_PrivateKey(c, key) == 1 && SSL_CTX_check_private_key(c) == 1;
  EVP_PKEY_free(key);
  if (!ok) return base::Fail(OpenSSLError("invalid link key"));
  if (config.server) {
    // Points at the copy in link, not at config, so the callback does not depend on the caller's
    // object.
    SSL_CTX_set_alpn_select_cb(c, SelectLinkProtocol, &link->protocols);
  } else if (!config.protocols.empty()) {
    std::string wire;
    for (const auto& p : config.protocols) {
      wire += static_cast<char>(p.size());
      wire += p;
    }
    SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  return link;
}

}  // namespace

std::string OpenSSLErrorText(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string out(what);
  if (code != 0) {
    // ERR_error_string_n cuts the text to the buffer and always terminates it.
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  // Drops whatever else is queued, so that it is not blamed on a later call on this thread.
  ERR_clear_error();
  return out;
}

// Owns conn from the start and closes it on every failure. The link context stays in scope through
// the handshake, when the protocol callback reads its list.
base::Result<std::unique_ptr<Conn>> TLSLink(const base::Context& ctx, std::unique_ptr<Conn> conn,
                                            const TLSLinkConfig& config) {
  auto link = NewLinkContext(config);
  if (!link) {
    conn->Close();
    return base::Fail(link.error());
  }
  SSL* ssl = SSL_new((*link)->ctx.get());
  if (ssl == nullptr) {
    conn->Close();
    return base::Fail(OpenSSLError("new connection"));
  }
  auto tls = std::make_unique<TLSConn>(std::move(conn), ssl);
  if (base::Error err = tls->Handshake(ctx, !config.server)) {
    tls->Close();
    return base::Fail(err);
  }
  // Runs only now because the negotiated protocol and the peer's certificates are known once the
  // handshake is done. An empty function is skipped, as calling it would throw.
  if (config.check) {
    if (base::Error err = config.check(tls->PeerState())) {
      tls->Close();
      return base::Fail(err);
    }
  }
  return std::unique_ptr<Conn>(std::move(tls));
}

base::Result<std::unique_ptr<Conn>> TLSClient(const base::Context& ctx, std::unique_ptr<Conn> conn,
                                              const TLSConfig& config, std::string_view host) {
  auto sslctx = ClientContext(config);
  if (!sslctx) {
    conn->Close();
    return base::Fail(sslctx.error());
  }
  std::string name = config.server_name.empty() ? std::string(host) : config.server_name;
  // Turns "[::1]" into "::1", the form the address parser and the certificate check expect. The
  // size test also keeps front and back away from an empty string.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  SSL* ssl = SSL_new(sslctx->get());
  if (ssl == nullptr) {
    conn->Close();
    return base::Fail(OpenSSLError("new connection"));
  }
  auto tls = std::make_unique<TLSConn>(std::move(conn), ssl);
  const bool ip = IsIPAddress(name);
  // SNI carries host names only, so an address is not sent.
  if (!ip && !name.empty()) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!config.insecure_skip_verify) {
    // From here on tls owns the connection, and its destructor closes it on each early return.
    if (name.empty()) return base::Fail(base::Error::New("tls: no server name to verify"));
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Refuses patterns such as "w*.example.com", where the wildcard is only part of a label;
    // "*.example.com" still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // The expected name has to be set before the handshake, because OpenSSL compares it while
    // verifying the chain. Addresses and host names are matched against different entries of the
    // certificate.
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (ok != 1) return base::Fail(OpenSSLError("set host name"));
  }
  if (base::Error err = tls->Handshake(ctx, true)) return base::Fail(err);
  return std::unique_ptr<Conn>(std::move(tls));
}

base::Error CheckTLSServerConfig(const TLSServerConfig& config) {
  // Goes through the same cache as TLSServer, so a successful check also leaves the context ready
  // for the first connection.
  auto sslctx = ServerContext(config);
  return sslctx ? base::Error{} : sslctx.error();
}

base::Result<std::unique_ptr<Conn>> TLSServer(const base::Context& ctx, std::unique_ptr<Conn> conn,
                                              const TLSServerConfig& config) {
  auto sslctx = ServerContext(config);
  if (!sslctx) {
    conn->Close();
    return base::Fail(sslctx.error());
  }
  SSL* ssl = SSL_new(sslctx->get());
  if (ssl == nullptr) {
    conn->Close();
    return base::Fail(OpenSSLError("new connection"));
  }
  auto tls = std::make_unique<TLSConn>(std::move(conn), ssl);
  if (base::Error err = tls->Handshake(ctx, false)) return base::Fail(err);
  return std::unique_ptr<Conn>(std::move(tls));
}

}  // namespace tolv::web
