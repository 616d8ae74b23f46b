/*
 * Turns an open connection to a proxy into a tunnel to a target through a fixed sequence of writes
 * and exact-length reads. Target and credentials are checked and encoded before the first byte
 * goes out, so bad input never reaches the proxy. Then come the greeting, an optional password
 * exchange and the connect request, each answered before the next is sent. Error exits close the
 * connection; on success it is handed back positioned at the first tunnelled byte.
 */
#include "internal/foundation/web/socks5.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

#include "internal/foundation/url/url.h"
#include "internal/foundation/web/connect_proxy.h"

namespace tolv::web {

namespace {

// Loops because one Read may deliver only part of a message. It never asks for more than the n
// bytes wanted, so bytes behind the message stay unread; a close before n bytes is an error.
base::Error ReadFull(Conn& c, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    base::Result<size_t> r = c.Read(buf + got, n - got);
    if (!r) return r.error();
    if (*r == 0) return base::ErrUnexpectedEOF();
    got += *r;
  }
  return {};
}

// Null for a code outside the table; message() then prints the number, as in "unknown error 9".
const char* ReplyText(int code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return nullptr;
  }
}

}  // namespace

std::string SOCKS5ReplyError::message() const {
  const char* t = ReplyText(code_);
  return "socks connect " + target_ + ": " +
         (t ? std::string(t) : "unknown error " + std::to_string(code_));
}

base::Result<std::unique_ptr<Conn>> SOCKS5DialWithConn(const base::Context& ctx,
                                                       std::unique_ptr<Conn> conn,
                                                       std::string_view target,
                                                       const std::optional<SOCKS5Auth>& auth) {
  // Needs conn still owned here, so it must not run after conn is returned. If the context ended
  // the operation, the step's text is kept but the cause becomes the context's.
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<Conn>> {
    conn->Close();
    if (base::Error ended = EndedBy(ctx, e)) e = base::WithCause(e.message(), ended);
    return base::Fail(std::move(e));
  };
  base::Result<std::pair<std::string, std::string>> hp = url::SplitHostPort(target);
  if (!hp) return fail(base::Error::New("socks connect: invalid target address"));
  const std::string& host = hp->first;
  unsigned port = 0;
  {
    const std::string& p = hp->second;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // The whole string must be digits: from_chars stops at the first other character, so "80x" is
    // caught by the end check.
    if (ec != std::errc() || end != p.data() + p.size() || p.empty() || port > 65535)
      return fail(base::Error::New("socks connect: invalid target port"));
  }
  std::string addr;
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    addr.push_back('\x01');
    addr.append(reinterpret_cast<const char*>(&a4), 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    addr.push_back('\x04');
    addr.append(reinterpret_cast<const char*>(&a6), 16);
  } else {
    if (host.empty() || host.size() > 255)
      return fail(base::Error::New("socks connect: target host name too long"));
    addr.push_back('\x03');
    // The length travels in one byte, hence the limit of 255 above.
    addr.push_back(static_cast<char>(host.size()));
    addr.append(host);
  }
  if (auth && (auth->user.empty() || auth->user.size() > 255 || auth->password.size() > 255))
    return fail(base::Error::New("socks connect: user name or password of invalid length"));

  if (std::optional<base::Clock::time_point> d = ctx.deadline()) {
    conn->SetReadDeadline(*d);
    conn->SetWriteDeadline(*d);
  }
  CloseWhenDone watch(ctx, conn.get());
  // Once the watch exists, errors leave through here, so that it is released before conn is
  // closed.
  auto failed = [&](base::Error e) {
    watch.Release();
    return fail(std::move(e));
  };

  // The explicit lengths keep the zero byte, which would otherwise end the literal.
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (base::Result<size_t> w = conn->Write(hello); !w)
    return failed(base::Wrap(w.error(), "socks write greeting"));
  char reply[2];
  if (base::Error e = ReadFull(*conn, reply, 2))
    return failed(base::Wrap(e, "socks read greeting"));
  if (reply[0] != 5) return failed(base::Error::New("socks unexpected protocol version"));
  // A proxy may pick no authentication even when credentials were offered; the exchange is then
  // skipped. Method 2 without auth falls to the error below.
  if (reply[1] == '\x02' && auth) {
    std::string up = "\x01";
    up.push_back(static_cast<char>(auth->user.size()));
    up += auth->user;
    up.push_back(static_cast<char>(auth->password.size()));
    up += auth->password;
    if (base::Result<size_t> w = conn->Write(up); !w)
      return failed(base::Wrap(w.error(), "socks write authentication"));
    char st[2];
    if (base::Error e = ReadFull(*conn, st, 2))
      return failed(base::Wrap(e, "socks read authentication reply"));
    if (st[0] != 1 || st[1] != 0)
      return failed(base::Error::New("socks username/password authentication failed"));
  } else if (reply[1] != '\x00') {
    return failed(base::Error::New("socks no acceptable authentication methods"));
  }

  std::string req("\x05\x01\x00", 3);
  req += addr;
  // High byte first: 443 is sent as 01 bb.
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  if (base::Result<size_t> w = conn->Write(req); !w)
    return failed(base::Wrap(w.error(), "socks write connect request"));
  char head[4];
  if (base::Error e = ReadFull(*conn, head, 4))
    return failed(base::Wrap(e, "socks read connect reply"));
  if (head[0] != 5) return failed(base::Error::New("socks unexpected protocol version"));
  // The cast keeps codes above 127 positive: ff is reported as 255, not -1.
  if (head[1] != 0)
    return failed(base::Error(std::make_shared<SOCKS5ReplyError>(
        std::string(target), static_cast<unsigned char>(head[1]))));
  size_t skip = 0;
  switch (head[3]) {
    case 1:
      skip = 4;
      break;
    case 4:
      skip = 16;
      break;
    case 3: {
      char len = 0;
      if (base::Error e = ReadFull(*conn, &len, 1))
        return failed(base::Wrap(e, "socks read connect reply"));
      skip = static_cast<unsigned char>(len);
      break;
    }
    default:
      return failed(base::Error::New("socks unknown address type in reply"));
  }
  // The bound address and its two port bytes are unused but must be read, or the caller would take
  // them for the target's first bytes. A 9-byte name means 11 bytes here.
  std::string bound(skip + 2, '\0');
  if (base::Error e = ReadFull(*conn, bound.data(), bound.size()))
    return failed(base::Wrap(e, "socks read connect reply"));
  // A cancellation can arrive after the last read succeeded, so a false Release turns even a
  // finished negotiation into a failure.
  if (!watch.Release()) return fail(base::WithCause("socks connect cancelled", ctx.err()));
  conn->SetReadDeadline({});
  conn->SetWriteDeadline({});
  return conn;
}

}  // namespace tolv::web
