/*
 * Shares plugins of this computer with a remote host over one upgraded HTTP connection. SetShared
 * starts a plugin's server, enters it in running_, opens the stream if there is none and sends the
 * tool list; ReadLoop then takes calls off the stream, runs each as a task through InvokeLocalTool
 * and sends back the result. mu_ guards the maps and the current stream and is released before a
 * server is closed or a read loop waited for. Snapshot builds the status from copies of that state
 * and the manifests on disk.
 */
#include "internal/tools/remoteplugins/bridge_client.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "internal/tools/approvalprompt/approvalprompt.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/tools/hosttools/api.h"
#include "internal/tools/hosttools/bridge_frames.h"
#include "internal/tools/hosttools/external.h"
#include "internal/tools/hosttools/grants.h"
#include "internal/tools/hosttools/settings.h"
#include "internal/tools/hosttools/start_errors.h"
#include "internal/tools/plugins/archive.h"
#include "internal/foundation/version/version.h"

namespace tolv::tools::remoteplugins {

namespace {

// In bytes. PluginEnv leaves a longer value out of the environment and raises no error for it.
constexpr size_t kMaxSettingValue = 8192;
constexpr char kIdeographicSpace[] = "\u3000";

// A required secret refuses the share; the plugin server's start carries it
// wrapped, the answer gives it as it stands.
const base::Error& ErrSharedSecretRequired() {
  return base::Sentinel<ErrSharedSecretRequired>("需要密钥设置的本机插件暂不支持反向共享给远程主机");
}

// The answer to a call past max_calls; the remote agent sees it.
const base::Error& ErrTooManyCalls() {
  return base::Sentinel<ErrTooManyCalls>(
      "too many calls of these tools are already running on the user's computer; try again when one has finished");
}

}  // namespace

// The pointer parameter is unnamed and serves only to select the overload for this type.
// Permissions, shared and running are written even when empty or false, while the OmitEmpty fields
// disappear.
constexpr auto JsonFields(const ClientBridgePluginItem*) {
  using json::Field;
  using json::OmitEmpty;
  using I = ClientBridgePluginItem;
  return json::Fields(Field("name", &I::name), Field("display_name", &I::display_name, OmitEmpty),
                      Field("version", &I::version, OmitEmpty), Field("description", &I::description, OmitEmpty),
                      Field("permissions", &I::permissions), Field("shared", &I::shared),
                      Field("running", &I::running), Field("tools", &I::tools, OmitEmpty),
                      Field("skipped", &I::skipped, OmitEmpty), Field("problem", &I::problem, OmitEmpty));
}

constexpr auto JsonFields(const ClientBridgeStatus*) {
  using json::Field;
  using S = ClientBridgeStatus;
  return json::Fields(Field("supported", &S::supported), Field("connected", &S::connected),
                      Field("plugins", &S::plugins), Field("error", &S::error, json::OmitEmpty));
}

base::Result<std::string> EncodeClientBridgeStatus(const ClientBridgeStatus& s) { return json::Encode(s); }

// One bridge connection: the upgraded stream, its writer, and the signal
// raised when its read loop has ended.
struct ClientPluginBridgeManager::Stream {
  explicit Stream(std::unique_ptr<web::Conn> c)
      : conn(std::move(c)), writer(*conn, base::Error::New("bridge frame too large")) {}
  // Must stay above writer, which is built on *conn: members are initialized in the order of
  // declaration.
  std::unique_ptr<web::Conn> conn;
  hosttools::BridgeFrameWriter writer;
  // Raised at the end of ReadLoop, or by EnsureStream when no loop could be started. Whoever
  // closes the stream waits for it, so every path that gives up an entered stream has to raise it.
  base::Signal done;
};

ClientPluginBridgeManager::ClientPluginBridgeManager(BridgeSession session, std::string host_name,
                                                     std::string profile_dir, NativeAsk ask)
    : session_(std::move(session)),
      host_name_(std::move(host_name)),
      profile_dir_(std::move(profile_dir)),
      ask_(std::move(ask)),
      version(version::Version()) {
  if (!ask_) {
    ask_ = [](const base::Context& ctx, const std::string& title, const std::string& message) {
      return approvalprompt::AskScope(ctx, title, message);
    };
  }
  grants_ = std::make_shared<hosttools::HostGrantStore>(profile_dir_ + "/" + std::string(hosttools::kHostGrantsFile));
  // A child of the session's context: the end of the session ends ctx_ too, while cancel_ leaves
  // the session alone.
  auto [ctx, cancel] = base::WithCancel(session_.context);
  ctx_ = ctx;
  cancel_ = cancel;
  // Started last, when the members it uses are set. It closes everything when the session ends
  // without a call to Close.
  watcher_ = std::thread([this] {
    ctx_.wait();
    CloseAll();
  });
}

// Close cancels ctx_, without which the watcher would never wake and the join would hang. The read
// loops are closed last, after both closings have finished with them.
ClientPluginBridgeManager::~ClientPluginBridgeManager() {
  Close();
  if (watcher_.joinable()) watcher_.join();
  loops_.Close();
}

// The function is looked up again for each question, so a change also reaches plugins that are
// already shared.
void ClientPluginBridgeManager::SetWebAsk(WebAsk ask) {
  std::lock_guard lock(mu_);
  ui_ask_ = std::move(ask);
}

// Cancels first: a SetShared or EnsureStream under way then sees ctx_ done when it takes mu_, and
// cannot enter a server or stream after CloseAll has emptied the state.
void ClientPluginBridgeManager::Close() {
  cancel_();
  CloseAll();
}

std::string ClientPluginBridgeManager::PluginsDir() const { return profile_dir_ + "/plugins"; }

// A name that is empty or blank gives a general label, so the approval question never shows empty
// quotes.
std::string ClientPluginBridgeManager::HostLabel() const {
  std::string label(base::TrimSpace(host_name_));
  return label.empty() ? "远程主机" : label;
}

void ClientPluginBridgeManager::CloseAll() {
  // Close and the watcher can both arrive here. The second waits until the first has finished and
  // then finds nothing left, so returning means that everything is closed.
  std::lock_guard closing(close_mu_);
  std::shared_ptr<Stream> stream;
  std::map<std::string, std::shared_ptr<hosttools::External>> running;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock and closed after it, so no other caller can pick up the stream or a
    // server that is about to close.
    stream = std::move(stream_);
    stream_.reset();
    stream_ready_ = false;
    running.swap(running_);
  }
  if (stream) {
    (void)stream->conn->Close();
    // ReadLoop takes mu_ before it raises this signal, so waiting with mu_ held would block both
    // for good.
    stream->done.wait();
  }
  // The servers go after the stream, when its read loop has ended and can bring no more calls.
  for (auto& [name, server] : running) server->Close();
}

// For the moment when the last shared plugin is withdrawn. It also clears the stored connection
// error, so the status does not go on showing a problem with a stream nobody needs.
void ClientPluginBridgeManager::CloseStreamOnly() {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mu_);
    stream = std::move(stream_);
    stream_.reset();
    stream_ready_ = false;
    stream_err_.clear();
  }
  if (!stream) return;
  (void)stream->conn->Close();
  stream->done.wait();
}

// ---- The stream -------------------------------------------------------------------------

base::Error ClientPluginBridgeManager::EnsureStream(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (stream_ && stream_ready_) return {};
  }
  // The connection lives as long as the manager; the request that opens it
  // bounds only the wait for the answer.
  auto [open_ctx, stop_open] = base::WithCancel(ctx_);
  // Lets the end of the caller's context stop the opening request. It is unhooked as soon as
  // RoundTrip returns, otherwise the end of that short context would later cut the long-lived
  // stream.
  auto unhook = base::AfterFunc(ctx, stop_open);
  auto req = web::NewRequest(open_ctx, "POST", session_.origin + "/api/host-tools/client-bridge");
  if (!req || !session_.transport) {
    unhook();
    return base::Error::New("无法建立本机插件反向通道");
  }
  req->header.Set("Connection", "Upgrade");
  req->header.Set("Upgrade", std::string(hosttools::kBridgeProtocol));
  auto resp = session_.transport->RoundTrip(*req);
  unhook();
  if (!resp) return base::Error::New("无法建立本机插件反向通道");
  // The caller may have given up just as the answer arrived, in which case open_ctx may already be
  // cancelled, so the connection is not kept.
  if (ctx.done()) {
    (void)resp->body->Close();
    return base::Error::New("无法建立本机插件反向通道");
  }
  const int status = resp->status;
  std::unique_ptr<web::Conn> conn;
  // A 101 alone is not enough: the answer must name the same protocol, and its body must be
  // writable to carry frames in both directions.
  if (status == 101 && base::AsciiEqualFold(resp->header.Get("Upgrade"), hosttools::kBridgeProtocol) &&
      resp->body->writable()) {
    if (auto c = web::UpgradedConn(std::move(resp->body))) conn = std::move(*c);
  } else {
    (void)resp->body->Close();
  }
  if (!conn) {
    // 423 is the HTTP status "Locked" and gets a message of its own, because the user can act on
    // it by unlocking the account.
    if (status == 423) return base::Error::New("请先解锁远程 Tolv 账户，再共享本机插件");
    return base::Error::New("远程服务未接受反向桥接（HTTP " + std::to_string(status) + "）");
  }
  auto stream = std::make_shared<Stream>(std::move(conn));
  std::shared_ptr<Stream> previous;
  {
    std::lock_guard lock(mu_);
    // Checked under mu_, the lock CloseAll empties the state with: either this sees the end, or
    // CloseAll finds the new stream and closes it.
    if (ctx_.done()) {
      (void)stream->conn->Close();
      return base::Error::New("远程连接已断开");
    }
    // Two overlapping calls can both open a connection. The later one wins and the earlier is
    // closed below; its read loop sees that stream_ is no longer its own and leaves the new one
    // alone.
    previous = std::exchange(stream_, stream);
    stream_ready_ = true;
    stream_err_.clear();
  }
  if (previous) (void)previous->conn->Close();
  if (loops_.Go([this, stream] { ReadLoop(stream); })) {
    // No task to read it (the manager is closing): nobody else will end it.
    {
      std::lock_guard lock(mu_);
      // Another call may have put its own stream here in the meantime, and that one must stay.
      if (stream_ == stream) {
        stream_.reset();
        stream_ready_ = false;
      }
    }
    (void)stream->conn->Close();
    // No ReadLoop will raise the signal for this stream, and a CloseAll that took it from stream_
    // may be waiting.
    stream->done.notify();
    return base::Error::New("远程连接已断开");
  }
  return {};
}

// Sends the whole list of running plugins each time, so withdrawing one is simply a list without
// it.
base::Error ClientPluginBridgeManager::PushRegistration() {
  std::shared_ptr<Stream> stream;
  hosttools::BridgeFrame f;
  f.type = "register";
  {
    std::lock_guard lock(mu_);
    stream = stream_;
    for (const auto& [name, server] : running_) {  // byte order of the names
      std::vector<mcp::Value> tools = server->ModelTools();
      // A plugin with no tools for the model is left out of the frame but goes on running.
      if (tools.empty()) continue;
      f.plugins.push_back({server->manifest().name, server->manifest().display_name, std::move(tools)});
    }
  }
  if (!stream) return base::Error::New("反向插件通道未连接");
  // Sent after the lock is released; the local pointer keeps the stream alive even if it is
  // replaced meanwhile.
  return stream->writer.Send(f);
}

void ClientPluginBridgeManager::ReadLoop(std::shared_ptr<Stream> stream) {
  std::mutex calls_mu;
  // The cancel functions of the calls in progress, by call id. The loop and the tasks both change
  // the map, hence the mutex of its own.
  std::map<std::string, base::CancelFunc> calls;
  // The calls run side by side, at most max_calls at once; a finished
  // call's thread is joined when the next one starts.
  base::TaskGroup tasks(base::Context::Background(), max_calls);
  // Sends the outcome of one call under its id, either the value or the text of the error. The
  // result of the send is ignored, so a lost connection does not disturb the task.
  auto answer = [&stream](const std::string& id, base::Result<mcp::Value> out) {
    hosttools::BridgeFrame result;
    result.type = "result";
    result.id = id;
    if (out) {
      result.result = std::move(*out);
    } else {
      result.error = out.error().message();
    }
    (void)stream->writer.Send(result);
  };
  hosttools::BridgeFrameReader reader(*stream->conn);
  while (true) {
    auto next = reader.Next();
    if (!next) {
      // A closed connection is the ordinary end and is not logged.
      if (!base::Is(next.error(), base::ErrClosed()))
        eventlog::Log("warn", "host-tools", "client bridge read error: " + next.error().message());
      break;
    }
    if (!*next) break;
    hosttools::BridgeFrame& f = **next;
    if (f.type == "call") {
      // Derived from ctx_, so closing the manager cancels the call as well as a "cancel" frame
      // does.
      auto [call_ctx, cancel] = base::WithCancel(ctx_);
      {
        std::lock_guard lock(calls_mu);
        // Entered before the task starts. If it came afterwards, a quick call could erase its id
        // first and the entry would then stay for good.
        calls[f.id] = cancel;
      }
      // The id, tool and arguments are copied into the task because f belongs to this turn of the
      // loop and is gone at the next frame.
      base::Error started = tasks.Go([this, &answer, &calls_mu, &calls, call_ctx, cancel, id = f.id, tool = f.tool,
                                      arguments = f.arguments.text] {
        answer(id, InvokeLocalTool(call_ctx, tool, arguments));
        cancel();
        std::lock_guard lock(calls_mu);
        calls.erase(id);
      });
      if (started) {
        // Not run: the remote end hears so at once instead of waiting out
        // its time limit.
        cancel();
        {
          std::lock_guard lock(calls_mu);
          calls.erase(f.id);
        }
        // A full group gets a message that asks the remote agent to try again; any other failure
        // is passed on as it is.
        answer(f.id, base::Fail(base::Is(started, base::ErrTaskGroupFull()) ? ErrTooManyCalls() : started));
      }
    } else if (f.type == "ping") {
      hosttools::BridgeFrame pong;
      pong.type = "pong";
      // If the pong cannot be sent, the connection is of no more use and the loop ends.
      if (stream->writer.Send(pong)) break;
    } else if (f.type == "cancel") {
      base::CancelFunc cancel;
      {
        std::lock_guard lock(calls_mu);
        // An id that is unknown or already finished is ignored. The cancelled task still sends its
        // own result frame.
        if (auto it = calls.find(f.id); it != calls.end()) {
          cancel = it->second;
          calls.erase(it);
        }
      }
      if (cancel) cancel();
    } else if (f.type == "registered") {
      RecordRegistered(f.accepted, f.skipped);
    }
  }
  {
    std::lock_guard lock(calls_mu);
    // Cancelled before tasks.Close(), so the calls are told to stop before the group is closed.
    for (auto& [id, cancel] : calls) cancel();
  }
  (void)stream->conn->Close();
  // The tasks hold references to answer, calls and calls_mu on this stack, so they must be
  // finished before the function returns.
  tasks.Close();
  {
    std::lock_guard lock(mu_);
    // Clears only its own stream: after a replacement, stream_ already holds the newer one.
    if (stream_ == stream) {
      stream_.reset();
      stream_ready_ = false;
    }
  }
  // Comes last, since a waiting closer goes on at once and may then close the servers; no member
  // is touched after it.
  stream->done.notify();
}

void ClientPluginBridgeManager::RecordRegistered(const std::vector<hosttools::ToolInfo>& accepted,
                                                 const std::vector<hosttools::ProxySkipped>& skipped) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> owner;
  for (const auto& [name, server] : running_) {
    // emplace keeps the first entry, so a tool name offered by two plugins belongs to the first in
    // name order, the same choice InvokeLocalTool makes.
    for (const std::string& tool : server->Tools()) owner.emplace(tool, name);
  }
  auto owner_of = [&owner](const std::string& tool) {
    auto it = owner.find(tool);
    // A tool whose plugin has stopped running since the list was sent goes under the empty name,
    // which Snapshot never looks up.
    return it == owner.end() ? std::string() : it->second;
  };
  std::map<std::string, std::vector<hosttools::ToolInfo>> a;
  std::map<std::string, std::vector<hosttools::ProxySkipped>> s;
  for (const auto& t : accepted) a[owner_of(t.name)].push_back(t);
  for (const auto& t : skipped) s[owner_of(t.name)].push_back(t);
  // Each answer replaces the earlier lists as a whole, just as each registration carries all
  // plugins.
  accepted_ = std::move(a);
  skipped_ = std::move(s);
}

// ---- Calls -----------------------------------------------------------------------------

base::Result<mcp::Value> ClientPluginBridgeManager::InvokeLocalTool(const base::Context& ctx, const std::string& tool,
                                                                    const std::string& arguments) {
  // A shared pointer of its own keeps the server object alive if the plugin is withdrawn during
  // the call.
  std::shared_ptr<hosttools::External> server;
  {
    std::lock_guard lock(mu_);
    // The first running plugin in name order whose model tools hold the
    // name: the one whose tool the remote end accepted.
    for (const auto& [name, s] : running_) {
      const std::vector<std::string> tools = s->Tools();
      if (std::find(tools.begin(), tools.end(), tool) != tools.end()) {
        server = s;
        break;
      }
    }
  }
  if (!server) return base::Fail("the requested tool is not available");
  // Runs with mu_ released, since Snapshot and the closers need that lock while a call lasts.
  return server->CallForModel(ctx, tool, arguments);
}

// Builds the approval function for one plugin. The returned function owns its HostApprovals, and
// through grants_ it shares remembered decisions with the other plugins of this manager.
std::function<base::Error(const base::Context&, const hosttools::ToolRequest&)> ClientPluginBridgeManager::LocalApprove(
    const plugins::Manifest& m) {
  auto ap = std::make_shared<approvals::HostApprovals>();
  ap->ask = ask_;
  ap->ui_ask = [this](const base::Context& ctx, const approvals::WebRequest& r) {
    WebAsk ask;
    {
      std::lock_guard lock(mu_);
      ask = ui_ask_;
    }
    // With no web question function set, a default Answer is returned.
    return ask ? ask(ctx, r) : approvals::Answer{};
  };
  ap->grants = grants_;
  const std::vector<std::string> perms = m.permission_list();
  ap->permissions[m.name] = perms;
  // Taken once when the plugin's server is set up, so each question names the host in the same
  // way.
  const std::string host = HostLabel();
  return [ap, perms, host](const base::Context& ctx, const hosttools::ToolRequest& r) -> base::Error {
    approvals::Question q;
    q.shown = r.arguments;
    q.title = "允许远程主机「" + host + "」使用你这台电脑上的插件？";
    q.message = std::string("请求来源") + kIdeographicSpace + "远程主机「" + host + "」\n插件「" + r.plugin +
                "」\n工具" + kIdeographicSpace + r.tool + "\n\n" + r.arguments +
                "\n\n插件将以你的系统账户权限在当前这台电脑上运行。「始终允许」只记住远程主机对该插件的使用，可在插件页随时撤销。";
    q.web = approvals::WebRequest{.kind = "tool", .target = "remote_to_local", .host_name = host,
                                  .plugin = r.plugin, .tool = r.tool, .arguments = r.arguments,
                                  .permissions = perms};
    // The prefix gives remote use a name of its own: for plugin "notes" it is
    // "remote-plugin:notes", not "notes". That fits the promise in the message that "always allow"
    // remembers remote use only.
    return ap->DecideWithRequest(ctx, "remote-plugin:" + r.plugin, perms, r.arguments.size(), q);
  };
}

base::Result<std::vector<std::string>> ClientPluginBridgeManager::PluginEnv(const plugins::Manifest& m) {
  const auto& settings = m.contribution().settings;
  // Without settings the store is not read at all.
  if (settings.empty()) return std::vector<std::string>{};
  std::map<std::string, std::string> values;
  {
    hosttools::PluginSettings store(profile_dir_, nullptr);
    // Held while the stored settings are read; the values are copied out, so the rest runs without
    // it.
    std::lock_guard lock(store.Mutex());
    auto all = store.Read();
    if (auto it = all.find(m.name); it != all.end()) values = it->second.values;
  }
  std::vector<std::string> env, missing;
  for (const plugins::Setting& s : settings) {
    if (s.type == "secret") {
      // A required secret stops the start, while an optional one is skipped and the plugin runs
      // without it.
      if (s.required) return base::Fail(ErrSharedSecretRequired());
      continue;
    }
    auto it = values.find(s.id);
    // Trimmed before the test for empty, so a stored value of blanks counts as not set and falls
    // back to the default.
    std::string value(it == values.end() ? std::string_view() : base::TrimSpace(it->second));
    if (value.empty()) value = s.default_value;
    if (value.empty()) {
      // Collected instead of returned at once, so that the error names every missing setting
      // together.
      if (s.required) missing.push_back(s.title);
      continue;
    }
    // Values with a NUL or a line break are left out. The length 3 is needed because the list
    // begins with a NUL, and a plain literal would be read as empty.
    if (value.size() <= kMaxSettingValue && value.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos)
      env.push_back(s.env + "=" + value);
  }
  if (!missing.empty())
    return base::Fail(base::Error(std::make_shared<hosttools::MissingSettingsError>(m.name, missing)));
  return env;
}

// ---- Sharing ---------------------------------------------------------------------------

std::pair<ClientBridgeStatus, base::Error> ClientPluginBridgeManager::SetShared(const base::Context& ctx,
                                                                                const std::string& name,
                                                                                bool shared) {
  // Takes the status at the moment of the call, so changes to the state must come before it.
  // Snapshot locks mu_, so this must not be called with the lock held.
  auto fail = [this](base::Error err) { return std::pair(Snapshot(), std::move(err)); };
  if (!session_.bridge_supported) return fail(base::Error::New("此远程 Tolv 尚不支持本机插件反向桥接"));
  // Comes before the name is used as part of a folder path.
  if (!plugins::ValidPluginName(name)) return fail(base::Error::New("插件名称无效"));

  if (!shared) {
    std::shared_ptr<hosttools::External> server;
    size_t left = 0;
    {
      std::lock_guard lock(mu_);
      // Also tells a share of the same name that is still starting its server that it has been
      // withdrawn; it looks here again before it enters the server.
      shared_.erase(name);
      if (auto it = running_.find(name); it != running_.end()) {
        server = it->second;
        running_.erase(it);
      }
      problems_.erase(name);
      accepted_.erase(name);
      skipped_.erase(name);
      left = running_.size();
    }
    if (server) server->Close();
    // With others left, the remote end gets the shorter list. With none left, the stream has no
    // purpose and is closed.
    if (left > 0) {
      (void)PushRegistration();
    } else {
      CloseStreamOnly();
    }
    return {Snapshot(), {}};
  }

  const std::string dir = PluginsDir() + "/" + name;
  auto m = plugins::LoadManifest(dir);
  // The manifest must carry the folder's name, because running_, the stored settings and the
  // status all use that name as key.
  if (!m || m->name != name) return fail(base::Error::New("本机没有找到这个插件"));
  if (m->kind != "host") return fail(base::Error::New("只有本机插件需要反向桥接；环境内插件会自动同步到远程"));
  if (!m->Supported() || !m->Unavailable(version, true).empty())
    return fail(base::Error::New("这个插件不支持当前本机系统或版本"));
  const std::vector<std::string> command = m->ServerCommand();
  if (command.empty()) return fail(base::Error::New("这个插件没有提供可供 Claude 调用的 MCP 工具"));
  if (hosttools::CommandUsesProjectDir(command))
    return fail(base::Error::New("依赖本机当前项目目录的插件暂不支持反向桥接"));

  bool has_server = false;
  {
    std::lock_guard lock(mu_);
    // Sharing a plugin that already runs skips the start but still ensures the stream and
    // registers again, which restores a lost connection.
    has_server = running_.contains(name);
    shared_[name] = true;
    problems_.erase(name);
  }
  if (!has_server) {
    auto server = std::make_shared<hosttools::External>(*m, dir);
    server->approve = LocalApprove(*m);
    // The manifest is copied into the function, which lives as long as the server and outlasts the
    // local m.
    server->env = [this, manifest = *m](const base::Context&) { return PluginEnv(manifest); };
    server->start_limit = start_limit;
    // The start ends at the limit or with the caller's context, whichever comes first.
    auto [start_ctx, stop_start] = base::WithTimeout(ctx, start_limit);
    base::Error err = server->Start(start_ctx);
    stop_start();
    // The start hands this error back wrapped; putting the bare one in its place gives the user
    // the plain sentence.
    if (base::Is(err, ErrSharedSecretRequired())) err = ErrSharedSecretRequired();
    if (err) {
      server->Close();
      {
        std::lock_guard lock(mu_);
        shared_.erase(name);
        // Kept so that later status calls show why the start failed, until the next share or
        // withdrawal of this name clears it.
        problems_[name] = err.message();
      }
      return fail(err);
    }
    std::shared_ptr<hosttools::External> spare;  // not kept: closed after the lock
    bool changed = false;
    {
      std::lock_guard lock(mu_);
      // mu_ was free during the start, so the manager may have closed or the plugin been
      // withdrawn. Either way the new server is not entered and the call reports a change.
      if (ctx_.done() || !shared_.contains(name)) {
        changed = true;
        spare = server;
      } else if (running_.contains(name)) {
        spare = server;  // an overlapping share entered its server first
      } else {
        running_[name] = server;
      }
    }
    if (spare) spare->Close();
    if (changed) return fail(base::Error::New("远程连接已变化"));
  }
  // If this fails, the plugin stays in shared_ and running_, so a repeated share has only the
  // connection left to do.
  if (base::Error err = EnsureStream(ctx)) {
    {
      std::lock_guard lock(mu_);
      stream_err_ = err.message();
    }
    return fail(err);
  }
  if (base::Error err = PushRegistration()) return fail(err);
  return {Snapshot(), {}};
}

// ---- The status ------------------------------------------------------------------------

ClientBridgeStatus ClientPluginBridgeManager::Snapshot() {
  ClientBridgeStatus st;
  st.supported = session_.bridge_supported;
  std::map<std::string, bool> shared;
  std::map<std::string, std::shared_ptr<hosttools::External>> running;
  std::map<std::string, std::string> problems;
  std::map<std::string, std::vector<hosttools::ToolInfo>> accepted;
  std::map<std::string, std::vector<hosttools::ProxySkipped>> skipped;
  {
    // The state is copied so that the folder and manifests can be read below without holding up
    // calls and closings.
    std::lock_guard lock(mu_);
    st.connected = stream_ && stream_ready_;
    st.error = stream_err_;
    shared = shared_;
    running = running_;
    problems = problems_;
    accepted = accepted_;
    skipped = skipped_;
  }
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code given, a missing plugins folder yields an empty list instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(PluginsDir(), ec)) {
    std::string n = e.path().filename().string();
    if (!n.empty() && n[0] != '.') names.push_back(std::move(n));
  }
  // Directory order is unspecified; sorting keeps the list steady from one status to the next.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    auto m = plugins::LoadManifest(PluginsDir() + "/" + n);
    // Leaves out plugins that SetShared refuses by the same tests of name, kind, system, version
    // and command.
    if (!m || m->name != n || m->kind != "host" || !m->Supported() || !m->Unavailable(version, true).empty() ||
        m->ServerCommand().empty())
      continue;
    ClientBridgePluginItem item;
    item.name = m->name;
    item.display_name = m->display_name;
    item.version = m->version;
    item.description = m->description;
    item.permissions = m->permissions;
    item.shared = shared.contains(n);
    auto server = running.find(n);
    item.running = server != running.end() && server->second->Running();
    // Shows the tools the remote end accepted. Until it has answered, or if it accepted none, the
    // running server's own list stands in.
    if (auto a = accepted.find(n); a != accepted.end() && !a->second.empty()) {
      item.tools = a->second;
    } else if (server != running.end()) {
      item.tools = server->second->ToolList();
    }
    if (auto s = skipped.find(n); s != skipped.end()) item.skipped = s->second;
    if (auto p = problems.find(n); p != problems.end()) item.problem = p->second;
    st.plugins.push_back(std::move(item));
  }
  return st;
}

}  // namespace tolv::tools::remoteplugins
