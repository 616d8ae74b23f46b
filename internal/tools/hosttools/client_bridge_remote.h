// The reverse plugin bridge, remote end: a client on the user's computer
// upgrades one HTTP connection to "tolv-plugin-bridge-v1" and registers the
// tools of the plugins it shares; this workbench offers them on its
// host-tools endpoint as one ephemeral proxy plugin, sends every call of
// such a tool back over the connection ("call", with "cancel" when the
// caller gives up or 180 s pass) and reads the outcome ("result"). One
// connection is active at a time; a newer one replaces it.
//
// Locks, none held while another is taken: the bridge's mu_ guards active_
// only; a connection's mu_ guards its pending calls, plugins and views;
// its writer's lock makes each frame one write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/tools/hosttools/api.h"
#include "internal/tools/hosttools/bridge.h"
#include "internal/tools/hosttools/bridge_frames.h"
#include "internal/tools/hosttools/proxy_plugin.h"
#include "internal/tools/hosttools/records.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/http.h"

namespace tolv::tools::hosttools {

inline constexpr std::chrono::seconds kBridgeCallLimit{180};
inline constexpr std::chrono::seconds kBridgePingInterval{20};

// The time limit of one call: a context that ends when the call's time is
// up, and its stop. The default is a timer of kBridgeCallLimit; tests give
// a clock of their own.
using BridgeCallTimer = std::function<std::pair<base::Context, base::CancelFunc>()>;

class ServerClientPluginBridge;

// serverBridgeConn: one upgraded connection.
class ServerBridgeConn : public std::enable_shared_from_this<ServerBridgeConn> {
 public:
  explicit ServerBridgeConn(std::unique_ptr<web::Conn> stream, BridgeCallTimer timer = nullptr);
  ~ServerBridgeConn();
  ServerBridgeConn(const ServerBridgeConn&) = delete;
  ServerBridgeConn& operator=(const ServerBridgeConn&) = delete;

  // One frame; ErrClosed() once the connection has closed.
  base::Error Send(const BridgeFrame& f);
  // The proxy plugin's call function: sends the call and waits for its
  // result, the connection's end, the time limit or the caller's end.
  base::Result<std::optional<mcp::Value>> CallTool(const base::Context& ctx, const std::string& tool,
                                                   const std::string& arguments);
  // Reads frames until the stream ends or fails or a line does not decode;
  // each "register" is applied through the bridge with current_bridge()'s
  // endpoint and answered.
  void ReadLoop(ServerClientPluginBridge& bridge, const std::function<std::shared_ptr<Bridge>()>& current_bridge);
  // Sends a ping every interval until the connection closes; closes it when
  // a ping fails or lifetime ends. StopPing waits for the task.
  void StartPing(base::Context lifetime, std::chrono::nanoseconds interval = kBridgePingInterval);
  void StopPing();
  // Closes once: the stream, and every call still waiting.
  void Close();
  bool closed() const;

  std::vector<BridgePluginSpec> Plugins() const;
  std::vector<HostClientBridgeView> Views() const;
  void SetViews(std::vector<HostClientBridgeView> views);
  // The calls waiting for a result (tests).
  size_t Pending() const;

 private:
  struct Slot {
    std::optional<BridgeFrame> reply;
    bool closed = false;
  };
  std::unique_ptr<web::Conn> stream_;
  BridgeFrameWriter writer_;
  BridgeCallTimer timer_;
  std::once_flag once_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Slot>> pending_;
  std::vector<BridgePluginSpec> plugins_;
  std::vector<HostClientBridgeView> views_;
  std::thread ping_;
};

// serverClientPluginBridge: the one active connection of the service.
class ServerClientPluginBridge {
 public:
  // Makes c the active connection; the one before, if another, is closed.
  void Attach(std::shared_ptr<ServerBridgeConn> c);
  // When c is still active: no connection is, and bridge (when given)
  // offers no proxied tools any more.
  void Detach(const std::shared_ptr<ServerBridgeConn>& c, Bridge* bridge);
  // The full close: the active connection is closed; the endpoint is left.
  void Close();
  struct Applied {
    std::vector<ToolInfo> accepted;
    std::vector<ProxySkipped> skipped;
  };
  // Offers the active connection's registered tools on bridge (when
  // given), and stores the per-plugin views on the connection.
  Applied ApplyToBridge(Bridge* bridge);
  // The active connection's views; empty without one.
  std::vector<HostClientBridgeView> Views();
  std::shared_ptr<ServerBridgeConn> Active();

 private:
  std::mutex mu_;
  std::shared_ptr<ServerBridgeConn> active_;
};

struct ClientBridgeRouteEnv {
  // hasRemoteDesktopView.
  std::function<bool(const web::Request&)> remote_desktop;
  // The endpoint of the current host-tools instance; null without one.
  std::function<std::shared_ptr<Bridge>()> current_bridge;
  base::Context lifetime;
  std::chrono::nanoseconds ping_interval = kBridgePingInterval;
  BridgeCallTimer call_timer;  // absent: kBridgeCallLimit
};

// POST /api/host-tools/client-bridge: 403 "需要远程桌面客户端身份" without
// the remote-desktop proof, 426 "需要升级到反向插件通道" without the upgrade,
// else the exact 101 reply and the connection until it ends.
web::HandlerFunc ClientBridgeHandler(std::shared_ptr<ServerClientPluginBridge> bridge, ClientBridgeRouteEnv env);

}  // namespace tolv::tools::hosttools
