// The reverse plugin bridge, this computer's end: while the service works
// in a remote workbench, the user may share local host plugins with it.
// Each shared plugin runs here as its own plugin server with its local
// settings; one upgraded connection to the remote workbench carries the
// shared plugins' tools there ("register") and brings back the remote
// agents' calls ("call"), each run here after a local approval and
// answered ("result").
//
// Locks: mu_ guards the maps and the stream fields and is never held while
// a plugin server starts or stops, while a tool runs, during network input
// or output, or while waiting for a read loop; a read loop takes it last.
// Each stream's writer makes one frame one write. A read loop's call table
// has its own lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/tools/approvals/decision.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/base/task_group.h"
#include "internal/tools/hosttools/proxy_plugin.h"
#include "internal/tools/hosttools/records.h"
#include "internal/foundation/json/codec.h"
#include "internal/tools/plugins/manifest.h"
#include "internal/foundation/web/client.h"

namespace tolv::tools::hosttools {
class External;
class HostGrantStore;
}

namespace tolv::tools::remoteplugins {

// What the manager needs of its remote session.
struct BridgeSession {
  // The remote manifest's capability client_plugin_bridge.
  bool bridge_supported = false;
  // The session's transport (its cookies, among them the remote-desktop
  // identity, to the session's origin only) and that origin.
  std::shared_ptr<web::RoundTripper> transport;
  std::string origin;
  // Ends with the session's connection.
  base::Context context;
};

// clientBridgePluginItem.
struct ClientBridgePluginItem {
  std::string name;
  std::string display_name;
  std::string version;
  std::string description;
  std::optional<std::vector<std::string>> permissions;
  bool shared = false;
  bool running = false;
  std::vector<hosttools::ToolInfo> tools;
  std::vector<hosttools::ProxySkipped> skipped;
  std::string problem;
};

// clientBridgeStatus: the reply of the bridge endpoint.
struct ClientBridgeStatus {
  bool supported = false;
  bool connected = false;
  std::vector<ClientBridgePluginItem> plugins;
  std::string error;
};

// The status as the endpoint answers it.
base::Result<std::string> EncodeClientBridgeStatus(const ClientBridgeStatus& s);

using NativeAsk = std::function<approvals::Answer(const base::Context&, const std::string& title,
                                                  const std::string& message)>;
using WebAsk = std::function<approvals::Answer(const base::Context&, const approvals::WebRequest&)>;

// clientPluginBridgeManager: one per remote session.
class ClientPluginBridgeManager {
 public:
  // profile_dir: the client configuration directory (its plugins folder,
  // plugin-settings.json and host-grants.json). No native prompt means the
  // desktop's AskScope. closeAll runs by itself when the session ends.
  ClientPluginBridgeManager(BridgeSession session, std::string host_name, std::string profile_dir,
                            NativeAsk ask = nullptr);
  ~ClientPluginBridgeManager();
  ClientPluginBridgeManager(const ClientPluginBridgeManager&) = delete;
  ClientPluginBridgeManager& operator=(const ClientPluginBridgeManager&) = delete;

  // The web window's prompt (the service's approval broker).
  void SetWebAsk(WebAsk ask);
  // Ends the manager: its context, the stream and every server it started.
  void Close();

  ClientBridgeStatus Snapshot();
  // Shares or unshares one local plugin; the status at the end, and the
  // failure (its text is the endpoint's 400 answer).
  std::pair<ClientBridgeStatus, base::Error> SetShared(const base::Context& ctx, const std::string& name,
                                                       bool shared);

  // How long a shared plugin's server may take to start.
  std::chrono::nanoseconds start_limit = std::chrono::seconds(25);
  // The remote end's calls that run here at once, per connection; a call
  // past them is answered at once that too many are running.
  size_t max_calls = 16;
  // The application version that plugins' engines are checked against.
  std::string version;

 private:
  struct Stream;
  base::Error EnsureStream(const base::Context& ctx);
  void CloseStreamOnly();
  base::Error PushRegistration();
  void ReadLoop(std::shared_ptr<Stream> stream);
  void RecordRegistered(const std::vector<hosttools::ToolInfo>& accepted,
                        const std::vector<hosttools::ProxySkipped>& skipped);
  base::Result<mcp::Value> InvokeLocalTool(const base::Context& ctx, const std::string& tool,
                                           const std::string& arguments);
  std::function<base::Error(const base::Context&, const hosttools::ToolRequest&)> LocalApprove(
      const plugins::Manifest& m);
  base::Result<std::vector<std::string>> PluginEnv(const plugins::Manifest& m);
  void CloseAll();
  std::string PluginsDir() const;
  std::string HostLabel() const;

  const BridgeSession session_;
  const std::string host_name_;
  const std::string profile_dir_;
  NativeAsk ask_;
  std::shared_ptr<hosttools::HostGrantStore> grants_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  std::mutex close_mu_;  // one closeAll at a time, taken before mu_
  std::mutex mu_;
  WebAsk ui_ask_;
  std::map<std::string, bool> shared_;  // the set of shared names
  std::map<std::string, std::shared_ptr<hosttools::External>> running_;
  std::map<std::string, std::string> problems_;
  std::map<std::string, std::vector<hosttools::ToolInfo>> accepted_;
  std::map<std::string, std::vector<hosttools::ProxySkipped>> skipped_;
  std::shared_ptr<Stream> stream_;
  bool stream_ready_ = false;
  std::string stream_err_;

  // The read loops' tasks, joined when the manager closes (an ended one
  // when the next stream opens).
  base::TaskGroup loops_;
  std::thread watcher_;  // runs closeAll when the context ends
};

}  // namespace tolv::tools::remoteplugins
