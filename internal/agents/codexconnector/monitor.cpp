/*
 * Keeps one worker thread for each session endpoint that the guest's connector reports under a
 * valid grant. A Tick checks account, readiness, window and grants, installs the connector if
 * needed, sends the bindings with sync, then starts and cancels workers to match the reply. A
 * worker runs the host's Codex loop, whose exchanges go back to the guest through RPC. Ticks must
 * not overlap, since epoch_, installed_ and monitor_ctx_ have no lock; mu_ covers what the workers
 * and Close share.
 */
#include "internal/agents/codexconnector/monitor.h"

#include <memory>
#include <set>
#include <span>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/records/private.h"

namespace tolv::agents::codexconnector {

namespace guest_files {
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}  // namespace guest_files

namespace {

constexpr auto kCallLimit = std::chrono::seconds(18);
constexpr size_t kOutputLimit = size_t{1} << 20;
constexpr std::string_view kClientMounts = "/run/client-projects";

// An unknown name gives an empty view, not an error.
std::string_view GuestFile(std::string_view name) {
  for (const auto& [path, bytes] : guest_files::EmbeddedFiles()) {
    if (path == name) return bytes;
  }
  return {};
}

bool ClaudeAccountID(std::string_view id) {
  if (id == "default") return true;
  if (id.size() != 24) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The character after the prefix must be a slash: /run/client-projects/x is inside,
// /run/client-projects2 is not.
bool UnderClientMounts(std::string_view path) {
  return path == kClientMounts ||
         (path.starts_with(kClientMounts) && path.size() > kClientMounts.size() &&
          path[kClientMounts.size()] == '/');
}

}  // namespace

std::string_view ConnectorProgram() { return GuestFile("connector.py"); }
std::string_view BootstrapProgram() { return GuestFile("bootstrap.py"); }

std::string ConnectorDigest() { return crypto::Sha256Hex(ConnectorProgram()); }

// The digest travels with each call, so that the bootstrap can refuse an installed connector that
// differs from the embedded one. Python's -I keeps the guest's Python variables and user packages
// out.
std::string ConnectorCommand(std::string_view command) {
  return "python3 -I -c " + base::ShellSingleQuote(BootstrapProgram()) + " " +
         base::ShellQuote(command) + " " + base::ShellQuote(ConnectorDigest());
}

bool CanonicalUUID(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !((t[i] >= '0' && t[i] <= '9') || (t[i] >= 'a' && t[i] <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::optional<std::map<std::string, Grant>> ReadGrants(const std::string& path) {
  // One byte past the limit is asked for, to tell a file of exactly 65536 bytes, which is
  // accepted, from a longer one.
  auto bytes = records::ReadPrivateBytes(path, static_cast<int64_t>(kGrantFileLimit) + 1);
  if (!bytes || bytes->size() > kGrantFileLimit) return std::nullopt;
  std::map<std::string, Grant> grants;
  if (json::DecodeLenient(*bytes, grants)) return std::nullopt;
  return grants;
}

Monitor::Monitor(Core core) : core_(std::move(core)) {}

Monitor::~Monitor() { Close(); }

base::Error Monitor::RPC(const base::Context& parent, std::string_view command,
                         const json::Value& request, json::Value* reply) {
  const base::Error unavailable = base::Error::New(std::string(kUnavailable));
  auto [ctx, cancel] = base::WithTimeout(parent, kCallLimit);
  std::string line = ConnectorCommand(command);
  if (core_.wrap_as_work_user) line = core_.wrap_as_work_user(line);
  std::string input;
  if (command == "install") {
    input = std::string(ConnectorProgram());
  } else {
    input = request.dump();
  }
  if (!core_.ssh_target || !core_.ssh_command) return unavailable;
  auto target = core_.ssh_target();
  if (!target) return unavailable;
  auto cmd = core_.ssh_command({"-T", *target, "--", line});
  if (!cmd) return unavailable;
  cmd->in = proc::Input::Data(std::move(input));
  cmd->wait_delay = std::chrono::seconds(2);
  auto out = proc::Run(ctx, std::move(*cmd), kOutputLimit + 1);
  cancel();
  if (!out || out->out_truncated || out->out.size() > kOutputLimit) return unavailable;
  // Without a reply to fill, success rests on the run alone and the output is not parsed.
  if (reply == nullptr) return {};
  auto value = json::Parse(out->out);
  if (!value) return value.error();
  *reply = std::move(*value);
  return {};
}

// This only asks the workers to stop. They lower running_ themselves as they end, so Workers() can
// stay above zero after the map is empty.
void Monitor::CancelAll() {
  std::lock_guard lock(mu_);
  for (auto& [key, cancel] : workers_) cancel();
  workers_.clear();
}

void Monitor::Close() {
  CancelAll();
  std::vector<Thread> threads;
  {
    std::unique_lock lock(mu_);
    // The wait releases mu_, which each worker needs to count itself out.
    ended_.wait(lock, [this] { return running_ == 0; });
    threads.swap(threads_);
  }
  for (Thread& t : threads) {
    if (t.thread.joinable()) t.thread.join();
  }
}

size_t Monitor::Workers() {
  std::lock_guard lock(mu_);
  return running_;
}

bool Monitor::Installed() { return installed_; }

void Monitor::Start(const Key& key, const base::Context& epoch, const std::string& program) {
  auto [wctx, cancel] = base::WithCancel(monitor_ctx_);
  // The worker's context ends with the monitor's context or with the epoch, whichever ends first.
  std::function<bool()> detach = base::AfterFunc(epoch, cancel);
  {
    std::lock_guard lock(mu_);
    workers_[key] = cancel;
    // Counted before the thread exists, so that Close waits for a worker that is still being
    // started.
    ++running_;
  }
  // Threads of workers that have ended are joined here.
  std::vector<Thread> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->ended->load()) {
        finished.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Thread& t : finished) t.thread.join();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const std::string grant = std::get<0>(key);
  const std::string session = std::get<1>(key);
  const std::string workspace = std::get<2>(key);
  std::thread worker([this, wctx, cancel, detach, grant, session, workspace, program, ended] {
    if (core_.run_codex_requests) {
      Exchange exchange = [this, grant, session](const base::Context& c, json::Value request,
                                                 json::Value& reply) -> base::Error {
        request["session"] = session;
        // The connector's "endpoint" field carries the grant's id; "session" names the mailbox
        // under it.
        request["endpoint"] = grant;
        return RPC(c, "rpc", request, &reply);
      };
      core_.run_codex_requests(wctx, program, workspace, [wctx] { return !wctx.done(); },
                               std::move(exchange));
    }
    cancel();
    detach();
    std::lock_guard lock(mu_);
    --running_;
    ended->store(true);
    ended_.notify_all();
  });
  std::lock_guard lock(mu_);
  threads_.push_back(Thread{std::move(worker), ended});
}

void Monitor::Tick(const base::Context& ctx) {
  if (core_.container_configured && core_.container_configured()) return;
  if (ctx.done()) return Close();
  monitor_ctx_ = ctx;
  auto [epoch, unlocked] =
      core_.access ? core_.access() : std::pair<base::Context, bool>{base::Context::Background(), false};
  // Workers that end with their epoch leave their keys in the map. Without this clearing, the same
  // keys would count as known under the next epoch and get no worker.
  if (!epoch_ || epoch_->state() != epoch.state()) CancelAll();
  epoch_ = epoch;
  std::optional<std::string> program;
  if (core_.ready && core_.ready() && unlocked && core_.codex_window) program = core_.codex_window();
  if (!program) {
    CancelAll();
    installed_ = false;
    return;
  }
  auto grants = core_.grant_file ? ReadGrants(core_.grant_file()) : std::nullopt;
  if (!grants) return CancelAll();
  std::map<std::string, Grant> kept;
  json::Value bindings = json::Value::object();
  for (const auto& [id, g] : *grants) {
    if (!core_.project_workspace || !CanonicalUUID(id) || !ClaudeAccountID(g.account)) continue;
    auto ws = core_.project_workspace(g.workspace);
    if (!ws || *ws != g.workspace || UnderClientMounts(g.workspace)) continue;
    kept[id] = g;
    const std::string guest = core_.guest_path ? core_.guest_path(g.workspace) : g.workspace;
    // If two grants share an account and a folder, the later id in map order takes the binding.
    bindings[g.account][guest] = id;
  }
  if (kept.empty()) return CancelAll();

  auto [call, cancel] = base::WithCancel(ctx);
  std::function<bool()> detach = base::AfterFunc(epoch, cancel);
  bool install_ok = installed_;
  // A failed install does not stop the sync, but installed_ then stays false and the next tick
  // installs again.
  if (!installed_) install_ok = !RPC(call, "install", json::Value(), nullptr);
  json::Value reply;
  json::Value request = json::Value::object();
  request["bindings"] = bindings;
  base::Error err = RPC(call, "sync", request, &reply);
  detach();
  cancel();
  std::vector<Endpoint> endpoints;
  if (!err) err = json::DecodeLenient(reply.dump(), endpoints);
  // The epoch is checked again because it may have ended during the calls. Clearing installed_
  // makes a later tick install afresh, which also replaces a connector whose digest no longer
  // matches.
  if (err || endpoints.size() > kEndpointLimit || epoch.done()) {
    CancelAll();
    installed_ = false;
    return;
  }
  std::set<Key> live;
  for (const Endpoint& e : endpoints) {
    auto it = kept.find(e.grant);
    if (it == kept.end() || it->second.workspace.empty() || !CanonicalUUID(e.session)) continue;
    // The grant's content is part of the key. When computer_use flips, the new key starts a worker
    // here, and the old key, no longer live, is cancelled below.
    Key key{e.grant, e.session, it->second.workspace, it->second.account, it->second.computer_use};
    live.insert(key);
    bool known = false;
    {
      std::lock_guard lock(mu_);
      // An endpoint listed twice in the reply finds the worker that its first copy started.
      known = workers_.contains(key);
    }
    if (!known) Start(key, epoch, *program);
  }
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (live.contains(it->first)) {
        ++it;
        continue;
      }
      it->second();
      it = workers_.erase(it);
    }
  }
  installed_ = install_ok;
}

}  // namespace tolv::agents::codexconnector
