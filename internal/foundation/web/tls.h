// TLS over any Conn, on OpenSSL: the client side verifies the peer's
// certificate chain and host name by default (system trust store, or a pool
// of PEM certificates given instead) and sends SNI; the server side exists
// for local endpoints and tests.
//
// One thread may read while another writes: the record layer runs over
// memory buffers under a short lock, and only the wrapped connection's own
// reads and writes block.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/web/conn.h"

namespace tolv::web {

// The newest OpenSSL error of this thread as "what: <error>" (just what
// when there is none), clearing the thread's error queue.
std::string OpenSSLErrorText(std::string_view what);

struct TLSConfig {
  // PEM certificates to trust instead of the system's trust store; empty
  // for the system store.
  std::string root_cas_pem;
  // The name to verify the certificate against and to send as SNI; empty
  // for the host that was dialed. An IP address is checked against the
  // certificate's IP addresses and is not sent as SNI.
  std::string server_name;
  // Accepts any certificate. Only for tests and explicitly unsafe modes.
  bool insecure_skip_verify = false;
  // Protocols offered with ALPN ("http/1.1"); none when empty.
  std::vector<std::string> next_protos;
};

struct TLSServerConfig {
  std::string cert_pem;  // the certificate, followed by its chain
  std::string key_pem;   // its private key
};

// Runs the client handshake over conn within ctx (its deadline and its
// cancellation end the handshake; conn is closed then). A certificate that
// fails verification gives a base::CertificateError; a peer that does not
// speak TLS a base::TLSRecordHeaderError (or a base::PlainHTTPOverTLSError
// when it answered with HTTP).
base::Result<std::unique_ptr<Conn>> TLSClient(const base::Context& ctx, std::unique_ptr<Conn> conn,
                                              const TLSConfig& config, std::string_view host);

// Checks that the certificate and key load and belong together.
base::Error CheckTLSServerConfig(const TLSServerConfig& config);

// Runs the server handshake over conn within ctx.
base::Result<std::unique_ptr<Conn>> TLSServer(const base::Context& ctx, std::unique_ptr<Conn> conn,
                                              const TLSServerConfig& config);

// ---- Links between two ends that trust each other by their own check ----------

// What a link's check sees once the handshake is done.
struct TLSPeerState {
  int version = 0;        // the protocol version (0x0304 for TLS 1.3)
  std::string protocol;   // the application protocol negotiated, empty when none
  std::vector<std::string> chain_der;  // the peer's certificates, its own first
};

// A TLS link where neither end has a name or an authority: each presents a
// certificate of its own and the check decides whether the peer is the one
// expected. No session ticket is issued and no session is ever resumed.
struct TLSLinkConfig {
  bool server = false;
  // The end's own certificate and private key (DER, PKCS#8 for the key), in
  // memory; the key stays the caller's and is not copied beyond the
  // handshake's own use.
  std::string_view cert_der;
  std::string_view key_der;
  // The application protocols offered (client) or accepted (server); one
  // must be negotiated, a server refuses a client that offers none of them.
  std::vector<std::string> protocols;
  // Runs after the handshake on the negotiated state, in either role; an
  // error closes the connection and is returned. A server requires the
  // client's certificate; neither side verifies a chain against any
  // authority or name.
  std::function<base::Error(const TLSPeerState&)> check;
  // The versions allowed, TLS 1.3 only unless a test narrows them.
  int min_version = 0x0304;
  int max_version = 0x0304;
};

// Runs the link's handshake over conn within ctx (its end closes conn) and
// then the check.
base::Result<std::unique_ptr<Conn>> TLSLink(const base::Context& ctx, std::unique_ptr<Conn> conn,
                                            const TLSLinkConfig& config);

}  // namespace tolv::web
