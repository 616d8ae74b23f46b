#include "internal/network/accountnet/links.h"

#include <condition_variable>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>

#include "internal/network/accountnet/bridge.h"
#include "internal/foundation/base/text.h"
#include "internal/accounts/claudeaccounts/registry.h"
#include "internal/foundation/platform/random.h"

namespace tolv::network::accountnet {

namespace guest_files {
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}

namespace {

using Clock = std::chrono::steady_clock;

std::string_view Embedded(std::string_view name) {
  for (const auto& [path, bytes] : guest_files::EmbeddedFiles())
    if (path == name) return bytes;
  return {};
}

// One value handed from one task to another; the slot has room for one.
template <class T>
class Mailbox {
 public:
  void Put(T v) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_ = std::move(v);
    }
    cv_.notify_all();
  }
  // The value once it came, or nothing at the deadline.
  std::optional<T> TakeUntil(Clock::time_point until, const base::Context* ctx = nullptr) {
    std::unique_lock lock(mu_);
    while (!value_) {
      if (ctx && ctx->done()) return std::nullopt;
      auto now = Clock::now();
      if (now >= until) return std::nullopt;
      cv_.wait_for(lock, std::min<Clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

struct ReadySignal {
  int pid = 0;
  base::Error read_err;
};

// The running SSH session of a link start, shared by the starter and the
// watcher.
struct Session {
  std::unique_ptr<proc::Child> child;
  std::mutex in_mu;  // guards closing standard input
  base::CancelFunc cancel;
  std::unique_ptr<AccountNetworkBridge> bridge;
  std::mutex bridge_mu;
  LimitedBuffer stderr_buf{kStderrCap};
  Mailbox<ReadySignal> ready;
  Mailbox<base::Error> exit;

  void CloseInput() {
    std::lock_guard lock(in_mu);
    (void)child->in().Close();
  }
  void CloseBridge() {
    std::lock_guard lock(bridge_mu);
    if (bridge) bridge->Close();
  }
};

// The first line of the relay: "ready <pid>".
int ReadyPid(std::string_view line) {
  line = base::TrimSpace(line);
  if (!line.starts_with("ready ")) return 0;
  std::string_view rest = line.substr(6);
  if (rest.empty() || rest.size() > 9 || rest.find_first_not_of("0123456789") != std::string_view::npos)
    return 0;
  return std::stoi(std::string(rest));
}

int ExitCodeOf(const base::Error& err) {
  if (!err) return 0;
  if (const auto* e = base::As<proc::ExitError>(err)) return e->exit_code();
  return -1;
}

}  // namespace

struct AccountNetworks::Link {
  int pid = 0;
  std::string node;
  base::Context done;         // ends once the session ended and was cleaned up
  base::CancelFunc close_done;
  base::CancelFunc cancel;    // ends the SSH session
};

struct AccountNetworks::Table {
  std::mutex mu;  // after the accounts lock, never before it
  std::map<std::string, std::shared_ptr<Link>> links;
  // The watchers whose sessions still run. A watcher that ends removes and
  // detaches itself, once everything it used is released; Close takes the
  // rest and joins them.
  std::map<uint64_t, std::thread> watchers;
  uint64_t next_watcher = 0;
};

std::string_view SetupScript() { return Embedded("setup.sh"); }
std::string_view RelayProgram() { return Embedded("relay.py"); }

std::vector<std::string> LinkArgs(const std::string& guest_socket, const std::string& bridge_addr,
                                  const std::string& target, const std::string& remote) {
  return {"-T", "-o", "ExitOnForwardFailure=yes", "-R", guest_socket + ":" + bridge_addr,
          target, "--", "/bin/bash -c " + base::ShellQuote(remote)};
}

std::string LinkRemoteCommand(std::string_view account, const std::string& guest_socket,
                              const std::string& user, const std::string& home) {
  const std::string a(account);
  const std::string ns = "net-" + a;
  std::string cmd = "set -eu; sudo ";
  if (!user.empty()) cmd += "TOLV_ROUTE_OWNER_UID=$(id -u " + base::ShellQuote(user) + ") ";
  cmd += "/bin/bash -c " + base::ShellQuote(SetupScript()) + " -- " + a;
  // sshd made the guest socket for the SSH login, open to its owner only
  // (its bind mask); the relay of a managed host runs as the work user.
  if (!user.empty())
    cmd += "; sudo chown \"$(id -u " + base::ShellQuote(user) + ")\" " + guest_socket;
  cmd += "; exec sudo ip netns exec " + ns + " ";
  if (!user.empty()) {
    const std::string u = base::ShellQuote(user);
    cmd += "env HOME=" + base::ShellQuote(home) + " USER=" + u + " LOGNAME=" + u +
           " setpriv --reuid=$(id -u " + u + ") --regid=$(id -g " + u +
           ") --init-groups --no-new-privs";
  } else {
    // No new privileges here either: the login user's sudo stays outside
    // the namespace.
    cmd += "setpriv --reuid=$(id -u) --regid=$(id -g) --init-groups --no-new-privs";
  }
  cmd += " python3 -I -c " + base::ShellQuote(RelayProgram()) + " " + guest_socket + " " +
         std::string(kBrowserSocketDir) + a + "/browser.sock " + std::string(kHostToolsSocket) +
         " " + std::to_string(kHostToolsPort) + " --stdin-auth";
  return cmd;
}

size_t LimitedBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  size_t room = buf_.size() < max_ ? max_ - buf_.size() : 0;
  buf_.append(data.substr(0, room));
  return data.size();
}

std::string LimitedBuffer::Read() const {
  std::lock_guard lock(mu_);
  return buf_;
}

std::string SanitizeAccountNetworkStderr(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size() && pieces.size() < 4) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = base::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    if (piece.size() > 160) {
      pieces.push_back(std::string(piece.substr(0, 160)) + "...");
    } else {
      pieces.emplace_back(piece);
    }
  }
  return base::JoinStrings(pieces, " | ");
}

AccountNetworks::AccountNetworks(Core core, Limits limits)
    : core_(std::move(core)), limits_(limits), table_(std::make_shared<Table>()) {}

AccountNetworks::~AccountNetworks() { Close(); }

void AccountNetworks::Close() {
  std::map<uint64_t, std::thread> watchers;
  std::map<std::string, std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(table_->mu);
    links.swap(table_->links);
    watchers.swap(table_->watchers);
  }
  for (auto& [id, link] : links) link->cancel();
  for (auto& [id, t] : watchers)
    if (t.joinable()) t.join();
}

size_t AccountNetworks::Watchers() {
  std::lock_guard lock(table_->mu);
  return table_->watchers.size();
}

int AccountNetworks::LinkPid(std::string_view account) {
  std::lock_guard lock(table_->mu);
  auto it = table_->links.find(std::string(account));
  if (it == table_->links.end() || it->second->done.done()) return 0;
  return it->second->pid;
}

base::Error AccountNetworks::ValidateAccountNode(std::string_view node) {
  if (!core_.load_store || !core_.node_endpoint) return base::Error::New("代理节点无效，请重新选择");
  if (base::Error err = core_.load_store()) return err;
  if (!accounts::claudeaccounts::ValidClaudeID(node)) return base::Error::New("代理节点无效，请重新选择");
  return core_.node_endpoint(node);
}

base::Error AccountNetworks::EnsureAccountNetwork(const base::Context& ctx,
                                                  std::string_view account_in,
                                                  std::string_view node_in) {
  const std::string account(account_in), node(node_in);
  if (!accounts::claudeaccounts::ValidClaudeID(account) || !accounts::claudeaccounts::ValidClaudeID(node) ||
      (core_.container_configured && core_.container_configured()))
    return accounts::claudeaccounts::ErrAccountNetworkUnsupported();
  if (base::Error err = ValidateAccountNode(node)) return err;
  auto warn = [this](const std::string& m) {
    if (core_.warn) core_.warn(m);
  };

  std::unique_lock table_lock(table_->mu);
  if (!core_.open_gate) return base::Error::New("网络门槛控制记录不存在");
  if (base::Error err = core_.open_gate()) return err;
  auto [node_socket, prepare_err] =
      core_.prepare_account_node ? core_.prepare_account_node(ctx, node)
                                 : std::pair<std::string, base::Error>{
                                       "", base::Error::New("account node not prepared")};
  if (prepare_err) {
    warn("prepare node failed err=" + prepare_err.message());
    return accounts::claudeaccounts::NewAccountRouteError("账号节点尚未就绪，请更新 Tolv 环境并应用代理配置",
                                                prepare_err);
  }

  if (auto it = table_->links.find(account); it != table_->links.end() && !it->second->done.done()) {
    std::shared_ptr<Link> old = it->second;
    if (old->node == node) return {};
    old->cancel();
    while (!old->done.wait_for(std::chrono::milliseconds(20)))
      if (ctx.done()) return ctx.err();
  }

  const std::string guest_socket = "/tmp/socket-" + platform::RandomToken().substr(0, 24);
  auto bridge = AccountNetworkBridge::Start(node_socket);
  if (!bridge) {
    warn("windows bridge listen failed err=" + bridge.error().message());
    return accounts::claudeaccounts::NewAccountRouteError(
        "账号专属网络本地中继启动失败，已阻止回落到环境出口", bridge.error());
  }
  const std::string generic(accounts::claudeaccounts::ErrAccountNetworkFailed().message());

  bool managed = core_.managed_host && core_.managed_host();
  std::pair<std::string, std::string> who;
  if (managed && core_.work_identity) who = core_.work_identity();
  auto target = core_.ssh_target ? core_.ssh_target()
                                 : base::Result<std::string>(base::Fail("环境未运行"));
  base::Result<proc::Command> cmd = base::Fail(std::string("环境未运行"));
  if (target && core_.ssh_command_with_forwarding)
    cmd = core_.ssh_command_with_forwarding(LinkArgs(
        guest_socket, (*bridge)->addr(), *target,
        LinkRemoteCommand(account, guest_socket, managed ? who.first : "", managed ? who.second : "")));
  else if (!target)
    cmd = base::Fail(target.error());
  if (!cmd) {
    (*bridge)->Close();
    warn("ssh start failed err=" + cmd.error().message());
    return accounts::claudeaccounts::NewAccountRouteError(generic, cmd.error());
  }

  auto session = std::make_shared<Session>();
  session->bridge = std::move(*bridge);
  base::Context lifetime = core_.lifetime ? core_.lifetime() : base::Context::Background();
  auto [session_ctx, cancel] = base::WithCancel(lifetime);
  session->cancel = cancel;
  cmd->in = proc::Input::Pipe();
  cmd->out = proc::Sink::Pipe();
  cmd->err = proc::Sink::To([s = session.get()](std::string_view d) { s->stderr_buf.Write(d); });
  const auto started = Clock::now();
  auto child = proc::Start(session_ctx, std::move(*cmd));
  if (!child) {
    cancel();
    session->CloseBridge();
    warn("ssh start failed err=" + child.error().message());
    return accounts::claudeaccounts::NewAccountRouteError(generic, child.error());
  }
  session->child = std::move(*child);
  if (base::Error err = session->child->in().WriteAll(session->bridge->token() + "\n")) {
    cancel();
    session->CloseInput();
    session->CloseBridge();
    (void)session->child->Wait();
    warn("relay auth write failed err=" + err.message());
    return accounts::claudeaccounts::NewAccountRouteError(generic, err);
  }

  auto link = std::make_shared<Link>();
  link->node = node;
  link->cancel = cancel;
  std::tie(link->done, link->close_done) = base::WithCancel(base::Context::Background());

  std::weak_ptr<Table> weak_table = table_;
  // The table lock is held until this start returns, so the watcher is in
  // the table before it can look for itself there.
  const uint64_t watcher_id = table_->next_watcher++;
  table_->watchers.emplace(watcher_id, std::thread([session, link, weak_table, account,
                                                    watcher_id]() mutable {
    std::string line;
    base::Error read_err;
    char c;
    while (true) {
      auto n = session->child->out().Read(&c, 1);
      if (!n) {
        read_err = n.error();
        break;
      }
      if (*n == 0) {
        read_err = base::ErrEOF();
        break;
      }
      if (c == '\n' || line.size() >= 4096) break;
      line.push_back(c);
    }
    session->ready.Put({ReadyPid(line), read_err});
    char buf[4096];
    while (true) {
      auto n = session->child->out().Read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
    session->exit.Put(session->child->Wait());
    session->CloseInput();
    session->cancel();
    session->CloseBridge();
    link->close_done();
    // Nothing of the session outlives the watcher's own entry: a Close that
    // finds the entry gone has nothing of this link left to wait for.
    session.reset();
    if (auto table = weak_table.lock()) {
      std::lock_guard lock(table->mu);
      auto it = table->links.find(account);
      if (it != table->links.end() && it->second == link) table->links.erase(it);
      link.reset();
      if (auto self = table->watchers.find(watcher_id); self != table->watchers.end()) {
        self->second.detach();
        table->watchers.erase(self);
      }
    }
  }));

  std::string stage;
  base::Error stage_err;
  auto ready = session->ready.TakeUntil(started + limits_.ready, &ctx);
  if (ready && ready->pid > 0) {
    link->pid = ready->pid;
    table_->links[account] = link;
    return {};
  }
  if (ready) {
    stage = "handshake";
    stage_err = ready->read_err;
  } else if (ctx.done()) {
    stage = "canceled";
    stage_err = ctx.err();
  } else {
    stage = "timeout";
    stage_err = base::ErrDeadlineExceeded();
  }
  cancel();
  session->CloseInput();
  session->CloseBridge();
  auto exit = session->exit.TakeUntil(Clock::now() + limits_.exit_wait);
  int code = exit ? ExitCodeOf(*exit) : -1;
  base::Error reported = stage_err ? stage_err : (exit ? *exit : base::Error());
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  warn("stage=" + stage + " elapsed_ms=" + std::to_string(elapsed) + " exit=" +
       std::to_string(code) + " err=" + (reported ? reported.message() : "<nil>") + " stderr=" +
       base::Quote(SanitizeAccountNetworkStderr(session->stderr_buf.Read())));
  std::string message = generic;
  if (stage == "timeout")
    message += "（等待客机专属通道就绪超时）";
  else if (stage == "canceled")
    message += "（请求已取消）";
  else if (code >= 0 && stage_err)
    // The channel ended before a ready line: its own exit code. A channel
    // that answered something else is stopped here, and how it then ends
    // (killed, or done once its input closed) says nothing.
    message += "（SSH 通道退出码 " + std::to_string(code) + "）";
  return accounts::claudeaccounts::NewAccountRouteError(message, reported);
}

base::Error AccountNetworks::CheckAccountNetworkIdle(const base::Context& ctx,
                                                     std::string_view account,
                                                     std::string_view unknown_text,
                                                     std::string_view busy_text) {
  if (!accounts::claudeaccounts::ValidClaudeID(account)) return base::Error::New(std::string(unknown_text));
  int pid = LinkPid(account);
  const std::string ns = "net-" + std::string(account);
  if (!core_.guest) return base::Error::New(std::string(unknown_text));
  auto out = core_.guest(ctx, "if test -e /run/netns/" + ns + "; then sudo ip netns pids " + ns +
                                  "; fi");
  if (!out) return base::Error::New(std::string(unknown_text));
  for (std::string_view word : base::AsciiFields(*out))
    if (word != std::to_string(pid)) return base::Error::New(std::string(busy_text));
  return {};
}

void AccountNetworks::StopAccountNetworkLink(std::string_view account) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(table_->mu);
    auto it = table_->links.find(std::string(account));
    if (it == table_->links.end()) return;
    link = it->second;
    table_->links.erase(it);
  }
  link->cancel();
}

}  // namespace tolv::network::accountnet
