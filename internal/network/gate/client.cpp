/*
 * Talks to a network gate controller over HTTP on a Unix socket, using the control record found in
 * an instance directory. OpenGateClient checks and parses that record; the commands then build a
 * gateCommand and go through request, which sends the bearer token and accepts a status only if
 * its run id and policy match. The observed variants tie a change to a status the caller saw
 * earlier and report a stale observation when it no longer holds. Account nodes have sockets of
 * their own beside the controller's; they are requested through the controller and then probed
 * directly.
 */
#include "internal/network/gate/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/http.h"

namespace tolv::network::gate {

namespace {

constexpr size_t kMaxGateFile = 4096;
constexpr size_t kMaxStatusBody = 128 * 1024;
constexpr size_t kMaxErrorBody = 4096;
constexpr auto kGateTimeout = std::chrono::seconds(5);

constexpr std::string_view kUnreachable = "无法连接 VM 外网络门槛控制器";
constexpr std::string_view kForeignStatus = "网络门槛状态不属于当前运行实例";

// A client whose every connection goes to socket, one per request.
std::shared_ptr<web::Transport> SocketTransport(const std::string& socket) {
  auto unix = std::make_shared<web::UnixDialer>();
  web::TransportOptions t;
  t.dialer = std::make_shared<web::DialerFunc>(
      [unix, socket](const base::Context& ctx, std::string_view, std::string_view) {
        return unix->Dial(ctx, "unix", socket);
      });
  t.disable_keep_alives = true;
  return std::make_shared<web::Transport>(t);
}

// Reads at most limit + 1 bytes of an open file.
base::Result<std::string> ReadSmall(const std::string& path, size_t limit) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from waiting on a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::SysErr("open " + path, errno));
  platform::UniqueFd owned(fd);
  // The extra byte lets the caller tell a file that is too large from one that exactly fills the
  // limit.
  return platform::ReadFull(owned.get(), static_cast<int64_t>(limit) + 1, path);
}

std::string Directory(const std::string& path) { return platform::DirOf(path); }

}  // namespace

// Used both for a 412 reply and for mismatches found on this side, so a caller can treat the two
// alike.
const base::Error& ErrGateObservationStale() {
  return base::Sentinel<ErrGateObservationStale>("联网检测所属的授权已失效");
}

std::string gateCloseReason(std::string_view reason) {
  if (reason.size() <= 200) return std::string(reason);
  // The text is longer than 200 bytes here, so reason[200] exists. With three-byte characters,
  // byte 200 is the last of the 67th character; the loop steps back to 198 and 66 whole characters
  // remain.
  size_t end = 200;
  // Back off continuation bytes to the start of the cut character, and drop
  // it when it does not fit whole.
  while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xc0) == 0x80) --end;
  std::string out(reason.substr(0, end));
  while (!out.empty() && !base::ValidUTF8(out)) out.pop_back();
  return out;
}

base::Result<GateClient> OpenGateClient(const std::string& instance_dir) {
  std::string path = instance_dir + "/tolv-gate.json";
  if (base::Error err = platform::CheckPrivateFile(path)) {
    // Only a missing record keeps its cause, so a caller can tell it from one that exists but
    // cannot be used.
    if (base::Is(err, base::ErrNotExist()))
      return base::Fail(base::WithCause("网络门槛控制记录不存在：" + err.message(), err));
    return base::Fail("网络门槛控制记录不可用，请停止并重启环境");
  }
  base::Result<std::string> text = ReadSmall(path, kMaxGateFile);
  if (!text || text->size() > kMaxGateFile) return base::Fail("网络门槛控制记录不可读");
  gateRecord record;
  // DecodeLenient returns an error, which is true on failure. The socket path must be absolute,
  // since a relative one would depend on the working directory.
  if (json::DecodeLenient(*text, record) || record.token.size() != 64 || record.run_id.empty() ||
      !record.socket.starts_with("/"))
    return base::Fail("网络门槛控制记录无效");
  return GateClient(std::move(record));
}

// Without a command this is a GET of the status, otherwise a POST of the command. Both expect a
// GateStatus back, so a successful command also gives the caller the state after it.
base::Result<GateStatus> GateClient::request(const base::Context& ctx,
                                             const std::optional<gateCommand>& command) const {
  std::shared_ptr<web::Transport> transport = SocketTransport(record_.socket);
  // Holds a raw pointer, so it must be declared after transport: locals are destroyed in reverse
  // order, and the transport has to outlive this.
  struct IdleCloser {
    web::Transport* t;
    ~IdleCloser() { t->CloseIdleConnections(); }
  } closer{transport.get()};
  web::ClientOptions o;
  o.transport = transport;
  o.timeout = kGateTimeout;
  o.check_redirect = web::RefuseRedirects(base::Error::New("gate redirect refused"));
  web::Client client(o);

  base::Result<web::ClientRequest> req =
      command ? web::NewRequest(ctx, "POST", "http://tolv/control",
                                json::Encode(*command).value_or("{}"))
              : web::NewRequest(ctx, "GET", "http://tolv/status");
  if (!req) return base::Fail(std::string(kUnreachable));
  req->header.Set("Authorization", "Bearer " + record_.token);
  base::Result<web::ClientResponse> resp = client.Do(std::move(*req));
  if (!resp) return base::Fail(std::string(kUnreachable));
  // Declared after resp for the same reason: the body must be closed before resp releases it.
  struct BodyCloser {
    web::ResponseBody* b;
    ~BodyCloser() {
      if (b) (void)b->Close();
    }
  } body_closer{resp->body.get()};

  if (resp->status == 412) return base::Fail(ErrGateObservationStale());
  if (resp->status == 200) {
    base::Result<std::string> body = web::ReadAllLimited(resp->body.get(), kMaxStatusBody);
    GateStatus status;
    // A readable reply is not enough. The run id must equal the one in the record, so the status
    // of another run is not taken for this one's.
    if (!body || json::DecodeLenient(*body, status) || status.run_id != record_.run_id ||
        status.policy != kSafetyPolicy)
      return base::Fail(std::string(kForeignStatus));
    return status;
  }
  base::Result<std::string> body = web::ReadAllLimited(resp->body.get(), kMaxErrorBody);
  struct Refusal {
    std::string error;
  };
  std::string text;
  // The controller's own words are passed on only from a JSON object with a string under "error".
  // A body that cannot be read or parsed, or an empty string, ends in the general refusal.
  if (body) {
    base::Result<json::Value> v = json::Parse(*body);
    if (v && v->is_object() && v->contains("error") && (*v)["error"].is_string())
      text = (*v)["error"].get<std::string>();
  }
  if (text.empty()) text = "网络门槛操作被拒绝";
  return base::Fail(text);
}

namespace {
gateCommand Action(std::string_view action) {
  gateCommand c;
  c.action = std::string(action);
  return c;
}
}  // namespace

base::Result<GateStatus> GateClient::Status(const base::Context& ctx) const {
  return request(ctx, std::nullopt);
}

base::Result<GateStatus> GateClient::BeginCheck(const base::Context& ctx) const {
  return request(ctx, Action("check"));
}

base::Result<GateStatus> GateClient::SyncProxyRevision(const base::Context& ctx) const {
  return request(ctx, Action("proxy-revision"));
}

base::Result<GateStatus> GateClient::Grant(const base::Context& ctx,
                                           const SafetyReport& report) const {
  gateCommand c = Action("grant");
  c.report = report;
  return request(ctx, c);
}

// Names an earlier report by its id, where Grant sends the whole report.
base::Result<GateStatus> GateClient::Renew(const base::Context& ctx,
                                           std::string_view report_id) const {
  gateCommand c = Action("renew");
  c.report_id = std::string(report_id);
  return request(ctx, c);
}

base::Result<GateStatus> GateClient::SetFault(const base::Context& ctx, bool fault) const {
  gateCommand c = Action("fault");
  c.fault = fault;
  return request(ctx, c);
}

// Sends no expected state, so it does not depend on what the caller last saw; CloseObserved is the
// conditional form.
base::Result<GateStatus> GateClient::Close(const base::Context& ctx,
                                           std::string_view reason) const {
  gateCommand c = Action("close");
  c.reason = gateCloseReason(reason);
  return request(ctx, c);
}

base::Result<GateStatus> GateClient::CloseObserved(const base::Context& ctx,
                                                   std::string_view reason,
                                                   const GateStatus& observed) const {
  // A status from another run, or one already closed, leaves nothing to close, so it is stale
  // without a request being sent.
  if (observed.run_id != record_.run_id || observed.mode == "closed")
    return base::Fail(ErrGateObservationStale());
  if (observed.supports_observed_close) {
    // The epoch and configuration travel with the command, so the comparison can be made where the
    // state is held.
    gateCommand c = Action("close-observed");
    c.expected_epoch = observed.epoch;
    c.configuration = observed.configuration;
    c.reason = gateCloseReason(reason);
    return request(ctx, c);
  }
  // Without support for the conditional command, the status is fetched again and compared before
  // the plain close.
  if (base::Error err = CheckObservation(ctx, observed)) return base::Fail(err);
  // The notice goes first because Close cuts the joined text at 200 bytes. It takes 42 of them, so
  // up to 158 bytes of the reason remain and a long reason loses its tail, not the notice.
  return Close(ctx, "请重启环境加载新版网络组件。" + std::string(reason));
}

base::Result<GateStatus> GateClient::SetObservedFault(const base::Context& ctx, bool fault,
                                                      const GateStatus& observed) const {
  // Stricter than CloseObserved, which takes any mode but "closed": a fault can be set this way
  // only for a check in progress.
  if (observed.run_id != record_.run_id || observed.mode != "checking")
    return base::Fail(ErrGateObservationStale());
  if (observed.supports_observed_close) {
    gateCommand c = Action("fault-observed");
    c.expected_epoch = observed.epoch;
    c.fault = fault;
    return request(ctx, c);
  }
  if (base::Error err = CheckObservation(ctx, observed)) return base::Fail(err);
  return SetFault(ctx, fault);
}

base::Error GateClient::CheckObservation(const base::Context& ctx,
                                         const GateStatus& observed) const {
  base::Result<GateStatus> now = Status(ctx);
  // A failed fetch is returned as it is, so an unreachable controller is not reported as a stale
  // observation.
  if (!now) return now.error();
  if (now->run_id != observed.run_id || now->epoch != observed.epoch ||
      now->configuration != observed.configuration || now->mode != observed.mode)
    return ErrGateObservationStale();
  return {};
}

// The path is returned even when the request fails, so test the error before using it. A control
// socket in /run/t gives /run/t/n- followed by the node id.
std::pair<std::string, base::Error> GateClient::PrepareAccountNode(const base::Context& ctx,
                                                                   std::string_view node) const {
  // The id becomes part of a socket path, so it is checked before it is used.
  if (!validNodeID(node)) return {"", base::Error::New("代理节点标识无效")};
  gateCommand c = Action("account-node");
  c.node = std::string(node);
  base::Result<GateStatus> r = request(ctx, c);
  std::string path = Directory(record_.socket) + "/n-" + std::string(node);
  return {path, r ? base::Error{} : r.error()};
}

// Asks the controller for the node first, then sends a HEAD to the node's own socket, without the
// bearer token. Only 204 counts as ready; even a 200 gives the message that access is not open.
base::Error GateClient::CheckAccountNode(const base::Context& ctx, std::string_view node) const {
  auto [path, err] = PrepareAccountNode(ctx, node);
  if (err) return err;
  std::shared_ptr<web::Transport> transport = SocketTransport(path);
  struct IdleCloser {
    web::Transport* t;
    ~IdleCloser() { t->CloseIdleConnections(); }
  } closer{transport.get()};
  web::ClientOptions o;
  o.transport = transport;
  o.check_redirect = web::RefuseRedirects(base::Error::New("account node redirect refused"));
  web::Client client(o);
  base::Result<web::ClientRequest> req = web::NewRequest(ctx, "HEAD", "http://account-node/ready");
  if (!req) return req.error();
  base::Result<web::ClientResponse> resp = client.Do(std::move(*req));
  if (!resp) return resp.error();
  if (resp->body) (void)resp->body->Close();
  if (resp->status != 204) return base::Error::New("Tolv 外网未放行，请在工作台完成关键检查");
  return {};
}

}  // namespace tolv::network::gate
