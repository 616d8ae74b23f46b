/*
 * Carries HTTP requests to the browser controller in the guest and turns its failures into
 * messages a user can act on. The web client gets its connections from a ControllerDial, through
 * an SSH tunnel or to a TCP address. Open sends a call and returns the reply with its body unread;
 * Request builds on it by reading a bounded body and wording the errors, and Events by handing
 * over an endless stream. A lifetime context is shared by dials and calls: Close cancels it, and
 * Open refuses from then on. CheckHealth and SetBrowserHome are thin users of Request.
 */
#include "internal/browser/browser/guest_api.h"

#include <array>
#include <utility>

#include "internal/foundation/json/nlohmann.h"

#include "internal/browser/browser/ssh_transport.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/usererror/failure_texts.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/dialer.h"

namespace tolv::browser::browser {

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr int kMaxIdle = 4;
// Limits the TCP dial only; the SSH dial has no limit of its own here and gets the call's context.
constexpr auto kContainerConnectTimeout = std::chrono::seconds(3);

constexpr std::string_view kTransportNext =
    "请确认环境仍在运行，并重新连接浏览器；持续失败时在设置中导出诊断包。";
// Used when a reply broke off midway. The controller had already answered by then, so the
// operation may have taken effect and the user is told to check before repeating it.
constexpr std::string_view kReadNext =
    "浏览器结果没有完整返回，请重新连接后核对本次操作是否已生效。";
constexpr std::string_view kTooLargeText =
    "失败：浏览器返回的数据超过 1 MiB，已停止读取。请关闭不再使用的标签页或扩展后再试；"
    "持续出现时导出诊断包。";
constexpr std::string_view kGuestDiskFull =
    "客机磁盘空间不足，无法保存浏览器主页。请在设置的“环境与恢复”中查看客机磁盘用量并清理 APT "
    "安装包缓存，再重新检测。";

// The error is the controller's complete text, compared exactly; a change of one character on
// either side loses the translation.
struct MessageRow {
  std::string_view error;
  std::string_view text;
};

// The size must equal the number of rows. A surplus slot would be an empty row, which matches the
// empty error that ControllerFailure returns for an undecodable body. CheckHealth also relies on
// the "Browser is starting" row being present.
constexpr std::array<MessageRow, 36> kControllerMessages{{
    {"Tab no longer exists", "标签页已关闭。请重新打开网页后再操作。"},
    {"Browser is starting", "浏览器仍在启动。请等待启动完成后再操作。"},
    {"Input target changed", "接收内容的页面已切换。请回到原页面并重新点击输入框。"},
    {"Image target changed", "接收图片的页面已切换。请回到原页面并重新点击输入框。"},
    {"Copy target changed", "要复制内容的页面已切换。请回到原页面重新复制。"},
    {"Image too large", "图片超过允许大小。请缩小图片后重新粘贴。"},
    {"Invalid PNG", "图片不是有效的 PNG 文件。请重新复制或导出图片。"},
    {"Only HTTP(S) URLs without credentials are accepted",
     "网址中包含账号或密码。请使用不带登录凭据的 http 或 https 网址。"},
    {"Only HTTP(S) URLs and supported browser pages are accepted",
     "不支持这个网址类型。请使用 http 或 https 网址。"},
    {"Unknown browser action", "浏览器组件不支持这次操作。请更新环境组件后再试。"},
    {"Split controller unavailable", "分屏组件没有就绪。请更新环境组件后重新打开分屏。"},
    {"Editor authentication is unavailable",
     "编辑器的本地登录会话不可用。请从 Tolv 重新打开编辑器。"},
    {"Editor is not installed", "请先在设置中更新环境工具，再打开编辑器。"},
    {"文件接收网页已切换，请返回原网页重试", "文件接收网页已切换，请返回原网页重试。"},
    {"浏览器组件未能恢复，请重启环境", "浏览器组件未能恢复，请保存工作后重启环境。"},
    {"不同浏览会话不能分屏",
     "所选页面属于不同浏览会话，无法放在同一个分屏中。请在同一会话中打开两个网页。"},
    {"无痕标签暂不支持双网页分屏", "无痕标签暂不支持双网页分屏。请使用普通标签页。"},
    {"设置页请在单个浏览器窗格内使用", "设置页请在单个浏览器窗格内使用。请先退出分屏。"},
    {"扩展 ZIP 不能超过 32 MB", "扩展 ZIP 不能超过 32 MB。请缩小扩展包后重新导入。"},
    {"网页已切换，请重新打开 Cookie 管理", "网页已切换。请重新打开 Cookie 管理。"},
    {"当前标签不可管理 Cookie", "当前标签不可管理 Cookie。请切换到普通网页标签。"},
    {"当前页面没有网站 Cookie，请选择所有网站", "当前页面没有网站 Cookie。请选择所有网站。"},
    {"Cookie 操作无效", "Cookie 操作参数无效。请核对 mode、scope、query 与 page。"},
    {"请选择要删除的 Cookie", "请选择要删除的 Cookie。"},
    {"诊断时区无效", "诊断时区无效。请重新应用时区设置后再试。"},
    {"浏览器配置诊断未完成", "浏览器配置诊断未完成。请重新检测，或重启环境后再试。"},
    {"诊断页面无法连接", "浏览器诊断页面无法连接。请重新检测，或重启环境后再试。"},
    {"诊断页面尚未就绪", "浏览器诊断页面尚未就绪。请重新检测，或重启环境后再试。"},
    {"浏览器诊断未完成", "浏览器诊断未完成。请重新检测，或重启环境后再试。"},
    {"Failed to open new tab - no browser is open",
     "浏览器当前没有打开的窗口。请打开任意浏览器标签页或更新环境组件后再试。"},
    {"Browser window did not change state", "浏览器窗口状态切换超时，请重试。"},
    {"登录任务无效", "登录任务无效，请重新发起授权。"},
    {"仅可打开官方登录地址", "仅可打开官方登录地址。"},
    {"授权账号无效", "授权账号无效，请刷新账号列表后重试。"},
    {"授权页面未能打开", "浏览器未能打开授权页面，请检查浏览器状态并重试。"},
    {"账号出口无效", "账号独立出口配置无效，请检查节点设置后重试。"},
}};

// Cuts the query off: "/a?id=7" becomes "/a". Without a '?' find returns npos, and substr then
// keeps the whole path.
std::string_view LoggedPath(std::string_view path) {
  return path.substr(0, path.find('?'));
}

void Warn(const std::string& message) { eventlog::Log("warn", "browser", message); }

// The "error" and "code" members of a controller's failure reply; both
// empty when the body does not decode.
std::pair<std::string, std::string> ControllerFailure(const std::string& body) {
  // Parsing without exceptions yields a discarded value for bad input, which is not an object and
  // so takes the empty return.
  nlohmann::json v = nlohmann::json::parse(body, nullptr, false);
  if (!v.is_object()) return {};
  auto text = [&v](const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return {text("error"), text("code")};
}

// Reads a reply of at most kMaxControllerReply bytes; the bool tells that
// more came.
base::Result<std::pair<std::string, bool>> ReadReply(web::Body* body) {
  std::string out;
  char buf[32 * 1024];
  while (out.size() <= kMaxControllerReply) {
    // Asks for at most one byte beyond the limit. A reply of exactly the limit therefore gets one
    // more read, which returns 0 and accepts it; one extra byte ends the loop and reports true.
    const size_t want = std::min(sizeof buf, kMaxControllerReply + 1 - out.size());
    auto n = body->Read(buf, want);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return std::pair{std::move(out), false};
    out.append(buf, *n);
  }
  return std::pair{std::move(out), true};
}

}  // namespace

const base::Error& ErrNotReady() {
  static const base::Error err = base::Error::New("环境尚未就绪");
  return err;
}

const base::Error& ErrOperationBusy() {
  static const base::Error err = base::Error::New("环境正在执行其他操作");
  return err;
}

const base::Error& ErrRedirectRefused() {
  static const base::Error err = base::Error::New("redirect refused");
  return err;
}

// Compares the whole path, so one with a query string falls through to 5 seconds. Only Request
// uses these limits; callers of Open pass their own.
std::chrono::seconds RequestTimeout(std::string_view path) {
  if (path == "/new" || path == "/editor" || path == "/extensions" || path == "/login-open")
    return std::chrono::seconds(25);
  if (path == "/audit" || path == "/tailnet" || path == "/paste-image")
    return std::chrono::seconds(20);
  if (path == "/editor-restart") return std::chrono::seconds(30);
  return std::chrono::seconds(5);
}

// The name starts the user's error text. Paths without an entry, such as "/health" and
// "/homepage", get the general wording.
std::string_view OperationName(std::string_view path) {
  if (path == "/tabs") return "读取浏览器标签页";
  if (path == "/audit") return "读取浏览器检测结果";
  if (path == "/reload") return "刷新网页";
  if (path == "/navigate") return "打开网页";
  if (path == "/extensions") return "读取浏览器扩展";
  if (path == "/paste-image") return "粘贴图片";
  if (path == "/editor-restart") return "打开编辑器";
  return "执行浏览器操作";
}

// No match returns nullopt, which makes Request fall back to a text based on the HTTP status
// alone.
std::optional<std::string_view> ControllerMessage(std::string_view error) {
  for (const MessageRow& row : kControllerMessages)
    if (row.error == error) return row.text;
  return std::nullopt;
}

// The tunnel command is requested anew for each connection, and not at all when the call has
// already ended.
ControllerDial SSHControllerDial(TunnelCommand tunnel) {
  return [tunnel = std::move(tunnel)](const base::Context& dial, const base::Context& life)
             -> base::Result<std::unique_ptr<web::Conn>> {
    if (dial.done()) return base::Fail(dial.err());
    auto cmd = tunnel();
    if (!cmd) return base::Fail(cmd.error());
    return DialGuestBrowser(dial, life, std::move(*cmd));
  };
}

// The address is looked up at each dial, so a new connection follows a changed address. The
// lifetime context is not used here.
ControllerDial TCPControllerDial(std::function<base::Result<std::string>()> address) {
  return [address = std::move(address)](const base::Context& dial, const base::Context&)
             -> base::Result<std::unique_ptr<web::Conn>> {
    auto where = address();
    if (!where) return base::Fail(where.error());
    web::TCPDialerOptions o;
    o.timeout = kContainerConnectTimeout;
    web::TCPDialer tcp(o);
    return tcp.Dial(dial, "tcp", *where);
  };
}

// An empty error stays empty; wrapping it would turn a success into a failure.
base::Error WrapBrowserControl(const base::Error& cause) {
  if (!cause) return {};
  return base::Error(std::make_shared<BrowserControlError>(cause));
}

ControllerReply::ControllerReply() = default;
ControllerReply::ControllerReply(ControllerReply&&) noexcept = default;
ControllerReply& ControllerReply::operator=(ControllerReply&&) noexcept = default;
ControllerReply::~ControllerReply() = default;

GuestAPI::GuestAPI(ControllerDial dial, const base::Context& life) {
  // A child of the given context: Close ends this client alone, while the end of the parent ends
  // it as well.
  auto [ctx, cancel] = base::WithCancel(life);
  life_ = ctx;
  cancel_ = cancel;
  web::TransportOptions o;
  // The dialer ignores the network and address it is given, so connections go where dial leads,
  // whatever host the URL names. Dial gets both contexts because a pooled connection can outlast
  // the call that opened it.
  o.dialer = std::make_shared<web::DialerFunc>(
      [dial = std::move(dial), life = life_](const base::Context& ctx, std::string_view,
                                             std::string_view) { return dial(ctx, life); });
  o.max_idle_conns = kMaxIdle;
  o.max_idle_conns_per_host = kMaxIdle;
  o.idle_conn_timeout = kIdleTimeout;
  transport_ = std::make_shared<web::Transport>(std::move(o));
  web::ClientOptions c;
  c.transport = transport_;
  // A redirect becomes an error instead of being followed, so the bearer token is not carried on
  // to another location.
  c.check_redirect = web::RefuseRedirects(ErrRedirectRefused());
  client_ = std::make_unique<web::Client>(std::move(c));
}

// A background context never ends by itself, so only Close or the destructor ends a client built
// this way.
GuestAPI::GuestAPI(TunnelCommand tunnel)
    : GuestAPI(SSHControllerDial(std::move(tunnel)), base::Context::Background()) {}

GuestAPI::~GuestAPI() { Close(); }

void GuestAPI::CloseIdleConnections() { transport_->CloseIdleConnections(); }

// Cancelling comes first and ends running calls through the link made in Open; then the idle
// connections are dropped. The destructor calls this again after an explicit Close, so it must
// stay repeatable.
void GuestAPI::Close() {
  cancel_();
  transport_->CloseIdleConnections();
}

uint64_t GuestAPI::Dials() const { return transport_->Dials(); }

// Returns as soon as the reply's headers are in; the caller reads and closes the body. A zero
// timeout means no limit. A status other than 200 is not an error here.
base::Result<ControllerReply> GuestAPI::Open(const base::Context& ctx, const std::string& token,
                                             std::string_view method, std::string_view path,
                                             std::string_view content_type,
                                             std::shared_ptr<web::Body> body,
                                             int64_t content_length,
                                             std::chrono::nanoseconds timeout) {
  if (life_.done()) return base::Fail(life_.err());
  // The call ends with the caller's context, the client's lifetime and the
  // time-out, whichever comes first.
  auto [bound, cancel_bound] = base::WithCancel(ctx);
  // Links the client's lifetime to this call. Unless unbind is run, the callback stays registered
  // on life_ after the call is over.
  std::function<bool()> unbind = base::AfterFunc(life_, cancel_bound);
  base::Context call = bound;
  // Does nothing by default, so finish can call it even when no timeout was set.
  base::CancelFunc cancel_timeout = [] {};
  if (timeout.count() > 0) {
    auto [limited, cancel] = base::WithTimeout(bound, timeout);
    call = limited;
    cancel_timeout = cancel;
  }
  auto finish = [unbind, cancel_bound, cancel_timeout] {
    unbind();
    cancel_timeout();
    cancel_bound();
  };
  auto req = web::NewRequest(call, method, "http://" + std::string(kControllerAddress) + std::string(path));
  if (!req) {
    finish();
    return base::Fail(req.error());
  }
  req->header.Set("Authorization", "Bearer " + token);
  // Without a body, the content type and length arguments are ignored.
  if (body) {
    req->header.Set("Content-Type", std::string(content_type));
    req->body = std::move(body);
    req->content_length = content_length;
  }
  auto resp = client_->Do(std::move(*req));
  if (!resp) {
    finish();
    // A call that the client's close ended reads as cancelled.
    if (life_.done()) return base::Fail(life_.err());
    return base::Fail(resp.error());
  }
  ControllerReply reply;
  reply.status = resp->status;
  reply.content_length = resp->content_length;
  reply.content_type = resp->header.Get("Content-Type");
  // A header with several values becomes one pair per value, so names can repeat in the list.
  for (const web::Header::Field& f : resp->header.fields())
    for (const std::string& v : f.values) reply.headers.emplace_back(f.name, v);
  // The clean-up is tied to the body rather than run here, since cancelling the call now would cut
  // off the body before the caller has read it. The timeout therefore covers the reading too.
  reply.body = web::WithFinish(std::move(resp->body), finish);
  return reply;
}

base::Result<std::string> GuestAPI::Request(const base::Context& ctx, const std::string& token,
                                            std::string_view method, std::string_view path,
                                            std::optional<std::string> body) {
  const std::string name(OperationName(path));
  std::shared_ptr<web::Body> sent;
  int64_t length = 0;
  if (body) {
    // The size has to be taken before the string is moved into the body.
    length = static_cast<int64_t>(body->size());
    sent = std::make_shared<web::StringBody>(std::move(*body));
  }
  auto reply = Open(ctx, token, method, path, "application/json", std::move(sent), length,
                    RequestTimeout(path));
  if (!reply) {
    base::Error worded = BrowserTransportError(name, reply.error(), kTransportNext);
    Warn("operation=" + std::string(LoggedPath(path)) + " transport=" + worded.message());
    return base::Fail(worded);
  }
  auto read = ReadReply(reply->body.get());
  (void)reply->body->Close();
  if (!read) return base::Fail(BrowserTransportError(name, read.error(), kReadNext));
  auto& [text, over] = *read;
  if (over) return base::Fail(usererror::Text(name + std::string(kTooLargeText), {}));
  if (reply->status == 200) return std::move(text);
  auto [error, code] = ControllerFailure(text);
  // Kept as the cause beneath the worded message, so the HTTP status is not lost.
  const base::Error status_error =
      base::Error::New("browser controller HTTP " + std::to_string(reply->status));
  // A full guest disk comes in two forms: status 507 with the code "disk_full", or status 400 with
  // an error such as "ENOSPC: no space left". Both are tested before the table, which matches
  // whole texts and has no row for them.
  if (path == "/homepage" && ((reply->status == 507 && code == "disk_full") ||
                              (reply->status == 400 && error.starts_with("ENOSPC:")))) {
    Warn("operation=/homepage reason=disk_full");
    return base::Fail(usererror::Text(std::string(kGuestDiskFull), status_error));
  }
  if (auto row = ControllerMessage(error)) {
    Warn("operation=" + std::string(path) + " http=" + std::to_string(reply->status) +
         " reason=" + error);
    return base::Fail(usererror::Text(name + "失败：" + std::string(*row), status_error));
  }
  Warn("operation=" + std::string(path) + " http=" + std::to_string(reply->status));
  return base::Fail(usererror::ServiceHTTPFailure(name, reply->status));
}

// The stream has no time limit and lasts until ctx ends, the client closes or the controller
// stops. On success the caller owns the body. Errors from Open are passed on unworded, unlike in
// Request.
base::Result<std::unique_ptr<web::ResponseBody>> GuestAPI::Events(const base::Context& ctx,
                                                                  const std::string& token) {
  auto reply = Open(ctx, token, "GET", "/events", "", nullptr, 0, std::chrono::nanoseconds(0));
  if (!reply) return base::Fail(reply.error());
  if (reply->status == 200) return std::move(reply->body);
  (void)reply->body->Close();
  return base::Fail(usererror::ServiceHTTPFailure("接收浏览器状态", reply->status));
}

base::Error CheckHealth(GuestAPI& api, const base::Context& ctx, const std::string& token) {
  // Request applies its own 5 seconds for "/health" as well, so the shorter limit decides.
  auto [limited, cancel] = base::WithTimeout(ctx, kControlTimeout);
  auto reply = api.Request(limited, token, "GET", "/health");
  cancel();
  if (!reply) return WrapBrowserControl(reply.error());
  // The controller answers while Chromium is still starting, and says so:
  // such a browser is not under control yet.
  const nlohmann::json health = nlohmann::json::parse(*reply, nullptr, false);
  // Only an explicit false counts as not ready; a 200 reply without the member, or one that does
  // not parse, passes as healthy. The contains test must come first, because indexing a const
  // object needs an existing key.
  if (health.is_object() && health.contains("ready") && health["ready"] == false) {
    return WrapBrowserControl(usererror::Text(std::string(OperationName("/health")) + "失败：" +
                                                  std::string(*ControllerMessage("Browser is starting")),
                                              base::Error::New("browser controller not ready")));
  }
  return {};
}

base::Error SetBrowserHome(GuestAPI& api, const base::Context& ctx, const std::string& token,
                           const std::string& url) {
  // Building the body as JSON escapes quotes and backslashes in the URL.
  auto reply = api.Request(ctx, token, "POST", "/homepage", nlohmann::json{{"url", url}}.dump());
  return reply ? base::Error{} : reply.error();
}

}  // namespace tolv::browser::browser
