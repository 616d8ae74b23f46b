/*
 * Speaks HTTP/1.1 to the controller over the pipes of child processes instead of sockets.
 * GuestAPI::Request hands a request to a client whose transport reuses an idle connection or calls
 * the dialer, which starts a process in DialTunnel and wraps its pipe ends in a TunnelConn.
 * Closing that connection, by the pool or by destruction, ends the process and waits for it.
 * CheckHealth and SetBrowserHome are Request calls with a time limit.
 */
#include "internal/browser/guest_api.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/web/client.h"
#include "internal/web/dialer.h"
#include "internal/web/fd_conn.h"

namespace tolv::browser {

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr int kMaxIdle = 4;
constexpr size_t kMaxReply = 1 << 20;

// Dials by starting the tunnel process; the connection is its pipes, and
// the process ends (its group is killed) when the connection's context
// ends with the connection's close.
base::Result<std::unique_ptr<web::Conn>> DialTunnel(const TunnelCommand& tunnel) {
  // The command is built anew on each dial, so a tunnel that can't be built fails that request
  // before a process exists.
  auto cmd = tunnel();
  if (!cmd) return base::Fail(cmd.error());
  cmd->in = proc::Input::Pipe();
  cmd->out = proc::Sink::Pipe();
  // With the error output discarded, a tunnel that dies shows up as a failed or ended stream,
  // without the child's own text.
  cmd->err = proc::Sink::Null();
  // The process lives as long as the connection, not as long as the dial:
  // it gets a context of its own, ended when the connection closes.
  auto [life, cancel] = base::WithCancel(base::Context::Background());
  auto child = proc::Start(life, std::move(*cmd));
  if (!child) {
    cancel();
    return base::Fail(child.error());
  }
  std::shared_ptr<proc::Child> process(std::move(*child));
  // The directions cross: the child's input is the end to write to, its output the end to read
  // from, hence NewFdConn(out, in).
  const int in = process->in().Release();
  const int out = process->out().Release();
  auto conn = web::NewFdConn(out, in);
  if (!conn) {
    // Cancel comes before Wait; otherwise Wait would sit on a child that nobody told to end.
    cancel();
    (void)process->Wait();
    return base::Fail(conn.error());
  }
  // Ends and waits for the process once the connection is closed.
  class TunnelConn : public web::Conn {
   public:
    TunnelConn(std::unique_ptr<web::Conn> inner, std::shared_ptr<proc::Child> process,
               base::CancelFunc cancel)
        : inner_(std::move(inner)), process_(std::move(process)), cancel_(std::move(cancel)) {}
    ~TunnelConn() override { (void)Close(); }
    base::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
    base::Result<size_t> Write(std::string_view data) override { return inner_->Write(data); }
    // The pipes close first, then the process is cancelled and awaited. The once flag lets the
    // destructor follow an explicit Close without cancelling and waiting again.
    base::Error Close() override {
      base::Error err = inner_->Close();
      std::call_once(closed_, [this] {
        cancel_();
        (void)process_->Wait();
      });
      return err;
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
    std::string RemoteAddr() const override { return std::string(kControllerAddress); }

   private:
    std::unique_ptr<web::Conn> inner_;
    std::shared_ptr<proc::Child> process_;
    base::CancelFunc cancel_;
    std::once_flag closed_;
  };
  return std::unique_ptr<web::Conn>(
      std::make_unique<TunnelConn>(std::move(*conn), std::move(process), std::move(cancel)));
}

}  // namespace

base::Error WrapBrowserControl(const base::Error& cause) {
  // A null cause stays null, so a success can be passed through without turning into an error.
  if (!cause) return {};
  return base::Error(std::make_shared<BrowserControlError>(cause));
}

GuestAPI::GuestAPI(TunnelCommand tunnel) {
  web::TransportOptions o;
  o.dialer = std::make_shared<web::DialerFunc>(
      [tunnel = std::move(tunnel)](const base::Context&, std::string_view, std::string_view) {
        return DialTunnel(tunnel);
      });
  o.max_idle_conns = kMaxIdle;
  o.max_idle_conns_per_host = kMaxIdle;
  o.idle_conn_timeout = kIdleTimeout;
  transport_ = std::make_shared<web::Transport>(std::move(o));
  web::ClientOptions c;
  c.transport = transport_;
  c.check_redirect = web::RefuseRedirects(base::Error::New("redirect refused"));
  client_ = std::make_unique<web::Client>(std::move(c));
}

GuestAPI::~GuestAPI() { transport_->CloseIdleConnections(); }

void GuestAPI::CloseIdleConnections() { transport_->CloseIdleConnections(); }

uint64_t GuestAPI::Dials() const { return transport_->Dials(); }

base::Result<std::string> GuestAPI::Request(const base::Context& ctx, const std::string& token,
                                            std::string_view method, std::string_view path,
                                            std::string body) {
  // The path is appended without a separator, so it must begin with a slash.
  const std::string url = "http://" + std::string(kControllerAddress) + std::string(path);
  // Remembered here because the body is moved away before the content type is set.
  const bool has_body = !body.empty();
  auto req = has_body ? web::NewRequest(ctx, method, url, std::move(body))
                      : web::NewRequest(ctx, method, url);
  if (!req) return base::Fail(req.error());
  req->header.Set("Authorization", "Bearer " + token);
  if (has_body) req->header.Set("Content-Type", "application/json");
  auto resp = client_->Do(std::move(*req));
  if (!resp) return base::Fail(resp.error());
  // The body is closed before the read result and the status are looked at, so no error return
  // leaves it open.
  auto text = web::ReadAllLimited(resp->body.get(), kMaxReply);
  (void)resp->body->Close();
  if (!text) return base::Fail(text.error());
  if (resp->status < 200 || resp->status > 299) {
    return base::Fail("browser controller " + std::string(path) + ": HTTP " +
                      std::to_string(resp->status));
  }
  return std::move(*text);
}

base::Error CheckHealth(GuestAPI& api, const base::Context& ctx, const std::string& token) {
  // The earlier of the caller's context and kControlTimeout applies. Request returns a text
  // already read in full, so cancelling straight afterwards can't cut it short.
  auto [limited, cancel] = base::WithTimeout(ctx, kControlTimeout);
  auto reply = api.Request(limited, token, "GET", "/health");
  cancel();
  if (!reply) return WrapBrowserControl(reply.error());
  return {};
}

base::Error SetBrowserHome(GuestAPI& api, const base::Context& ctx, const std::string& token,
                           const std::string& url) {
  auto [limited, cancel] = base::WithTimeout(ctx, kControlTimeout);
  // Building the body with nlohmann escapes quotes and backslashes in the URL. dump() throws on
  // invalid UTF-8, so url must be valid. A failure is returned as Request gave it, without
  // BrowserControlError.
  auto reply = api.Request(limited, token, "POST", "/homepage", nlohmann::json{{"url", url}}.dump());
  cancel();
  return reply ? base::Error{} : reply.error();
}

}  // namespace tolv::browser
