/*
 * Finds a running controller through its lock and record, proves the record's token to it over
 * loopback HTTP, and can lead it through a stop and hand-over. ConnectController must come before
 * OpenSession and StopAndHandoff, which rely on the launch reply it stores. Requests built here
 * pass through CallReason, which reports failed exchanges as errors and leaves statuses other than
 * 200 to its caller. The client object carries state between steps: the cookie jar, the launch
 * reply and the connection id stamped on later requests. Whether a controller is gone is decided
 * by its lock, not by its record.
 */
#include "internal/hosts/controller/controller_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>
#include <utility>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/view_proof.h"
#include "internal/foundation/platform/file_lock.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/records/private.h"
#include "internal/hosts/remote/instance.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/http.h"

namespace tolv::hosts::controller {

// The accessor itself is the template argument, which gives each of these errors its own identity;
// callers compare with base::Is, not by text.
const base::Error& ErrControllerUnavailable() {
  return base::Sentinel<ErrControllerUnavailable>("control service is unavailable");
}

const base::Error& ErrControllerNotReady() {
  return base::Sentinel<ErrControllerNotReady>("本机后台尚未退出或仍未响应，请稍后重试");
}

const base::Error& ErrControlRecordInvalid() {
  return base::Sentinel<ErrControlRecordInvalid>("后台记录无效，请保留现有环境并检查私有配置。");
}

const base::Error& ErrRedirectRefused() {
  return base::Sentinel<ErrRedirectRefused>("redirect refused");
}

const base::Error& ErrInvalidLaunchEntry() {
  return base::Sentinel<ErrInvalidLaunchEntry>("后台返回了无效入口，未连接旧工作台。");
}

const base::Error& ErrInvalidReply() {
  return base::Sentinel<ErrInvalidReply>("后台响应无效，未继续更新。");
}

namespace {

// A control record is a few hundred bytes; anything near this is not one.
constexpr int64_t kControlRecordLimit = 1 << 20;
constexpr auto kReadyStep = std::chrono::milliseconds(100);

struct ConnectionBody {
  std::string connection_id;
};

constexpr auto JsonFields(const ConnectionBody*) {
  return json::Fields(json::Field("connection_id", &ConnectionBody::connection_id));
}

// The parts of GET /api/client/context the stop relies on.
struct ContextReply {
  // With these defaults the mode is neither "remote" nor "local", so StopAndHandoff enters neither
  // of its connection branches.
  bool desktop_gateway = false;
  bool client_only = false;
  std::string mode;
  std::string connection_id;
};

constexpr auto JsonFields(const ContextReply*) {
  return json::Fields(json::Field("desktop_gateway", &ContextReply::desktop_gateway),
                      json::Field("client_only", &ContextReply::client_only),
                      json::Field("mode", &ContextReply::mode),
                      json::Field("connection_id", &ContextReply::connection_id));
}

struct JobReply {
  std::string id;
  bool running = false;
  std::string error;
};

constexpr auto JsonFields(const JobReply*) {
  return json::Fields(json::Field("id", &JobReply::id), json::Field("running", &JobReply::running),
                      json::Field("error", &JobReply::error));
}

struct StatusReply {
  // Optional, so that an absent value differs from false: StopAndHandoff takes absence as a
  // changed state, not as a stopped environment.
  std::optional<bool> vm_running;
  std::optional<JobReply> job;
};

constexpr auto JsonFields(const StatusReply*) {
  return json::Fields(json::Field("vm_running", &StatusReply::vm_running),
                      json::Field("job", &StatusReply::job));
}

struct TerminalReply {
  // Starts as false, so an entry that does not say it is closed blocks the hand-over.
  bool closed = false;
};

constexpr auto JsonFields(const TerminalReply*) {
  return json::Fields(json::Field("closed", &TerminalReply::closed));
}

// The service listens on 127.0.0.1 only; "localhost" must not resolve to
// another address (::1 first, or whatever a hosts file says).
std::shared_ptr<web::Dialer> LoopbackDialer() {
  return std::make_shared<web::DialerFunc>(
      [](const base::Context& ctx, std::string_view network,
         std::string_view address) -> base::Result<std::unique_ptr<web::Conn>> {
        auto split = url::SplitHostPort(address);
        if (!split) return base::Fail(split.error());
        // Any other host is an error before a socket is opened.
        if (split->first != "localhost" && split->first != "127.0.0.1") {
          return base::Fail("controller client dials loopback only");
        }
        web::TCPDialer tcp;
        return tcp.Dial(ctx, network, "127.0.0.1:" + split->second);
      });
}

bool IsMissingOrBusy(const base::Error& err) {
  return base::Is(err, base::ErrNotExist()) || ControlRecordBusy(err);
}

// Reads control.json; nullopt with the error when it cannot be read.
base::Result<ControlFile> ReadControlRecord(const std::string& profile) {
  const std::string path = profile + "/" + kControlFileName;
  if (auto err = platform::CheckPrivateFile(path)) {
    // Mapped to "unavailable" because that is the one error WaitControllerReady retries; other
    // failures, such as a permission error, are passed on and end the wait.
    if (IsMissingOrBusy(err)) return base::Fail(ErrControllerUnavailable());
    return base::Fail(err);
  }
  // One byte more than the limit is asked for, so that a record of exactly 1,048,576 bytes can be
  // told from a longer one.
  auto bytes = records::ReadPrivateBytes(path, kControlRecordLimit + 1);
  if (!bytes) {
    // The record can disappear or become busy after the check above, so the read needs the same
    // mapping.
    if (IsMissingOrBusy(bytes.error())) return base::Fail(ErrControllerUnavailable());
    return base::Fail(bytes.error());
  }
  ControlFile record;
  // The size is tested first; an oversized record is never handed to the decoder.
  if (static_cast<int64_t>(bytes->size()) > kControlRecordLimit ||
      json::DecodeLenient(*bytes, record)) {
    return base::Fail(ErrControlRecordInvalid());
  }
  return record;
}

// A free lock whose probe had no error.
bool LockFree(const std::string& profile) {
  auto free = ControllerLockStatus(profile);
  return free && *free;
}

// Tells whether the record was replaced since it was read. Differences in origin or in the nested
// controller data do not count.
bool SameRecord(const ControlFile& a, const ControlFile& b) {
  return a.port == b.port && a.pid == b.pid && a.token == b.token;
}

// The launch entry is usable: an http URL on the service's own origin,
// without user information, carrying a ticket.
bool ValidLaunchEntry(std::string_view launch_url, std::string_view origin) {
  auto u = url::Parse(launch_url);
  auto o = url::Parse(origin);
  if (!u || !o) return false;
  return u->scheme == "http" && u->host == o->host && u->Port() == o->Port() && !u->has_user &&
         !u->fragment.empty();
}

base::Result<std::string> ReadLimited(web::ResponseBody& body, size_t limit) {
  std::string out;
  char buf[16'384];
  // Runs while the size is at or below the limit, so the result may exceed it by up to one buffer:
  // at most 278,528 bytes for a limit of 262,144. Callers detect an oversized body by comparing
  // the size with the limit.
  while (out.size() <= limit) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

// Paths must match exactly; one with a query string falls through to zero, and CallReason then
// keeps the client's own time-out.
std::chrono::nanoseconds ControllerPathTimeout(std::string_view path) {
  if (path == "/api/handoff" || path == "/api/desktop-local/status")
    return std::chrono::seconds(20);
  if (path == "/api/desktop-local/release") return std::chrono::seconds(35);
  return std::chrono::nanoseconds(0);
}

ControllerClient::ControllerClient(std::string profile_dir, std::string origin_text,
                                   ControlFile control)
    : profile(std::move(profile_dir)), origin(std::move(origin_text)), record(std::move(control)) {
  web::TransportOptions topts;
  topts.dialer = LoopbackDialer();
  transport_ = std::make_shared<web::Transport>(topts);
  jar_ = std::make_shared<web::MemoryCookieJar>();
  // Has to come last: WithTimeout copies the transport and the jar, which must exist by now.
  client_ = std::make_unique<web::Client>(WithTimeout(kControllerRequestTimeout));
}

ControllerClient::~ControllerClient() { CloseIdle(); }

web::Client ControllerClient::WithTimeout(std::chrono::nanoseconds timeout) const {
  web::ClientOptions opts;
  // Transport and jar are shared, not rebuilt, so a cookie received under one time-out is sent by
  // clients with another.
  opts.transport = transport_;
  opts.jar = jar_;
  // Request bodies can hold the controller token, so a redirect ends the request with an error
  // that ConnectController recognises as a wrong answer.
  opts.check_redirect = web::RefuseRedirects(ErrRedirectRefused());
  opts.timeout = timeout;
  return web::Client(opts);
}

void ControllerClient::CloseIdle() { transport_->CloseIdleConnections(); }

base::Result<ControllerClientPtr> OpenController(const std::string& profile) {
  auto record = ReadControlRecord(profile);
  if (!record) return base::Fail(record.error());
  const std::string port = std::to_string(record->port);
  // The token is checked for its length only; whether it is the right one shows at POST
  // /api/launch.
  if (record->port < 1024 || record->port > 65535 || record->token.size() != 64 ||
      record->pid <= 0) {
    return base::Fail(ErrControlRecordInvalid());
  }
  std::string origin = record->origin;
  if (origin.empty()) {
    origin = "http://localhost:" + port;
  } else if (origin != "http://localhost:" + port && origin != "http://127.0.0.1:" + port) {
    return base::Fail(ErrControlRecordInvalid());
  }
  return std::make_unique<ControllerClient>(profile, std::move(origin), std::move(*record));
}

base::Result<ControllerClientPtr> ConnectController(const std::string& profile) {
  // The lock is probed before the record is read, so a record left behind by a controller that has
  // exited is not dialled. A failed probe proves nothing and falls through to the record.
  if (auto free = ControllerLockStatus(profile); free && *free) {
    return base::Fail(ErrControllerUnavailable());
  }
  auto opened = OpenController(profile);
  if (!opened) {
    // The controller may have exited since the first probe. If the lock is free now, the record's
    // own error no longer matters.
    if (LockFree(profile)) return base::Fail(ErrControllerUnavailable());
    return base::Fail(opened.error());
  }
  ControllerClientPtr c = std::move(*opened);

  LaunchResponse launch;
  auto reply = Call(*c, "POST", "/api/launch", JsonBody(TokenBody{c->record.token}), Into(launch));
  if (!reply) {
    // A failed exchange means nobody answers (yet). A refused redirect or
    // a reply that does not decode is an answer, and a wrong one.
    c->CloseIdle();
    if (base::Is(reply.error(), ErrRedirectRefused()) ||
        base::Is(reply.error(), ErrInvalidReply())) {
      return base::Fail(reply.error());
    }
    return base::Fail(ErrControllerUnavailable());
  }
  if (*reply == 200) {
    if (!ValidLaunchEntry(launch.url, c->origin)) {
      c->CloseIdle();
      return base::Fail(ErrInvalidLaunchEntry());
    }
    // Protocol 0 means the reply gave no usable identity, so there is no pid to compare;
    // StopAndHandoff refuses such a service later. Otherwise a record with pid 42 and a reply with
    // pid 43 describe different processes.
    if (launch.controller.protocol != 0 && launch.controller.pid != c->record.pid) {
      c->CloseIdle();
      return base::Fail(base::Error::New("后台身份已变化，请重试连接。"));
    }
    // Stored only after the checks, so a connected client always holds a validated entry.
    c->launch = std::move(launch);
    return c;
  }
  // Treated as not ready yet, which lets WaitControllerReady try again.
  if (*reply == 503) return base::Fail(ErrControllerUnavailable());
  c->CloseIdle();
  // A refusal may come from a controller on its way out, so the lock is asked once more before the
  // refusal is taken as final.
  if (LockFree(profile)) return base::Fail(ErrControllerUnavailable());
  if (*reply == 401) {
    auto again = ReadControlRecord(profile);
    // The token came from a record that has been replaced since, so the caller may retry with the
    // new one. With an unchanged record the 401 is a real refusal.
    if (again && !SameRecord(*again, c->record)) return base::Fail(ErrControllerUnavailable());
  }
  return base::Fail(base::Error::New("无法认证已有后台，未尝试终止或替换它。"));
}

base::Result<ControllerClientPtr> WaitControllerReady(const base::Context& ctx,
                                                      const std::string& profile) {
  for (;;) {
    auto c = ConnectController(profile);
    // Success and every error other than "unavailable" end the wait at once.
    if (c || !base::Is(c.error(), ErrControllerUnavailable())) return c;
    auto free = ControllerLockStatus(profile);
    if (!free) return base::Fail(free.error());
    // "Unavailable" covers two cases that the lock separates: if it is free there is nobody to
    // wait for; if it is held, the holder may still be starting.
    if (*free) return base::Fail(ErrControllerUnavailable());
    // The context is consulted only between attempts; an attempt already running is bounded by the
    // client's request time-out.
    if (!base::SleepFor(ctx, kReadyStep)) return base::Fail(ErrControllerNotReady());
  }
}

// ---- Requests -------------------------------------------------------------------

base::Result<web::ClientRequest> NewControllerRequest(ControllerClient& c, const base::Context& ctx,
                                                      std::string_view method,
                                                      std::string_view path,
                                                      const std::optional<std::string>& json) {
  // Plain concatenation, so the path has to begin with a slash.
  const std::string target = c.origin + std::string(path);
  auto req =
      json ? web::NewRequest(ctx, method, target, *json) : web::NewRequest(ctx, method, target);
  if (!req) return req;
  req->header.Set("Origin", c.origin);
  req->header.Set("Content-Type", "application/json");
  if (!c.connection_id.empty()) req->header.Set("X-Tolv-Connection", c.connection_id);
  return req;
}

base::Result<CallReply> CallReason(ControllerClient& c, const base::Context& ctx,
                                   std::string_view method, std::string_view path,
                                   const CallBody& body, const ReplyDecoder& reply) {
  if (body.err) return base::Fail(body.err);
  auto req = NewControllerRequest(c, ctx, method, path, body.json);
  if (!req) return base::Fail(req.error());

  base::Result<web::ClientResponse> resp;
  const auto longer = ControllerPathTimeout(path);
  const auto current = c.http().options().timeout;
  // The path's value can only lengthen a time-out: the default 5 s becomes 20 s for /api/handoff,
  // while a client time-out of zero is left alone.
  if (longer.count() > 0 && current.count() > 0 && current < longer) {
    resp = c.WithTimeout(longer).Do(std::move(*req));
  } else {
    resp = c.http().Do(std::move(*req));
  }
  if (!resp) return base::Fail(resp.error());
  web::ClientResponse& r = *resp;

  CallReply out;
  out.status = r.status;
  if (r.status == 200) {
    if (reply) {
      auto text = ReadLimited(*r.body, kControllerReplyLimit);
      (void)r.body->Close();
      // A broken read and an oversized body both count as an invalid reply. The size is tested
      // before the decoder runs, so a body cut at the limit is not decoded as if it were whole.
      if (!text || text->size() > kControllerReplyLimit || reply(*text)) {
        return base::Fail(ErrInvalidReply());
      }
    } else {
      // Reading the rest keeps the connection for the next request.
      (void)ReadLimited(*r.body, kControllerReplyLimit);
      (void)r.body->Close();
    }
    return out;
  }
  out.reason = RefusalText(*r.body);
  (void)r.body->Close();
  return out;
}

base::Result<int> Call(ControllerClient& c, std::string_view method, std::string_view path,
                       const CallBody& body, const ReplyDecoder& reply) {
  auto r = CallReason(c, base::Context::Background(), method, path, body, reply);
  if (!r) return base::Fail(r.error());
  return r->status;
}

std::string RefusalText(web::Body& body) {
  std::string bytes;
  char buf[kRefusalReadLimit];
  while (bytes.size() < kRefusalReadLimit) {
    auto n = body.Read(buf, kRefusalReadLimit - bytes.size());
    // A read error only ends the text. The status is already known, so whatever arrived is still
    // used as the reason.
    if (!n || *n == 0) break;
    bytes.append(buf, *n);
  }
  return RefusalText(bytes);
}

std::string RefusalText(std::string_view bytes) {
  // The cut can fall inside a character, and the loop below drops the broken rest. For three-byte
  // Chinese characters, 512 bytes hold 170 whole ones and 2 stray bytes.
  bytes = bytes.substr(0, kRefusalReadLimit);
  std::string valid;
  for (size_t i = 0; i < bytes.size();) {
    size_t len = 1;
    if (base::DecodeRune(bytes, i, &len) >= 0) valid.append(bytes.substr(i, len));
    i += len;
  }
  // Trimmed before the first line is taken, so leading blank lines do not give an empty reason:
  // "\n busy \nmore" becomes "busy". The second trim removes the space before the line break.
  std::string_view text = base::TrimSpace(valid);
  text = text.substr(0, text.find_first_of("\r\n"));
  return std::string(base::TrimSpace(text));
}

base::Result<url::URL> ParseLaunchURL(std::string_view launch_url) {
  auto u = url::Parse(launch_url);
  // The parser's error quotes the URL, and with it the ticket.
  if (!u) return base::Fail(ErrInvalidLaunchEntry());
  return u;
}

base::Result<CallReply> OpenSession(ControllerClient& c, const base::Context& ctx) {
  auto u = ParseLaunchURL(c.launch.url);
  if (!u) return base::Fail(u.error());
  // The ticket is the URL's fragment, which HTTP does not send with a request, so it has to go in
  // the body. The caller must still check the status.
  return CallReason(c, ctx, "POST", "/api/session", JsonBody(SessionRequest{u->fragment}));
}

base::Result<remote::ClientContext> BindConnection(ControllerClient& c, const base::Context& ctx,
                                                   std::string_view connection_id) {
  remote::Binding bound = remote::BindConnection(c.http(), ctx, c.origin, connection_id);
  if (bound.err) return base::Fail(bound.err);
  // Keeps the id that the check returned, not the argument. After a refusal the client's earlier
  // id stays in place.
  c.connection_id = bound.bound_id;
  return std::move(bound.context);
}

base::Error SetTrustedViewCookie(ControllerClient& c, std::string_view launch_url) {
  auto u = ParseLaunchURL(launch_url);
  if (!u) return u.error();
  web::Cookie cookie;
  // Cookies are not separated by port, so the name carries it: port 17777 gives
  // tolv_session_17777-desktop.
  cookie.name = "tolv_session_" + std::to_string(u->Port()) + "-desktop";
  cookie.value = crypto::TrustedViewProof(c.record.token);
  cookie.path = "/";
  cookie.http_only = true;
  cookie.same_site = "Strict";
  c.jar().SetCookies(*u, {cookie});
  return {};
}

// ---- Exit and hand-over -------------------------------------------------------------

base::Error WaitForExit(ControllerClient& c) {
  // Opened without O_CREAT, so waiting never creates a lock file. If it cannot be opened, the exit
  // counts as unconfirmed, not as done.
  auto fd = OpenControllerLock(c.profile, O_RDWR);
  if (!fd) return base::Error::New("无法确认后台已退出，未继续更新。");
  for (int i = 0; i < c.exit_tries; ++i) {
    // Getting the lock is the proof that its holder let go. It is released at once so that the
    // next controller can take it.
    if (!LockController(fd->get())) {
      (void)UnlockController(fd->get());
      return {};
    }
    std::this_thread::sleep_for(c.exit_step);
  }
  return ExitTimeout(c);
}

base::Error ExitTimeout(ControllerClient& c) {
  const std::string kind = c.launch.desktop_gateway ? "桌面连接服务" : "后台";
  const int64_t old_pid = c.record.pid;
  // The record is read again only to choose the wording; the outcome is an error either way.
  auto again = ReadControlRecord(c.profile);
  if (!again || again->pid == old_pid) {
    return base::Error::New(kind + "（进程 " + std::to_string(old_pid) +
                            "）尚未退出，未强制结束进程。请稍后重试更新。");
  }
  return base::Error::New(
      kind + "退出期间又启动了新的" + kind + "（进程 " + std::to_string(again->pid) + "，原进程 " +
      std::to_string(old_pid) +
      "），通常是 Tolv 窗口正在重新连接。未强制结束进程，请关闭 Tolv 窗口后重试更新。");
}

namespace {

// A 200 means only that the service agreed to leave; success is reported after WaitForExit has
// seen the lock released. Any other status gives the caller's `refused` text.
base::Error HandOver(ControllerClient& c, std::string_view refused) {
  auto r = Call(c, "POST", "/api/handoff", JsonBody(TokenBody{c.record.token}));
  if (!r) return r.error();
  if (*r != 200) return base::Error::New(refused);
  return WaitForExit(c);
}

}  // namespace

base::Error StopAndHandoff(ControllerClient& c, const StopOptions& opts) {
  // Without a stated protocol the process behind the service is not identified, so nothing is sent
  // that could stop it.
  if (c.launch.controller.protocol == 0) {
    return base::Error::New("无法确认旧后台进程身份，未停止任何进程。请保留现有环境并重试更新。");
  }
  if (c.launch.controller.protocol != kControlProtocol) {
    return base::Error::New(
        "当前后台协议不受此版本支持，已保留运行环境。请使用匹配的 Tolv 版本停止环境。");
  }
  // The session cookie lands in the client's jar and accompanies the calls that follow, so this
  // comes first.
  auto session = OpenSession(c, base::Context::Background());
  if (!session) return session.error();
  if (session->status != 200) return base::Error::New("无法建立停止会话，请重试。");

  ContextReply context;
  auto ctx_status = Call(c, "GET", "/api/client/context", NoBody(), Into(context));
  // A failed context request is not fatal: both branches below are skipped and the stop is still
  // requested.
  const bool have_context = ctx_status && *ctx_status == 200;

  if (have_context && (context.mode == "remote" || context.client_only)) {
    // The path depends on the launch reply's client_only, whereas the context's own flag can also
    // lead into this branch.
    const std::string path = c.launch.client_only ? "/api/client/disconnect" : "/api/client/local";
    auto dropped = Call(c, "POST", path, JsonBody(ConnectionBody{context.connection_id}));
    if (!dropped || *dropped != 200) return base::Error::New("无法断开本地远程连接，未继续更新");
    // A client-only service goes straight to the hand-over, without a stop job or a terminal
    // check.
    if (c.launch.client_only) return HandOver(c, "本地连接服务尚未退出，请稍后重试");
  } else if (!c.launch.desktop_gateway && !c.launch.client_only && !c.launch.config_path.empty() &&
             web::CleanPath(platform::DirOf(c.launch.config_path)) == web::CleanPath(c.profile) &&
             have_context && !context.desktop_gateway && context.mode == "local" &&
             context.connection_id == "local") {
    // The stop then acts on the local environment as the desktop's trusted
    // view.
    c.connection_id = "local";
    // Reached only if the configuration file lies directly in the profile directory and the
    // service reports its local connection. The cookie must be in the jar before /api/stop is
    // posted.
    if (auto err = SetTrustedViewCookie(c, c.launch.url)) return err;
  }

  JobReply job;
  auto stop = Call(c, "POST", "/api/stop", RawJsonBody("{}"), Into(job));
  if (!stop) return stop.error();
  // A job without an id could not be recognised in the status replies below.
  if (*stop != 200 || job.id.empty())
    return base::Error::New("后台未接受停止请求，已取消本次更新。");

  const auto deadline = std::chrono::steady_clock::now() + opts.stop_deadline;
  for (;;) {
    // Declared inside the loop so that values from the previous poll cannot linger when a reply
    // omits them.
    StatusReply status;
    auto polled = Call(c, "GET", "/api/status", NoBody(), Into(status));
    if (!polled) return polled.error();
    // Another job id means that the status no longer describes this stop, so its result must not
    // be read as ours.
    if (*polled != 200 || !status.vm_running || !status.job || status.job->id != job.id) {
      return base::Error::New("停止状态发生变化，未终止后台；请确认现有任务后重试。");
    }
    if (status.job->running) {
      // The deadline matters only while the job is running; a job found finished after it is still
      // judged by its result.
      if (std::chrono::steady_clock::now() >= deadline) {
        return base::Error::New("停止环境超时，后台保持运行，请稍后重试更新。");
      }
      std::this_thread::sleep_for(opts.poll_step);
      continue;
    }
    // A job that ended without an error is not enough: the environment must also be reported as
    // not running. The optional is read here only because the check above found it set.
    if (!status.job->error.empty() || *status.vm_running) {
      return base::Error::New("环境未能安全停止，未继续更新。请在原工作台查看停止结果。");
    }
    break;
  }

  std::vector<TerminalReply> terminals;
  // Asked after the stop has finished. An empty list passes, while a single open terminal prevents
  // the hand-over.
  auto listed = Call(c, "GET", "/api/terminals", NoBody(), Into(terminals));
  if (!listed) return listed.error();
  if (*listed != 200) return base::Error::New("无法确认终端已停止，未继续更新。");
  for (const auto& t : terminals) {
    if (!t.closed) return base::Error::New("仍有终端运行，未继续更新。");
  }
  return HandOver(c, "后台仍在执行工作，未继续更新。请保存并停止后重试。");
}

}  // namespace tolv::hosts::controller
