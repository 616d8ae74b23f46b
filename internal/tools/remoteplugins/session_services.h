// The plugin services of a remote session: while this computer works in a
// remote workbench, one set per live remote session keeps the plugin sync
// runner, the client end of the reverse plugin bridge and the remote
// approval client. The set is made on first need, replaced when another
// session becomes live and closed when its session ends or the service
// stops. Also the two client endpoints (/api/client/plugins/sync and
// /api/client/plugins/bridge) and the plugin pages fetched from the remote
// workbench while a remote host is selected.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/tools/approvals/remote_client.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/base/task_group.h"
#include "internal/foundation/json/codec.h"
#include "internal/tools/remoteplugins/gateway_plugins.h"
#include "internal/tools/remoteplugins/sync_client.h"
#include "internal/foundation/web/http.h"

namespace tolv::hosts::remote {
class Gateway;
class Session;
}

namespace tolv::tools::remoteplugins {

// The client end of the reverse plugin bridge, as the session services use
// it: its status (clientBridgeStatus), a change of one plugin's sharing,
// and its close.
class ClientBridge {
 public:
  virtual ~ClientBridge() = default;
  virtual json::Value Snapshot() = 0;
  virtual base::Result<json::Value> SetShared(const base::Context& ctx, const std::string& plugin, bool shared) = 0;
  virtual void Close() = 0;
};

// What a bridge manager is made with.
struct ClientBridgeArgs {
  std::shared_ptr<hosts::remote::Session> session;
  std::string host_name;
  std::string client_dir;
  tools::approvals::NativePrompt native_ask;  // none: the desktop's AskScope
  tools::approvals::WebPrompt web_ask;        // the web window's question; none: no web window
};
using ClientBridgeFactory = std::function<std::unique_ptr<ClientBridge>(const ClientBridgeArgs&)>;

// The bridge where none is built: it shows whether the remote offers the
// bridge, no connection and no plugins, and refuses every change with the
// not-built text.
std::unique_ptr<ClientBridge> AbsentClientBridge(const ClientBridgeArgs& args);

// The real bridge: a ClientPluginBridgeManager over the set's session.
std::unique_ptr<ClientBridge> ManagedClientBridge(const ClientBridgeArgs& args);

// Runs the remote approval client until ctx or the session ends.
using ApprovalClientFunc = std::function<void(const base::Context& ctx, const std::shared_ptr<hosts::remote::Session>& session,
                                              const std::string& host_name, const tools::approvals::NativePrompt& native,
                                              const tools::approvals::WebPrompt& web)>;
// The real one: the approval channel opened through the session's transport.
void RunSessionApprovalClient(const base::Context& ctx, const std::shared_ptr<hosts::remote::Session>& session,
                              const std::string& host_name, const tools::approvals::NativePrompt& native,
                              const tools::approvals::WebPrompt& web);

struct SessionServicesEnv {
  // The client configuration directory: local plugins are in its "plugins".
  std::string client_dir;
  // The service's own origin, for the page policy of remote pages.
  std::function<std::string()> origin;
  // The request carries the trusted desktop view. Absent: none does.
  std::function<bool(const web::Request&)> trusted_view;
  // The native and the web-window approval prompts (approvalAsk and
  // uiApprovalAsk of the gateway).
  tools::approvals::NativePrompt native_ask;
  tools::approvals::WebPrompt web_ask;
  // Makes the bridge manager of a set. Absent: AbsentClientBridge.
  ClientBridgeFactory bridge;
  // Runs the approval client. Absent: RunSessionApprovalClient.
  ApprovalClientFunc approval_client;
  // The sync runner's pauses.
  SyncPauses pauses;
};

// remotePluginSessionServices: one set.
class RemotePluginSessionServices {
 public:
  RemotePluginSessionServices(std::shared_ptr<hosts::remote::Session> session, std::string host_name,
                              const SessionServicesEnv& env);
  ~RemotePluginSessionServices();
  RemotePluginSessionServices(const RemotePluginSessionServices&) = delete;
  RemotePluginSessionServices& operator=(const RemotePluginSessionServices&) = delete;

  // Stops the set and waits for the sync loop and the approval client;
  // later calls do nothing.
  void Close();

  const std::shared_ptr<hosts::remote::Session>& session() const { return session_; }
  const std::string& host_name() const { return host_name_; }
  ClientPluginSyncRunner& syncer() { return *syncer_; }
  ClientBridge& bridge() { return *bridge_; }
  bool approvals_running() const { return approval_done_ != nullptr; }

 private:
  std::shared_ptr<hosts::remote::Session> session_;
  std::string host_name_;
  base::CancelFunc approval_cancel_;
  std::shared_ptr<base::Signal> approval_done_;
  std::unique_ptr<ClientPluginSyncRunner> syncer_;
  std::unique_ptr<ClientBridge> bridge_;
  std::thread approval_;
  std::once_flag closed_;
};

class RemotePluginServices final : public GatewayPlugins {
 public:
  RemotePluginServices(hosts::remote::Gateway& gateway, SessionServicesEnv env);
  ~RemotePluginServices() override;

  // ensureRemotePluginServices; none for no session.
  std::shared_ptr<RemotePluginSessionServices> EnsureSet(const std::shared_ptr<hosts::remote::Session>& session,
                                                         const std::function<std::string()>& host_name);
  void Ensure(const std::shared_ptr<hosts::remote::Session>& session,
              const std::function<std::string()>& host_name) override {
    (void)EnsureSet(session, host_name);
  }
  // clientPluginsRequest.
  void ClientRequest(std::string_view path, web::ResponseWriter& w, web::Request& r) override;
  // drainClosedRemotePluginServices and closeRemotePluginServices.
  void DrainClosed() override;
  void Close() override;

  // activeRemotePluginSession: the session for the connection id and the
  // host's name.
  struct Active {
    std::shared_ptr<hosts::remote::Session> session;
    std::string host_name;
  };
  base::Result<Active> ActiveRemotePluginSession(std::string_view connection_id);
  // routeRemotePluginView: true when it answered the request.
  bool RouteRemotePluginView(web::ResponseWriter& w, web::Request& r);

  // The current set, or none.
  std::shared_ptr<RemotePluginSessionServices> Current();

 private:
  hosts::remote::Gateway& gateway_;
  SessionServicesEnv env_;
  std::mutex mu_;  // guards current_ only
  std::shared_ptr<RemotePluginSessionServices> current_;
  // Where replaced sets are closed; joined by Close.
  base::TaskGroup closing_;
};

}  // namespace tolv::tools::remoteplugins
