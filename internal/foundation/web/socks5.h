// The client side of SOCKS5 (RFC 1928) with user name and password
// authentication (RFC 1929), negotiated over an already open connection to
// the proxy. Only CONNECT is asked for.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/web/conn.h"

namespace tolv::web {

struct SOCKS5Auth {
  std::string user;
  std::string password;
};

// The proxy answered the CONNECT with a failure code (RFC 1928 section 6):
// "socks connect <target>: <text of the code>".
class SOCKS5ReplyError : public base::ErrorNode {
 public:
  SOCKS5ReplyError(std::string target, int code) : target_(std::move(target)), code_(code) {}
  std::string message() const override;
  int code() const { return code_; }

 private:
  std::string target_;
  int code_;
};

// Negotiates a CONNECT to target ("host:port", "[v6]:port") over conn. An
// IP literal goes as an address, any other host as a domain name that the
// proxy resolves. The methods offered are "no authentication" alone, or it
// and user name/password when auth is set. The context's deadline is set
// on conn for the negotiation and cleared after it; its cancellation closes
// conn. On failure conn is closed; texts name the target, never the
// credentials.
base::Result<std::unique_ptr<Conn>> SOCKS5DialWithConn(const base::Context& ctx,
                                                       std::unique_ptr<Conn> conn,
                                                       std::string_view target,
                                                       const std::optional<SOCKS5Auth>& auth);

}  // namespace tolv::web
