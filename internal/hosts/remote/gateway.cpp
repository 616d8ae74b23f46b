/*
 * Routes workbench API requests between this computer and one selected remote host. Route() is the
 * entry: it hands client paths to ClientRequest(), leaves some paths to the service by returning
 * false, and passes the rest to Forward() with a session from the desktop switch or the manager.
 * Forward() rewrites URL and headers, sends the request over the session's transport, filters the
 * reply and streams it back, or tunnels bytes after a 101. Client routes change the connection,
 * and folder shares and plugin services are drained afterwards. The mode flag and the managed
 * record sit behind mu_, which is not held while the manager or the store is called; the switch
 * and plugins are read without it and must be attached before serving.
 */
#include "internal/hosts/remote/gateway.h"

#include <atomic>
#include <thread>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/hosts/remote/reply_filter.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/reverse_proxy.h"
#include "internal/foundation/web/splice.h"
#include "internal/foundation/webjson/webjson.h"

#include <openssl/crypto.h>

namespace tolv::hosts::remote {
namespace {

constexpr std::string_view kClientPrefix = "/api/client/";
// Tunnel() allocates one buffer of this size per direction, so an open upgraded connection holds
// 512 KiB.
constexpr size_t kCopyBuffer = 256 * 1024;

// Texts of the gateway's own answers.
constexpr std::string_view kNoHostSelected = "请先连接远程主机";
// Sent in local mode when a request still names some other connection, for example from a page
// opened before the switch.
constexpr std::string_view kOtherConnection = "连接已经切换，请重新打开当前工作台";
constexpr std::string_view kNoSession = "连接不可用或已切换，请重新选择工作环境";
constexpr std::string_view kBadOrigin = "远程入口无效";
// Asks the user to check submitted operations after reconnecting, because a request may have
// reached the host before the forwarding failed.
constexpr std::string_view kForwardFailed = "远程连接已中断；已提交的操作请重连后核对";
constexpr std::string_view kExportBusy = "正在导出另一份诊断包，请稍候";

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// ---- Connection ids in requests ----------------------------------------------

// The query's parameters as a form decoder sees them: pairs that hold a ";"
// or a malformed escape are dropped.
url::Values LenientQuery(std::string_view raw) {
  // Keeps the order and duplicates of the pairs. For "a=1&b;c=2&&connection=x" the result is a=1
  // and connection=x: the pair with ";" and the empty one are skipped. A name without "=" gets an
  // empty value.
  url::Values out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = url::Unescape(pair.substr(0, eq), true);
    auto value = url::Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// ---- Headers -------------------------------------------------------------------

bool IsUpgrade(const web::Header& h) {
  return web::HasToken(h, "Connection", "upgrade") && !h.Get("Upgrade").empty();
}

// The fields of the forwarded request.
web::Header OutgoingHeader(const web::Request& r, const url::URL& origin) {
  // Works on a copy, so the incoming request keeps its own fields. The upgrade facts are read
  // before the hop-by-hop removal, which takes away Connection and Upgrade; they are put back
  // below only for a real upgrade.
  web::Header h = r.header;
  const bool upgrade = IsUpgrade(h);
  const std::string upgrade_proto = h.Get("Upgrade");
  web::RemoveHopByHopHeaders(h);
  // The browser's cookies and credentials belong to this computer's service and do not travel to
  // the remote host. Host and length are carried by the host and content_length members that
  // Forward() sets on the outgoing request.
  for (std::string_view name :
       {"Host", "Content-Length", "Cookie", "Authorization", "Proxy-Authorization",
        "Idempotency-Key", "X-Idempotency-Key", "X-Tolv-Connection", "Forwarded", "X-Forwarded-For",
        "X-Forwarded-Host", "X-Forwarded-Proto"}) {
    h.Del(name);
  }
  if (upgrade) {
    h.Set("Connection", "Upgrade");
    h.Set("Upgrade", upgrade_proto);
  }
  // The remote service sees its own origin here, not the local page's, whatever the browser sent.
  h.Set("Origin", origin.Origin());
  return h;
}

// The URL of the forwarded request: the origin's scheme and host, its path
// joined before the request's, its query before the request's (without the
// "connection" parameters, the rest sorted by name).
url::URL OutgoingURL(const web::Request& r, const url::URL& origin) {
  // Example: origin path "/base/" with query "k=v" and target "/api/x?connection=c1&b=2&a=1" give
  // path "/base/api/x" and query "k=v&a=1&b=2". Credentials and fragment of the origin are cleared
  // first.
  url::URL u = origin;
  u.user.clear();
  u.password.clear();
  u.has_user = u.has_password = false;
  u.fragment.clear();
  // The path is cut from the raw target so that escapes such as %2F survive as the client wrote
  // them. A target that does not begin with "/" falls back to escaping the decoded path.
  std::string raw_path = r.target.substr(0, r.target.find('?'));
  if (raw_path.empty() || raw_path.front() != '/') raw_path = url::PathEscape(r.path);
  std::string base_path = origin.path;
  std::string base_raw = origin.EscapedPath();
  if (base_path == "/" || base_path.empty()) {
    u.path = r.path;
    u.raw_path = raw_path;
  } else {
    // Drops one slash when both sides have one, so "/base/" and "/api" do not become "/base//api".
    // The decoded and the escaped path are joined the same way and so stay in step.
    auto join = [](std::string a, std::string_view b) {
      if (a.ends_with('/') && b.starts_with('/')) a.pop_back();
      return a + std::string(b);
    };
    u.path = join(base_path, r.path);
    u.raw_path = join(base_raw, raw_path);
  }
  // The raw form is kept only when it differs from the default escaping of the path; otherwise
  // path alone describes it.
  if (u.raw_path == url::PathEscape(u.path)) u.raw_path.clear();
  url::Values params = LenientQuery(r.raw_query);
  std::erase_if(params, [](const auto& p) { return p.first == "connection"; });
  std::string query = params.empty() ? std::string() : url::EncodeQuery(std::move(params));
  if (!origin.raw_query.empty()) {
    query = query.empty() ? origin.raw_query : origin.raw_query + "&" + query;
  }
  u.raw_query = std::move(query);
  u.force_query = false;
  return u;
}

// A request body read from the incoming request while it is sent.
class BorrowedBody : public web::Body {
 public:
  explicit BorrowedBody(web::Body* inner) : inner_(inner) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }

 private:
  // Not owned. The shared_ptr that Forward() puts in the outgoing request owns only this wrapper,
  // so the incoming body must stay alive until the transport has stopped reading.
  web::Body* inner_;
};

// ---- Upgraded connections ------------------------------------------------------

// Copies bytes both ways between the browser's connection and an upgraded
// reply until either side ends or ctx ends.
void Tunnel(web::Conn& browser, web::ResponseBody& remote, const base::Context& ctx) {
  // Closing both ends is what wakes a copy loop blocked in Read() on the other side. It can run
  // from either loop and from the cancelling thread, so the close calls may be repeated and their
  // results are ignored.
  auto close_both = [&browser, &remote] {
    (void)browser.Close();
    (void)remote.Close();
  };
  // When ctx ends, the closing runs on the cancelling thread; the stop
  // waits for it before the connections go away.
  auto stop = base::AfterFuncJoined(ctx, close_both);
  // This thread carries remote to browser while the calling thread carries browser to remote. It
  // captures locals by reference, so it has to be joined before the function returns.
  std::thread down([&] {
    std::string buf(kCopyBuffer, '\0');
    for (;;) {
      auto n = remote.Read(buf.data(), buf.size());
      // A read of zero bytes counts as the end of the stream, just like a failed read.
      if (!n || *n == 0) break;
      if (!browser.Write(std::string_view(buf.data(), *n))) break;
    }
    close_both();
  });
  {
    std::string buf(kCopyBuffer, '\0');
    for (;;) {
      auto n = browser.Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      if (!remote.Write(std::string_view(buf.data(), *n))) break;
    }
    close_both();
  }
  // Joining cannot hang on a quiet remote, because the loop above has already closed both
  // connections by the time it is reached.
  down.join();
  (void)stop();
}

// ---- Bodies of the client routes ----------------------------------------------

struct ConnectBody {
  // The passphrase passes through this string only briefly: Connect() copies it into a byte buffer
  // and wipes the string, also when reading the body failed.
  std::string host_id;
  bool deploy = false;
  std::string passphrase;
};

// The pointer parameter is unnamed and never read; it only selects the overload for the type, as
// in the other JsonFields functions here.
constexpr auto JsonFields(const ConnectBody*) {
  return json::Fields(json::Field("host_id", &ConnectBody::host_id),
                      json::Field("deploy", &ConnectBody::deploy, json::OmitEmpty),
                      json::Field("passphrase", &ConnectBody::passphrase));
}

struct DisconnectBody {
  std::string connection_id;
};

constexpr auto JsonFields(const DisconnectBody*) {
  return json::Fields(json::Field("connection_id", &DisconnectBody::connection_id));
}

struct WrappedCloudMeta {
  // Optional, so that ManagedMeta() can tell a body that wraps the metadata from one that is the
  // metadata itself.
  std::optional<CloudMeta> cloud_meta;
};

constexpr auto JsonFields(const WrappedCloudMeta*) {
  return json::Fields(json::Field("cloud_meta", &WrappedCloudMeta::cloud_meta));
}

// The body of a share request.
struct ShareRequest {
  std::string token;
  std::string path;
  // Optional, so that a missing permission is distinct from an explicit false;
  // CreateProjectShare() refuses a request that leaves it out.
  std::optional<bool> readonly;
};

constexpr auto JsonFields(const ShareRequest*) {
  return json::Fields(json::Field("token", &ShareRequest::token),
                      json::Field("path", &ShareRequest::path),
                      json::Field("readonly", &ShareRequest::readonly));
}

// 16384 bytes, applied by CreateProjectShare() to the whole request body.
constexpr int64_t kShareRequestLimit = 16 * 1024;

using webjson::OkReply;

struct SharesReply {
  std::vector<json::Value> shares;
};

constexpr auto JsonFields(const SharesReply*) {
  return json::Fields(json::Field("shares", &SharesReply::shares));
}

// Overwrites a byte buffer with zeros in a way the compiler keeps.
void WipeBytes(std::vector<unsigned char>& b) {
  // Zeroing must come before clear(), which sets the size to 0 and would leave nothing to
  // overwrite.
  if (!b.empty()) ::explicit_bzero(b.data(), b.size());
  b.clear();
}

}  // namespace

// ---- Free functions ------------------------------------------------------------

std::string RequestConnection(const web::Request& r) {
  // An empty header counts as absent, so the query is consulted then. With header "a" and
  // "?connection=b" the result is "a"; with "?connection=b&connection=c" alone it is "b".
  std::string header = r.header.Get("X-Tolv-Connection");
  if (!header.empty()) return header;
  for (auto& [key, value] : LenientQuery(r.raw_query)) {
    if (key == "connection") return value;
  }
  return {};
}

base::Result<std::string> ClientDownloadProfile(const std::string& config_dir,
                                                const ClientContext& ctx) {
  // The instance id becomes a directory name, so its form is checked before it is joined to the
  // path. Any mode other than "remote" skips the check.
  if (ctx.mode != "remote") return config_dir;
  if (!IsLowerHex64(ctx.instance_id)) return base::Fail("远程实例身份无效");
  return config_dir + "/remote-downloads/" + ctx.instance_id;
}

base::Result<web::ClientResponse> ConnectionTransport::RoundTrip(const web::ClientRequest& req) {
  // The caller's request is const and may be reused, so the id is stamped on a copy. Set()
  // replaces a value already there, which ties everything sent through this transport to its one
  // connection.
  web::ClientRequest copy = req;
  copy.header.Set("X-Tolv-Connection", id_);
  return base_->RoundTrip(copy);
}

// ---- The absent host ---------------------------------------------------------------

void GatewayHost::SetEmbedOrigins(std::vector<std::string>) {}
bool GatewayHost::HasEmbedOrigins() { return true; }
// Only the pointer matters: Route() reads null as "another export is running", so the absent form
// returns some non-null object whose value nobody looks at.
std::shared_ptr<void> GatewayHost::TryDiagnosticsExport() { return std::make_shared<bool>(); }
base::Error GatewayHost::MergeDiagnostics(web::ClientResponse&) { return {}; }
bool GatewayHost::HasTrustedView(const web::Request&) { return false; }
// CreateProjectShare() refuses an empty token before comparing, so this empty value can never
// match.
std::string GatewayHost::ControllerToken() { return {}; }

// ---- Gateway -----------------------------------------------------------------------

Gateway::Gateway(GatewayOptions options, std::shared_ptr<GatewayHost> host)
    : options_(std::move(options)),
      host_(host ? std::move(host) : std::make_shared<GatewayHost>()),
      store_(std::make_shared<Store>(options_.config_dir)) {
  // The store is shared with the manager, while the callbacks below capture this; the gateway can
  // be neither copied nor moved, so that pointer stays valid for its lifetime.
  manager_ = std::make_unique<Manager>(store_, options_.connect);
  HostRoutesEnv host_env;
  host_env.config_dir = options_.config_dir;
  host_env.host_in_use = [this](std::string_view id) { return HostInUse(id); };
  // desktop_ is tested at each call, not here, because SetDesktop() runs after construction.
  // Without a switch there is nothing to hold and the handle is null.
  host_env.hold_host_changes = [this]() -> std::shared_ptr<void> {
    return desktop_ ? desktop_->HoldChanges() : nullptr;
  };
  // The service's JSON rules; host bodies may carry a key's passphrase.
  host_env.read_json = [](web::ResponseWriter& w, const web::Request& r,
                          const std::function<base::Error(std::string_view)>& decode) {
    return webjson::ReadSecretJSONWith(w, r, decode);
  };
  host_env.request_error = &webjson::RequestError;
  host_env.json_reply = &webjson::detail::WriteJSONReply;
  host_routes_ = std::make_unique<HostRoutes>(std::move(host_env));
  ClientSharesOptions shares;
  shares.config_dir =
      options_.share_config_dir.empty() ? options_.config_dir : options_.share_config_dir;
  shares.open_share = options_.open_folder_share;
  shares.confirm_window = options_.share_confirm_window;
  shares.confirm_retry = options_.share_confirm_retry;
  // Takes mu_ by reference, so the share table and the gateway's own fields are under one lock.
  // Code that holds mu_ must therefore not call into client_shares_.
  client_shares_ = std::make_unique<ClientShares>(mu_, std::move(shares));
}

Gateway::~Gateway() { Close(); }

// The order matters: the switch and the manager end the connections first, then the shares that
// ran on them, and the plugin services last. The destructor calls this again after an explicit
// Close(), so any step added here must tolerate running twice.
void Gateway::Close() {
  if (desktop_) desktop_->Close();
  (void)manager_->Close();
  // Every connection has ended now, and so has every share.
  client_shares_->Close();
  if (plugins_) plugins_->Close();
}

// With a switch, a local target is an error even if the switch returned a session. Without one,
// local mode is refused before the manager is asked.
base::Result<std::shared_ptr<Session>> Gateway::ClientShareSession(std::string_view connection_id) {
  if (desktop_) {
    DesktopSwitch::Acquired got = desktop_->Acquire(connection_id);
    if (!got.remote) return base::Fail(std::string(kNoSession));
    return std::move(got.session);
  }
  if (!IsRemote()) return base::Fail(std::string(kNoSession));
  return manager_->Acquire(connection_id);
}

// Three outcomes: nullopt means no remote host is selected, an error means one is selected but has
// no usable session, and a value is the live session. The id comes from the current state, not
// from a request.
std::optional<base::Result<std::shared_ptr<Session>>> Gateway::SelectedRemoteSession() {
  if (desktop_) {
    const ClientContext ctx = desktop_->Context();
    if (ctx.mode != "remote") return std::nullopt;
    DesktopSwitch::Acquired got = desktop_->Acquire(ctx.connection_id);
    // The target was remote when Context() was read but may have changed before Acquire(); such a
    // switch in between gives an error, not a local session.
    if (!got.remote) return base::Result<std::shared_ptr<Session>>(base::Fail(std::string(kNoSession)));
    return std::move(got.session);
  }
  if (!IsRemote()) return std::nullopt;
  return manager_->Acquire(manager_->Snapshot().connection_id);
}

bool Gateway::IsRemote() const {
  std::lock_guard lock(mu_);
  return remote_;
}

void Gateway::SetRemote(bool on) {
  std::lock_guard lock(mu_);
  remote_ = on;
}

void Gateway::SetCloudMeta(std::optional<CloudMeta> meta) {
  std::lock_guard lock(mu_);
  cloud_meta_ = std::move(meta);
}

void Gateway::SetEmbedOrigins(std::vector<std::string> origins) {
  std::lock_guard lock(mu_);
  embed_origins_ = std::move(origins);
}

ClientContext Gateway::Context() const {
  if (desktop_) return desktop_->Context();
  ClientContext c;
  c.client_only = options_.client_only;
  c.client_platform = options_.client_platform;
  c.server_platform = options_.client_platform;
  // The snapshot is taken before mu_ is locked, in keeping with the rule that the manager is not
  // called under that lock.
  c.connection = manager_->Snapshot();
  std::optional<HostProfile> managed;
  bool remote = false;
  {
    std::lock_guard lock(mu_);
    managed = managed_profile_;
    c.cloud_meta = cloud_meta_;
    c.embed_origins = embed_origins_;
    remote = remote_;
  }
  // In local mode the mode and connection id keep their "local" defaults, but the connection
  // state, cloud metadata and embedding origins set above are still reported.
  if (!remote) return c;
  c.mode = "remote";
  c.connection_id = c.connection.connection_id;
  c.host_id = c.connection.host_id;
  c.instance_id = c.connection.instance_id;
  // A default that later sources override: first the profile's platform, then the manifest's, each
  // only if not empty. A profile saying "darwin" with no manifest gives "darwin"; a manifest
  // saying "linux" would win over it.
  c.server_platform = "linux";
  std::optional<HostProfile> profile;
  // The id has to match because Connect() leaves an earlier managed profile in place. After an
  // ordinary connection to another host, the profile is looked up in the store instead. If the
  // store cannot be listed or lacks the host, name and fingerprint stay empty.
  if (managed && managed->id == c.host_id) {
    profile = std::move(managed);
  } else if (auto hosts = store_->List()) {
    for (HostProfile& h : *hosts) {
      if (h.id == c.host_id) profile = std::move(h);
    }
  }
  if (profile) {
    c.name = profile->name;
    if (!profile->platform.empty()) c.server_platform = profile->platform;
    if (profile->host_key) c.host_fingerprint = profile->host_key->fingerprint;
  }
  if (c.connection.manifest && !c.connection.manifest->platform.empty()) {
    c.server_platform = c.connection.manifest->platform;
  }
  return c;
}

bool Gateway::HostInUse(std::string_view host_id) const {
  if (desktop_) return desktop_->HostInUse(host_id);
  ConnectionState s = manager_->Snapshot();
  // Both states count, so a host is already in use while its connection is still being set up.
  return s.host_id == host_id && (s.state == "connecting" || s.state == "connected");
}

bool Gateway::Route(web::ResponseWriter& w, web::Request& r) {
  // The checks run from general to specific and the first match answers. From the choice of target
  // onwards each branch either replies or forwards, so a new refusal belongs before Forward() and
  // must return true once it has written a reply.
  const std::string& path = r.path;
  if (!StartsWith(path, "/api/")) return false;
  if (StartsWith(path, kClientPrefix)) {
    // ClientRequest() answers unknown paths with 404 itself, so client paths never fall through to
    // the service.
    ClientRequest(std::string_view(path).substr(kClientPrefix.size()), w, r);
    return true;
  }
  // Must precede the next test, which would leave this path to the service; with a switch attached
  // it is answered as not found.
  if (path == "/api/remote/manifest" && desktop_) {
    web::NotFound(w);
    return true;
  }
  if (path == "/api/launch" || path == "/api/handoff" || path == "/api/session" ||
      path == "/api/diagnostics/events" || path == "/api/remote/manifest") {
    return false;
  }

  // The session to forward to.
  bool remote_target = true;
  // Starts as an error so that the Result always holds something; both branches that go on to
  // forwarding replace it.
  base::Result<std::shared_ptr<Session>> session = base::Fail(std::string(kNoSession));
  if (desktop_) {
    DesktopSwitch::Acquired got = desktop_->Acquire(RequestConnection(r));
    session = std::move(got.session);
    remote_target = got.remote;
  } else if (!IsRemote()) {
    if (options_.client_only) {
      web::Error(w, kNoHostSelected, 409);
      return true;
    }
    const std::string id = RequestConnection(r);
    // With its own environment in local mode, the service answers requests that name no connection
    // or "local". An id such as "abc" gets 409 instead of being run against the wrong environment.
    if (id.empty() || id == "local") return false;
    web::Error(w, kOtherConnection, 409);
    return true;
  } else {
    session = manager_->Acquire(RequestConnection(r));
  }

  const bool trusted_view = host_->HasTrustedView(r);
  // The desktop entry's own environment: approvals are answered only from
  // the trusted local window.
  if (!remote_target && StartsWith(path, "/api/host-tools/approvals/") &&
      path != "/api/host-tools/approvals/channel" && !trusted_view) {
    web::Error(w, "请在本机 Tolv 窗口处理授权请求", 403);
    return true;
  }
  // Routes that only make sense on this computer.
  if (remote_target) {
    if (path == "/api/projects/client-share" || StartsWith(path, "/api/host-tools/approvals/") ||
        path == "/api/host-tools/client-bridge") {
      web::NotFound(w);
      return true;
    }
    // Only POST is restricted here: a GET on the same paths is forwarded without the trusted view.
    if (r.method == "POST" &&
        (path == "/api/host-tools" || path == "/api/host-tools/sync" ||
         path == "/api/host-tools/drafts/install" || path == "/api/host-tools/drafts/discard") &&
        !trusted_view) {
      web::Error(w, "请在本机 Tolv 窗口管理远程插件", 403);
      return true;
    }
  }
  // The agent keep-awake is this computer's: a remote target never gets it,
  // and the desktop entry's own environment changes it only from the
  // trusted local window.
  if (path == "/api/agent-awake" && (remote_target || (r.method == "POST" && !trusted_view))) {
    web::Error(w, "请切换到本机 Mac 环境管理 Agent 防休眠", 403);
    return true;
  }
  if (remote_target &&
      (path == "/api/environment/storage" || path == "/api/environment/storage/recover")) {
    web::Error(w, "请在虚拟机所在电脑上调整环境存储", 403);
    return true;
  }
  // The refusals above depend on the target alone, so they are given even when the connection is
  // down. Below this point the session may be dereferenced.
  if (!session) {
    web::Error(w, kNoSession, 409);
    return true;
  }
  // Declared outside the block so that it lives until Route() returns; the export lock thus covers
  // the whole forwarding, including the reply's filtering and streaming.
  std::shared_ptr<void> export_hold;
  if (path == "/api/diagnostics/export") {
    export_hold = host_->TryDiagnosticsExport();
    if (!export_hold) {
      web::Error(w, kExportBusy, 409);
      return true;
    }
  }
  if (remote_target && StartsWith(path, "/api/mobile/")) {
    web::Error(w, "手机只连接当前电脑的 Tolv 环境", 403);
    return true;
  }
  if (remote_target && (path == "/api/mobile-pair" || StartsWith(path, "/api/mobile-pair/"))) {
    web::Error(w, "请切换到这台电脑的本机环境，再管理手机配对", 403);
    return true;
  }
  if (remote_target && r.method == "GET" && path == "/api/browser/files/saved") {
    // Filled by hand with just the two fields ClientDownloadProfile() reads. The instance id comes
    // from the acquired session, so the folder matches the connection that was checked.
    ClientContext ctx;
    ctx.mode = "remote";
    ctx.instance_id = (*session)->ref.instance_id;
    auto folder = ClientDownloadProfile(options_.config_dir, ctx);
    if (!folder) {
      web::Error(w, folder.error().message(), 400);
      return true;
    }
    if (options_.serve_saved_downloads) {
      options_.serve_saved_downloads(w, *folder);
    } else {
      webjson::NotBuilt(w, "环境浏览器与手机连接");
    }
    return true;
  }
  // The name is passed as a callback, so Context(), which may list the host store, runs only when
  // the name is asked for.
  if (plugins_ && remote_target) plugins_->Ensure(*session, [this] { return Context().name; });
  Forward(w, r, *session);
  return true;
}

void Gateway::Forward(web::ResponseWriter& w, web::Request& r,
                      const std::shared_ptr<Session>& session) {
  // The reason stays in the event log; the user reads the fixed text. The
  // query is left out of the log line: it may carry what a page put there.
  auto fail = [&w, &r](std::string_view text, const std::string& reason) {
    eventlog::Log("warn", "remote", "forward " + r.method + " " + r.path + ": " + reason);
    web::Error(w, text, 502);
  };
  auto origin = url::Parse(session->origin());
  if (!origin || !session->transport) {
    fail(kBadOrigin, origin ? "session has no transport" : origin.error().message());
    return;
  }
  // The request ends with the incoming request or with the session.
  auto [ctx, cancel] = base::WithCancel(r.ctx);
  // Ties the request to the session: when the session ends, cancel also stops a round trip or
  // tunnel still running on ctx.
  auto unlink = base::AfterFunc(session->context(), cancel);
  // The destructor covers every return path: it first detaches from the session's context, then
  // cancels ctx to release it. Because ctx has to stay alive while the reply body is read, the
  // guard lasts until the end of the function.
  struct Unlink {
    std::function<bool()>& unlink;
    base::CancelFunc& cancel;
    ~Unlink() {
      unlink();
      cancel();
    }
  } unlink_guard{unlink, cancel};

  web::ClientRequest out;
  out.method = r.method;
  out.url = OutgoingURL(r, *origin);
  out.header = OutgoingHeader(r, *origin);
  out.host = origin->Host();
  out.ctx = ctx;
  // Any non-zero length passes the body on, so a body whose length is not known in advance is not
  // lost. With length 0 neither member is set.
  if (r.body != nullptr && r.content_length != 0) {
    out.body = std::make_shared<BorrowedBody>(r.body);
    out.content_length = r.content_length;
  }

  auto resp = session->transport->RoundTrip(out);
  if (!resp) {
    fail(kForwardFailed, resp.error().message());
    return;
  }
  // Runs before anything is written to the browser, so a refused reply can still become a clean
  // 502. The reply is passed as a mutable object, and the copied header and length are read from
  // it afterwards.
  if (base::Error refused = FilterReply(*resp, r, *host_)) {
    (void)resp->body->Close();
    fail(kForwardFailed, refused.message());
    return;
  }

  if (resp->status == 101) {
    // Checked before the takeover, because once the browser's connection has been hijacked an
    // ordinary error reply is no longer possible.
    if (!resp->body->writable()) {
      (void)resp->body->Close();
      fail(kForwardFailed, "upgraded reply cannot be written");
      return;
    }
    // A local copy of the header: after the takeover the response writer no longer sends it, so
    // the status line and fields are written to the connection by hand.
    web::Header head = w.header();
    CopyReplyHeader(resp->header, head, true);
    auto conn = w.Hijack();
    if (!conn) {
      (void)resp->body->Close();
      fail(kForwardFailed, "take over: " + conn.error().message());
      return;
    }
    std::string line = "HTTP/1.1 101 Switching Protocols\r\n";
    for (const auto& field : head.fields()) {
      for (const std::string& v : field.values) line += field.name + ": " + v + "\r\n";
    }
    line += "\r\n";
    // If the head cannot be written there is no one to tunnel to, and both sides are just closed.
    // After a tunnel the closes repeat what it has already done.
    if ((*conn)->Write(line)) Tunnel(**conn, *resp->body, ctx);
    (void)(*conn)->Close();
    (void)resp->body->Close();
    return;
  }

  // A trailer the remote service announces (the clipboard download's
  // status) follows the body here too.
  const std::vector<std::string> trailers = web::AnnouncedTrailers(resp->header);
  CopyReplyHeader(resp->header, w.header(), false);
  // An unknown length (negative) sets no header here, and a HEAD reply is left out because it has
  // no body to measure.
  if (resp->content_length >= 0 && r.method != "HEAD") {
    w.header().Set("Content-Length", std::to_string(resp->content_length));
  }
  // Trailer names have to be announced before WriteHeader(); the values follow once the body has
  // been copied.
  for (const std::string& name : trailers) w.header().Add("Trailer", name);
  w.WriteHeader(resp->status);
  (void)w.Flush();
  // A reply that breaks off ends the browser's connection too (a cut reply
  // never looks complete); a browser that goes away closes the reply.
  if (web::ForwardBody(w, *resp->body, resp->content_length)) return;
  // Read only now, because trailer values arrive after the last body byte. A body that broke off
  // has already returned and sends none.
  const web::Header trailer = resp->body->trailer();
  for (const std::string& name : trailers)
    for (const std::string& v : trailer.Values(name)) w.header().Add(name, v);
}

// ---- Client routes -------------------------------------------------------------

void Gateway::ClientRequest(std::string_view path, web::ResponseWriter& w, web::Request& r) {
  // Order matters here too: the desktop switch gets the first chance at each route, and what no
  // branch takes ends in 404.
  const std::string& m = r.method;
  // A switch may have ended connections; their shares end with the request,
  // also when it failed or its body could not be read.
  struct DrainAfter {
    // Null for routes that do not change the connection, which turns the destructor into a no-op.
    Gateway* gateway;
    ~DrainAfter() {
      if (gateway == nullptr) return;
      if (gateway->plugins_) gateway->plugins_->DrainClosed();
      gateway->DrainClosedClientShares();
    }
  } drain_after{path == "commit" || path == "disconnect" || path == "local" ? this : nullptr};
  // The callback lets the switch end old plugin streams and shares before it replies; the guard
  // above then drains once more on return, which also covers a switch that failed early.
  if (desktop_ && desktop_->Handle(path, w, r, [this] {
        if (plugins_) plugins_->DrainClosed();
        DrainClosedClientShares();
      }))
    return;
  if (path == "ssh-config") {
    host_routes_->Handle(path, w, r);
    return;
  }
  if (path == "browser-extensions" && (m == "GET" || m == "POST")) {
    if (options_.browser_extensions) {
      options_.browser_extensions(w, r);
    } else {
      webjson::NotBuilt(w, "环境浏览器与手机连接");
    }
    return;
  }
  if (path == "project-shares" || StartsWith(path, "project-shares/")) {
    // "project-shares" passes an empty rest, while "project-shares/ab" passes "/ab" with its
    // slash.
    ProjectShares(path.substr(std::string_view("project-shares").size()), w, r);
    return;
  }
  if (path == "plugins/sync" || path == "plugins/bridge") {
    if (plugins_) {
      plugins_->ClientRequest(path, w, r);
    } else {
      webjson::NotBuilt(w, "插件");
    }
    return;
  }
  if (path == "context" && m == "GET") {
    webjson::JSONReply(w, Context());
    return;
  }
  if (path == "connection" && m == "GET") {
    webjson::JSONReply(w, manager_->Snapshot());
    return;
  }
  // When the host routes return false the path goes on to the tests below and, matching none, gets
  // 404.
  if ((path == "hosts" || StartsWith(path, "hosts/")) && host_routes_->Handle(path, w, r)) return;
  if (m == "POST") {
    if (path == "connect") return Connect(w, r);
    if (path == "disconnect") return Disconnect(w, r, false);
    if (path == "local") return Disconnect(w, r, true);
    if (path == "managed-connect") return ManagedConnect(w, r);
    if (path == "managed-reconnect") return ManagedReconnect(w);
    if (path == "managed-meta") return ManagedMeta(w, r);
  }
  web::NotFound(w);
}

void Gateway::ProjectShares(std::string_view rest, web::ResponseWriter& w, web::Request& r) {
  base::Result<std::shared_ptr<Session>> session =
      base::Fail(std::string("工作环境已切换，请刷新后重试"));
  if (desktop_) {
    DesktopSwitch::Acquired got = desktop_->Acquire(RequestConnection(r));
    // A local target leaves the prepared error in place, so shares are refused unless the
    // workbench shows a remote host.
    if (got.remote) session = std::move(got.session);
  } else if (IsRemote()) {
    session = manager_->Acquire(RequestConnection(r));
  }
  if (!session) {
    web::Error(w, "工作环境已切换，请重新选择项目", 409);
    return;
  }
  const auto& caps = (*session)->manifest().capabilities;
  auto cap = caps.find("client_project_share");
  // The capability must be both listed and true; a host whose manifest lacks it gets the same
  // refusal as one that says false.
  if (cap == caps.end() || !cap->second) {
    web::Error(w, "此云端 Tolv 尚不支持共享本机项目", 409);
    return;
  }
  if (rest.empty() && r.method == "GET") {
    SharesReply reply;
    for (const ClientProjectShare& share : client_shares_->List(*session)) {
      auto encoded = json::Encode(share);
      // Each share is encoded and parsed back into a generic value for the list; one that cannot
      // be encoded is left out and the others are still returned.
      if (encoded) reply.shares.push_back(json::Value::parse(*encoded));
    }
    webjson::JSONReply(w, reply);
    return;
  }
  if (rest.empty() && r.method == "POST") {
    CreateProjectShare(w, r, *session);
    return;
  }
  // The size test rejects a bare "/", and the id is the rest without its slash: "/ab" ends share
  // "ab". An unknown id makes End() return false and falls through to 404.
  if (rest.size() > 1 && rest.front() == '/' && r.method == "DELETE" &&
      client_shares_->End(*session, rest.substr(1))) {
    webjson::JSONReply(w, OkReply{});
    return;
  }
  web::NotFound(w);
}

void Gateway::CreateProjectShare(web::ResponseWriter& w, web::Request& r,
                                 const std::shared_ptr<Session>& session) {
  // The body is small: the token, the folder and the permission.
  web::Request limited = r;
  // Wraps the original body without owning it. The cap goes on a copy of the request, so r keeps
  // its own body pointer, and capped must outlive the read below.
  web::MaxBytesBody capped(r.body, kShareRequestLimit, &w);
  if (r.body != nullptr) limited.body = &capped;
  ShareRequest body;
  const bool read = webjson::ReadSecretJSON(w, limited, body);
  // Set up before the result of the read is checked, so a token from a body that failed halfway is
  // wiped as well.
  crypto::WipeOnExit wipe{body.token};
  if (!read) return;
  const std::string expected = host_->ControllerToken();
  // The sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both
  // buffers. It takes the same time wherever the bytes differ, so timing does not show how much of
  // a guess was right.
  const bool token_ok = !body.token.empty() && body.token.size() == expected.size() &&
                        CRYPTO_memcmp(body.token.data(), expected.data(), expected.size()) == 0;
  if (!token_ok) {
    web::Error(w, "请使用本机 Tolv 的文件夹选择器授权", 403);
    return;
  }
  if (!body.readonly) {
    web::Error(w, "请选择共享权限", 400);
    return;
  }
  auto share = client_shares_->Create(r.ctx, session, body.path, *body.readonly);
  if (!share) {
    webjson::RequestError(w, share.error());
    return;
  }
  webjson::JSONReply(w, *share);
}

void Gateway::DrainClosedClientShares() { client_shares_->DrainClosed(); }

void Gateway::Connect(web::ResponseWriter& w, web::Request& r) {
  ConnectBody body;
  ConnectSecrets secrets;
  bool ok = webjson::ReadSecretJSON(w, r, body);
  // Done before ok is tested: a failed read may already have filled in the passphrase, and both
  // copies have to be wiped on that path too.
  secrets.passphrase.assign(body.passphrase.begin(), body.passphrase.end());
  WipeString(body.passphrase);
  if (!ok) {
    WipeBytes(secrets.passphrase);
    return;
  }
  secrets.deploy = body.deploy;
  auto [state, err] = manager_->Connect(body.host_id, secrets);
  WipeBytes(secrets.passphrase);
  if (err) {
    webjson::RequestError(w, err);
    return;
  }
  // Remote mode is switched on only once the manager has accepted the attempt; an error above
  // leaves the mode as it was.
  SetRemote(true);
  // The status goes out with the header, so the reply's type is set before
  // it: the JSON reply cannot change a header that has been sent. A value
  // that does not encode is left to the JSON reply's own error answer.
  auto encoded = json::Encode(state);
  if (encoded) {
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(202);
  }
  webjson::detail::WriteJSONReply(w, std::move(encoded));
}

void Gateway::Disconnect(web::ResponseWriter& w, web::Request& r, bool local) {
  // A client-only service has no local environment to return to, so "local" is refused before the
  // body is read or anything is disconnected.
  if (local && options_.client_only) {
    web::Error(w, "轻量客户端仅连接远程环境", 409);
    return;
  }
  DisconnectBody body;
  if (!webjson::ReadSecretJSON(w, r, body)) return;
  base::Error err = manager_->Disconnect(body.connection_id);
  // Runs before the error test, so shares of connections that have ended are released even when
  // this request failed.
  DrainClosedClientShares();
  if (err) {
    webjson::RequestError(w, err);
    return;
  }
  // Only "local" leaves remote mode. A plain disconnect stays on the remote host without a
  // connection, and the context in the reply still says "remote".
  if (local) SetRemote(false);
  webjson::JSONReply(w, Context());
}

base::Result<Gateway::ManagedStart> Gateway::ConnectManaged(ManagedTunnelConfig& cfg) {
  ConnectSecrets secrets;
  // The passphrase moves into a byte buffer and cfg is wiped before any step that can fail, so no
  // return path leaves it in the caller's record. The ScopeExit does the same for the buffer.
  secrets.passphrase.assign(cfg.passphrase.begin(), cfg.passphrase.end());
  cfg.WipePassphrase();
  base::ScopeExit wipe([&secrets] { WipeBytes(secrets.passphrase); });

  const bool managed_cloud = cfg.cloud_meta && cfg.cloud_meta->managed_cloud;
  auto origins = ValidateEmbedOrigins(cfg.embed_origins, managed_cloud);
  if (!origins) return base::Fail(origins.error());
  HostProfile profile = ManagedHostProfile(cfg);

  if (cfg.reconnect) {
    ConnectionState now = manager_->Snapshot();
    // Only a live connection with an id is ended. The result is ignored, since the new attempt
    // below decides the outcome.
    if ((now.state == "connecting" || now.state == "connected") && !now.connection_id.empty()) {
      (void)manager_->Disconnect(now.connection_id);
    }
  }
  auto [state, err] = manager_->ConnectProfile(profile, secrets);
  // Returns before any field under mu_ is replaced, so a failed start keeps the earlier record for
  // ReconnectManaged().
  if (err) return base::Fail(err);

  // Copied after the wipe, so the kept record holds no passphrase. It stores the validated
  // origins, which a later reconnect validates again.
  ManagedTunnelConfig kept = cfg;
  kept.embed_origins = *origins;
  {
    // All five fields change under one lock, so Context() cannot see the new profile with the old
    // metadata or origins.
    std::lock_guard lock(mu_);
    remote_ = true;
    managed_profile_ = std::move(profile);
    managed_config_ = std::move(kept);
    cloud_meta_ = cfg.cloud_meta;
    embed_origins_ = *origins;
  }
  return ManagedStart{std::move(*origins), std::move(state)};
}

base::Result<ConnectionState> Gateway::ReconnectManaged() {
  std::optional<ManagedTunnelConfig> cfg;
  {
    std::lock_guard lock(mu_);
    // Works on a copy, since ConnectManaged() takes mu_ itself and modifies the record it is
    // given. The kept record has an empty passphrase, so a reconnect runs without one.
    cfg = managed_config_;
  }
  if (!cfg) return base::Fail(std::string("当前没有可重连的托管云端隧道配置"));
  cfg->reconnect = true;
  auto started = ConnectManaged(*cfg);
  if (!started) return base::Fail(started.error());
  return std::move(started->state);
}

void Gateway::ManagedConnect(web::ResponseWriter& w, web::Request& r) {
  ManagedTunnelConfig cfg;
  if (!webjson::ReadSecretJSON(w, r, cfg)) {
    // The body may have been decoded in part before the failure, so the passphrase is wiped here;
    // ConnectManaged() does it on the other path.
    cfg.WipePassphrase();
    return;
  }
  auto started = ConnectManaged(cfg);
  if (!started) {
    webjson::RequestError(w, started.error());
    return;
  }
  host_->SetEmbedOrigins(started->embed_origins);
  webjson::JSONReply(w, started->state);
}

void Gateway::ManagedReconnect(web::ResponseWriter& w) {
  auto state = ReconnectManaged();
  if (!state) {
    webjson::RequestError(w, state.error());
    return;
  }
  webjson::JSONReply(w, *state);
}

void Gateway::ManagedMeta(web::ResponseWriter& w, web::Request& r) {
  // The body is captured as text because it may have to be decoded twice, once for each accepted
  // shape.
  std::string text;
  if (!webjson::ReadSecretJSONWith(w, r, [&text](std::string_view value) {
        text = std::string(value);
        return base::Error{};
      })) {
    return;
  }
  std::optional<CloudMeta> meta;
  WrappedCloudMeta wrapped;
  // DecodeLenient() returns an error, so "not" means success. {"cloud_meta":{...}} takes this
  // branch; a bare {...} decodes too but leaves cloud_meta unset, and is then decoded as the
  // metadata itself.
  if (!json::DecodeLenient(text, wrapped) && wrapped.cloud_meta) {
    meta = std::move(wrapped.cloud_meta);
  } else {
    CloudMeta bare;
    if (json::DecodeLenient(text, bare)) {
      web::Error(w, "无效的云工作区元数据", 400);
      return;
    }
    meta = std::move(bare);
  }
  // Read before the move on the next line, after which meta must not be relied on.
  const bool managed_cloud = meta->managed_cloud;
  SetCloudMeta(std::move(meta));
  // Fills in the default origins only when the service has none, so origins set by an earlier
  // managed connection are not overwritten. The host gets a copy and the gateway then takes the
  // list itself.
  if (managed_cloud && !host_->HasEmbedOrigins()) {
    if (auto origins = ValidateEmbedOrigins({}, true)) {
      host_->SetEmbedOrigins(*origins);
      SetEmbedOrigins(std::move(*origins));
    }
  }
  webjson::JSONReply(w, Context());
}

}  // namespace tolv::hosts::remote
