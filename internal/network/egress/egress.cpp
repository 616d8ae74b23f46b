#include "internal/network/egress/egress.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "internal/foundation/base/net_error.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/dnswire/dnswire.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/foundation/web/connect_proxy.h"
#include "internal/foundation/web/socket.h"
#include "internal/foundation/web/socks5.h"
#include "internal/foundation/web/tls.h"

namespace tolv::network::egress {

namespace {

using namespace std::chrono_literals;

class SplitConn : public web::Conn {
 public:
  SplitConn(std::unique_ptr<web::Conn> inner, std::chrono::nanoseconds delay)
      : inner_(std::move(inner)), delay_(delay) {}

  base::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }

  base::Result<size_t> Write(std::string_view data) override {
    if (done_first_.load()) return inner_->Write(data);
    std::unique_lock first(mu_);
    if (done_first_.load()) {
      first.unlock();
      return inner_->Write(data);
    }
    struct Passed {
      std::atomic<bool>& flag;
      ~Passed() { flag.store(true); }
    } passed{done_first_};
    const auto* b = reinterpret_cast<const unsigned char*>(data.data());
    bool hello = data.size() > 1000 && b[0] == 22 && b[1] == 3 && b[2] <= 4 && b[5] == 1;
    if (!hello) return inner_->Write(data);
    DisableNagle(*inner_);
    base::Result<size_t> head = inner_->Write(data.substr(0, 600));
    if (!head) return head;
    if (delay_.count() > 0) {
      std::unique_lock lock(close_mu_);
      if (close_cv_.wait_for(lock, delay_, [&] { return closed_; }))
        return base::Fail(base::ErrClosed());
    }
    base::Result<size_t> rest = inner_->Write(data.substr(*head));
    if (!rest) return base::Fail(rest.error());
    return *head + *rest;
  }

  base::Error Close() override {
    {
      std::lock_guard lock(close_mu_);
      closed_ = true;
    }
    close_cv_.notify_all();
    return inner_->Close();
  }
  base::Error CloseWrite() override { return inner_->CloseWrite(); }
  base::Error SetReadDeadline(base::Clock::time_point t) override {
    return inner_->SetReadDeadline(t);
  }
  base::Error SetWriteDeadline(base::Clock::time_point t) override {
    return inner_->SetWriteDeadline(t);
  }
  size_t Buffered() const override { return inner_->Buffered(); }
  bool InputReady() override { return inner_->InputReady(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  std::unique_ptr<web::Conn> inner_;
  std::chrono::nanoseconds delay_;
  std::atomic<bool> done_first_{false};
  std::mutex mu_;  // held by the first write
  std::mutex close_mu_;
  std::condition_variable close_cv_;
  bool closed_ = false;
};

class EgressDialer : public web::Dialer {
 public:
  explicit EgressDialer(std::shared_ptr<const Egress> e) : e_(std::move(e)) {}
  base::Result<std::unique_ptr<web::Conn>> Dial(const base::Context& ctx, std::string_view network,
                                                std::string_view address) override {
    return e_->DialContext(ctx, network, address);
  }

 private:
  std::shared_ptr<const Egress> e_;
};

base::Result<std::unique_ptr<web::Conn>> DialTCP(const base::Context& ctx, std::string_view address,
                                                 std::chrono::nanoseconds timeout) {
  web::TCPDialer d(web::TCPDialerOptions{.timeout = timeout, .keep_alive = 30s});
  return d.Dial(ctx, "tcp", address);
}

}  // namespace

const base::Error& ErrTCPOnly() { return base::Sentinel<ErrTCPOnly>("tolv permits TCP only"); }

base::Error ProxyConnectionError(const base::Context& ctx, std::string_view operation,
                                 const base::Error& err) {
  base::Error cause = err;
  if (ctx.done()) {
    cause = ctx.err();
  } else if (std::optional<base::Clock::time_point> d = ctx.deadline();
             d && base::Clock::now() >= *d && base::IsNetTimeout(err)) {
    cause = base::Join({base::ErrDeadlineExceeded(), err});
  }
  return usererror::Wrap(operation, cause, kProxyAdvice);
}

std::unique_ptr<web::Conn> NewClientHelloSplitConn(std::unique_ptr<web::Conn> inner,
                                                   std::chrono::nanoseconds delay) {
  return std::make_unique<SplitConn>(std::move(inner), delay);
}

void DisableNagle(web::Conn& c) {
  web::Conn* at = &c;
  while (at) {
    if (auto* s = dynamic_cast<web::SocketConn*>(at)) {
      if (web::Socket* raw = s->RawSocket()) {
        int one = 1;
        ::setsockopt(raw->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      return;
    }
    at = web::BufferedConnInner(*at);
  }
}

base::Result<std::shared_ptr<Egress>> Egress::New(const netconfig::Config& config,
                                                  EgressOptions options) {
  if (base::Error e = netconfig::Validate(config)) return base::Fail(e);
  std::shared_ptr<Egress> e(new Egress());
  if (netconfig::IsDirectManagedEgress(config)) {
    e->direct_ = true;
    e->upstream_.scheme = "direct";
    e->upstream_.host = "host";
  } else {
    base::Result<url::URL> u = url::Parse(config.EffectiveProxyURL());
    if (!u) return base::Fail("invalid proxy URL");
    e->upstream_ = *u;
  }
  e->split_ = config.tls_client_hello_split;
  e->options_ = std::move(options);
  return e;
}

bool Egress::Allows(std::string_view network, const netip::IPAddr& ip, uint16_t port) const {
  if (network != "tcp") return false;
  if (!ip.Unmap().Is4()) return false;
  return public_.Allows(network, ip, port, options_.interfaces);
}

base::Result<std::unique_ptr<web::Conn>> Egress::Wrapped(std::unique_ptr<web::Conn> c) const {
  if (!split_) return c;
  return NewClientHelloSplitConn(std::move(c), options_.split_delay);
}

base::Result<std::unique_ptr<web::Conn>> Egress::DialContext(const base::Context& parent,
                                                             std::string_view network,
                                                             std::string_view address) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") return base::Fail(ErrTCPOnly());
  auto [ctx, cancel] = base::WithTimeout(parent, options_.dial_timeout);
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};

  if (direct_) {
    base::Result<std::unique_ptr<web::Conn>> c = DialTCP(ctx, address, options_.dial_timeout);
    if (!c) return base::Fail(ProxyConnectionError(ctx, "连接宿主机托管出口", c.error()));
    return Wrapped(std::move(*c));
  }
  std::string endpoint = url::JoinHostPort(upstream_.host, upstream_.port);
  if (upstream_.scheme.starts_with("socks5")) {
    std::optional<web::SOCKS5Auth> auth;
    if (upstream_.has_user) auth = web::SOCKS5Auth{upstream_.user, upstream_.password};
    base::Result<std::unique_ptr<web::Conn>> c = DialTCP(ctx, endpoint, options_.dial_timeout);
    if (!c) return base::Fail(ProxyConnectionError(ctx, "连接指定 SOCKS5 代理", c.error()));
    base::Result<std::unique_ptr<web::Conn>> s =
        web::SOCKS5DialWithConn(ctx, std::move(*c), address, auth);
    if (!s) return base::Fail(ProxyConnectionError(ctx, "连接指定 SOCKS5 代理", s.error()));
    return Wrapped(std::move(*s));
  }
  base::Result<std::unique_ptr<web::Conn>> c = DialTCP(ctx, endpoint, options_.dial_timeout);
  if (!c) return base::Fail(ProxyConnectionError(ctx, "连接指定代理", c.error()));
  std::unique_ptr<web::Conn> conn = std::move(*c);
  if (upstream_.scheme == "https") {
    web::TLSConfig tls = options_.proxy_tls;
    tls.server_name = upstream_.host;
    base::Result<std::unique_ptr<web::Conn>> t =
        web::TLSClient(ctx, std::move(conn), tls, upstream_.host);
    if (!t) return base::Fail(ProxyConnectionError(ctx, "验证 HTTPS 代理的加密连接", t.error()));
    conn = std::move(*t);
  }
  web::ConnectRequest req{std::string(address), upstream_.has_user, upstream_.user,
                          upstream_.password};
  base::Result<std::unique_ptr<web::Conn>> tunnel = web::ConnectTunnel(ctx, std::move(conn), req);
  if (!tunnel) {
    if (const auto* st = base::As<web::ConnectStatusError>(tunnel.error()))
      return base::Fail("代理拒绝 CONNECT 请求（HTTP " + std::to_string(st->status()) +
                        "）；请求不会改为直连");
    if (base::As<web::ConnectResponseError>(tunnel.error()))
      return base::Fail(ProxyConnectionError(ctx, "读取代理 CONNECT 响应", tunnel.error()));
    return base::Fail(ProxyConnectionError(ctx, "发送代理 CONNECT 请求", tunnel.error()));
  }
  return Wrapped(std::move(*tunnel));
}

std::shared_ptr<web::Dialer> Egress::Dialer() const {
  return std::make_shared<EgressDialer>(shared_from_this());
}

std::shared_ptr<web::Transport> Egress::Transport(web::TLSConfig tls, bool keep_alive) const {
  web::TransportOptions o;
  o.dialer = Dialer();
  o.tls = std::move(tls);
  o.disable_keep_alives = !keep_alive;
  return std::make_shared<web::Transport>(std::move(o));
}

std::shared_ptr<web::Client> Egress::Client(web::TLSConfig tls) {
  web::ClientOptions o;
  o.transport = Transport(std::move(tls));
  o.timeout = 20s;
  o.check_redirect = web::RefuseRedirects(dnswire::ErrDNSRedirectRefused());
  return std::make_shared<web::Client>(std::move(o));
}

}  // namespace tolv::network::egress
