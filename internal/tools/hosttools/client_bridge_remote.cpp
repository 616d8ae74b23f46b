/*
 * Serves a connection over which a client lends its tools. The handler upgrades the request, makes
 * the connection active and stays in ReadLoop until the stream ends. Meanwhile CallTool, on other
 * threads, puts a slot in pending_ under a fresh id, sends the call and sleeps on cv_ until the
 * loop fills the slot or the wait ends otherwise. A registration runs through ApplyToBridge, which
 * turns the stored plugins into one proxy plugin whose calls come back to CallTool. All waits
 * share cv_, so whatever changes a wait's condition must signal it.
 */
#include "internal/tools/hosttools/client_bridge_remote.h"

#include <set>

#include "internal/foundation/base/text.h"
#include "internal/foundation/base/thread.h"
#include "internal/tools/hosttools/api.h"
#include "internal/foundation/platform/random.h"

namespace tolv::tools::hosttools {

namespace {

// Gives an empty name for anything but an object with a string name, so odd client input does not
// throw.
std::string ToolNameOf(const json::Value& tool) {
  if (!tool.is_object()) return "";
  auto it = tool.find("name");
  return it != tool.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// ---- One connection ---------------------------------------------------------------

ServerBridgeConn::ServerBridgeConn(std::unique_ptr<web::Conn> stream, BridgeCallTimer timer)
    : stream_(std::move(stream)),
      writer_(*stream_, base::Error::New("bridge frame exceeds size limit")),
      timer_(std::move(timer)) {}

ServerBridgeConn::~ServerBridgeConn() {
  // Close comes first: it wakes the ping thread, which StopPing then waits for.
  Close();
  StopPing();
}

bool ServerBridgeConn::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

base::Error ServerBridgeConn::Send(const BridgeFrame& f) {
  // The check takes mu_, so Send must not be called with mu_ held.
  return writer_.Send(f, [this] { return closed(); });
}

void ServerBridgeConn::Close() {
  std::call_once(once_, [this] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (auto& [id, slot] : pending_) {
        // The waiting call holds its own pointer to the slot and sees this mark even after the map
        // is cleared.
        slot->closed = true;
      }
      pending_.clear();
      cv_.notify_all();
    }
    (void)stream_->Close();
  });
}

std::vector<BridgePluginSpec> ServerBridgeConn::Plugins() const {
  std::lock_guard lock(mu_);
  return plugins_;
}

std::vector<HostClientBridgeView> ServerBridgeConn::Views() const {
  std::lock_guard lock(mu_);
  return views_;
}

void ServerBridgeConn::SetViews(std::vector<HostClientBridgeView> views) {
  std::lock_guard lock(mu_);
  views_ = std::move(views);
}

size_t ServerBridgeConn::Pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

base::Result<std::optional<mcp::Value>> ServerBridgeConn::CallTool(const base::Context& ctx, const std::string& tool,
                                                                   const std::string& arguments) {
  const std::string id = platform::RandomToken().substr(0, 24);
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail("the tool is no longer available");
    // Stored before the call is sent, because the result may arrive before Send returns.
    pending_[id] = slot;
  }
  // The limit hangs on a background context, not on ctx, so that running out of time can be told
  // from the caller giving up.
  auto [limit, stop_limit] = timer_ ? timer_() : base::WithTimeout(base::Context::Background(), kBridgeCallLimit);
  // Removes the slot on every way out; if the read loop has already taken it, the erase does
  // nothing. The destructor locks mu_, so no return may happen with it held.
  struct Leave {
    ServerBridgeConn& c;
    const std::string& id;
    base::CancelFunc& stop;
    ~Leave() {
      {
        std::lock_guard lock(c.mu_);
        c.pending_.erase(id);
      }
      if (stop) stop();
    }
  } leave{*this, id, stop_limit};

  BridgeFrame call;
  call.type = "call";
  call.id = id;
  call.tool = tool;
  call.arguments.text = arguments;
  if (base::Error err = Send(call)) {
    // A call too large for a frame is this call's failure alone.
    if (base::Is(err, writer_.TooLarge())) return base::Fail(err);
    // Any other send failure ends the connection, and with it all other waiting calls.
    Close();
    return base::Fail("the tool became unavailable before running");
  }

  // Weak, so a context that ends late does not keep the connection alive or touch a destroyed one.
  std::weak_ptr<ServerBridgeConn> weak = weak_from_this();
  auto wake = [weak] {
    if (auto self = weak.lock()) {
      // Without the lock the signal could fall between a waiter's check and its sleep, and be
      // lost.
      std::lock_guard lock(self->mu_);
      self->cv_.notify_all();
    }
  };
  auto unwake_ctx = base::AfterFunc(ctx, wake);
  auto unwake_limit = base::AfterFunc(limit, wake);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return slot->reply || slot->closed || closed_ || ctx.done() || limit.done(); });
  // A result that is there wins over a close or an expired limit that came at the same time.
  std::optional<BridgeFrame> reply = std::move(slot->reply);
  const bool gone = !reply && (slot->closed || closed_);
  const bool timed_out = !reply && !gone && limit.done();
  // Released here because the Send of the cancel frame locks mu_ again.
  lock.unlock();
  unwake_ctx();
  unwake_limit();
  if (reply) {
    if (!reply->error.empty()) return base::Fail(reply->error);
    // A null result is a success without a value, not a failure.
    if (reply->result.is_null()) return std::optional<mcp::Value>();
    return std::optional<mcp::Value>(std::move(reply->result));
  }
  if (gone) return base::Fail("the tool became unavailable while running");
  BridgeFrame cancel;
  cancel.type = "cancel";
  cancel.id = id;
  (void)Send(cancel);
  if (timed_out) return base::Fail(ErrToolTimeout());
  return base::Fail(ctx.err());
}

void ServerBridgeConn::ReadLoop(ServerClientPluginBridge& bridge,
                                const std::function<std::shared_ptr<Bridge>()>& current_bridge) {
  BridgeFrameReader reader(*stream_);
  while (true) {
    auto next = reader.Next();
    if (!next || !*next) break;
    BridgeFrame& f = **next;
    // Only "result" and "register" are the client's to send; "ping",
    // "pong", "call" and every other type change nothing.
    if (f.type == "result") {
      std::lock_guard lock(mu_);
      auto it = pending_.find(f.id);
      if (it == pending_.end()) continue;  // late or unknown: dropped
      std::shared_ptr<Slot> slot = it->second;
      // Taken out before it is filled, so a second result with this id is dropped as unknown.
      pending_.erase(it);
      slot->reply = std::move(f);
      // All calls wait on the same condition; waking just one could wake the wrong one.
      cv_.notify_all();
    } else if (f.type == "register") {
      {
        std::lock_guard lock(mu_);
        // Each registration replaces the whole list; nothing is merged.
        plugins_ = std::move(f.plugins);
      }
      std::shared_ptr<Bridge> endpoint = current_bridge ? current_bridge() : nullptr;
      // Called without mu_, since it reads the plugins and stores the views through methods that
      // lock it.
      ServerClientPluginBridge::Applied applied = bridge.ApplyToBridge(endpoint.get());
      BridgeFrame answer;
      answer.type = "registered";
      answer.accepted = std::move(applied.accepted);
      answer.skipped = std::move(applied.skipped);
      if (Send(answer)) break;
    }
  }
  // Fails the calls still waiting at once, instead of leaving them to their time limit.
  Close();
}

void ServerBridgeConn::StartPing(base::Context lifetime, std::chrono::nanoseconds interval) {
  // Needs a connection already owned by a shared_ptr, so this cannot move into the constructor.
  std::weak_ptr<ServerBridgeConn> weak = shared_from_this();
  auto unwake = base::AfterFunc(lifetime, [weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      self->cv_.notify_all();
    }
  });
  ping_ = std::thread([weak, lifetime, interval, unwake] {
    while (true) {
      auto self = weak.lock();
      if (!self) break;
      const auto deadline = std::chrono::steady_clock::now() + interval;
      {
        std::unique_lock lock(self->mu_);
        // The deadline is fixed before the wait, so wakes meant for calls do not put off the ping.
        self->cv_.wait_until(lock, deadline, [&] { return self->closed_ || lifetime.done(); });
        if (self->closed_) break;
      }
      BridgeFrame ping;
      ping.type = "ping";
      if (lifetime.done() || self->Send(ping)) {
        self->Close();
        break;
      }
    }
    unwake();
  });
}

// The ping thread holds a shared_ptr during each round, so the destructor can run on that very
// thread, which cannot join itself.
void ServerBridgeConn::StopPing() { base::JoinUnlessSelf(ping_); }

// ---- The active connection ----------------------------------------------------------

void ServerClientPluginBridge::Attach(std::shared_ptr<ServerBridgeConn> c) {
  std::shared_ptr<ServerBridgeConn> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(active_, c);
  }
  if (old && old != c) old->Close();
}

void ServerClientPluginBridge::Detach(const std::shared_ptr<ServerBridgeConn>& c, Bridge* bridge) {
  {
    std::lock_guard lock(mu_);
    // A connection that was replaced and ends later must not take away its successor's tools.
    if (active_ != c || !c) return;
    active_.reset();
  }
  if (bridge) bridge->SetEphemeral({});
}

void ServerClientPluginBridge::Close() {
  std::shared_ptr<ServerBridgeConn> c;
  {
    std::lock_guard lock(mu_);
    c = std::move(active_);
    active_.reset();
  }
  if (c) c->Close();
}

std::shared_ptr<ServerBridgeConn> ServerClientPluginBridge::Active() {
  std::lock_guard lock(mu_);
  return active_;
}

std::vector<HostClientBridgeView> ServerClientPluginBridge::Views() {
  std::shared_ptr<ServerBridgeConn> c = Active();
  return c ? c->Views() : std::vector<HostClientBridgeView>{};
}

ServerClientPluginBridge::Applied ServerClientPluginBridge::ApplyToBridge(Bridge* bridge) {
  std::shared_ptr<ServerBridgeConn> c = Active();
  if (!c) {
    if (bridge) bridge->SetEphemeral({});
    return {};
  }
  const std::vector<BridgePluginSpec> plugins = c->Plugins();
  std::vector<json::Value> tools;
  std::map<std::string, std::string> owner;  // tool name -> the first plugin that lists it
  for (const BridgePluginSpec& p : plugins) {
    for (const json::Value& t : p.tools) {
      if (t.is_null()) continue;
      tools.push_back(t);
      const std::string name = ToolNameOf(t);
      // emplace keeps the first entry: if alpha and beta both list "shot", it belongs to alpha.
      // The trimmed name is entered too, so either spelling finds its owner.
      owner.emplace(name, p.name);
      owner.emplace(std::string(base::TrimSpace(name)), p.name);
    }
  }
  std::set<std::string> taken_tools, taken_prompts;
  if (bridge) {
    taken_tools = bridge->BaseToolNames();
    taken_prompts = bridge->BasePromptNames();
  }
  // The endpoint keeps the proxy plugin, and a strong pointer in it would keep an ended connection
  // alive.
  std::weak_ptr<ServerBridgeConn> weak = c;
  ProxyCall call = [weak](const base::Context& ctx, const std::string& tool,
                          const std::string& arguments) -> base::Result<std::optional<mcp::Value>> {
    std::shared_ptr<ServerBridgeConn> conn = weak.lock();
    if (!conn) return base::Fail("the tool is no longer available");
    return conn->CallTool(ctx, tool, arguments);
  };
  auto proxy = NewProxyPlugin(tools, taken_tools, std::move(call));
  // The whole registration is refused, for instance with 257 tools: nothing is offered, one "*"
  // entry tells why, and the earlier views stay.
  if (!proxy) {
    if (bridge) bridge->SetEphemeral({});
    return {{}, {{"*", proxy.error().message()}}};
  }
  Applied out;
  out.accepted = (*proxy)->ToolList();
  out.skipped = (*proxy)->Skipped();

  auto owner_of = [&owner](const std::string& name) {
    auto it = owner.find(name);
    return it == owner.end() ? std::string() : it->second;
  };
  std::vector<ProxyPromptGroup> groups;
  std::vector<HostClientBridgeView> views;
  for (const BridgePluginSpec& p : plugins) {
    ProxyPromptGroup g{p.name, p.display_name, "", {}};
    HostClientBridgeView v{p.name, p.display_name, {}, {}};
    for (const ToolInfo& t : out.accepted) {
      if (owner_of(t.name) != p.name) continue;
      g.tools.push_back(t.name);
      v.tools.push_back(t);
    }
    for (const ProxySkipped& s : out.skipped) {
      // Matched by name alone, so beta's duplicate "shot" is shown as skipped under alpha.
      if (owner_of(s.name) == p.name) v.skipped.push_back(s);
    }
    groups.push_back(std::move(g));
    views.push_back(std::move(v));
  }
  (*proxy)->SetPluginPrompts(groups, taken_prompts);
  // Offered only after its prompts are set, so no request meets the proxy without them.
  if (bridge) bridge->SetEphemeral({*proxy});
  c->SetViews(std::move(views));
  return out;
}

// ---- The route -------------------------------------------------------------------------

web::HandlerFunc ClientBridgeHandler(std::shared_ptr<ServerClientPluginBridge> bridge, ClientBridgeRouteEnv env) {
  return [bridge, env](web::ResponseWriter& w, web::Request& r) {
    // Without a remote_desktop function every request is refused.
    if (!env.remote_desktop || !env.remote_desktop(r)) {
      web::Error(w, "需要远程桌面客户端身份", 403);
      return;
    }
    if (!web::HasToken(r.header, "Connection", "Upgrade") ||
        !base::AsciiEqualFold(r.header.Get("Upgrade"), kBridgeProtocol)) {
      web::Error(w, "需要升级到反向插件通道", 426);
      return;
    }
    // The checks come before this, while an ordinary HTTP error can still be sent.
    auto conn = w.Hijack();
    if (!conn) {
      web::Error(w, "无法建立反向插件通道", 500);
      return;
    }
    if (!(*conn)->Write(kBridgeUpgradeReply)) {
      (void)(*conn)->Close();
      return;
    }
    auto c = std::make_shared<ServerBridgeConn>(std::move(*conn), env.call_timer);
    // Attached before reading starts, because a registration is applied to the active connection.
    bridge->Attach(c);
    c->StartPing(env.lifetime, env.ping_interval);
    c->ReadLoop(*bridge, env.current_bridge);
    // Asked for again, as the current endpoint may have changed while the connection was open.
    std::shared_ptr<Bridge> endpoint = env.current_bridge ? env.current_bridge() : nullptr;
    bridge->Detach(c, endpoint.get());
    c->Close();
    c->StopPing();
  };
}

}  // namespace tolv::tools::hosttools
