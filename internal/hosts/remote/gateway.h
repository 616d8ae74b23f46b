// The remote gateway of the workbench service: it answers the client routes
// under "/api/client/" on this computer, forwards every other workbench API
// request to the workbench service of the one selected remote host through
// the session that the remote host manager lends, and keeps the managed
// cloud connection's record, quota facts and embedding origins.
//
// The service core gives the gateway what it needs of it through GatewayHost;
// this package never depends on the core.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/hosts/remote/client_shares.h"
#include "internal/hosts/remote/host_routes.h"
#include "internal/hosts/remote/managed.h"
#include "internal/hosts/remote/manager.h"
#include "internal/hosts/remote/profile.h"
#include "internal/hosts/remote/store.h"
#include "internal/tools/remoteplugins/gateway_plugins.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/http.h"

namespace tolv::hosts::remote {

// A desktop entry's candidate target: its id, mode and state.
struct DesktopCandidate {
  std::string id;
  std::string mode;
  ConnectionState connection;
};

constexpr auto JsonFields(const DesktopCandidate*) {
  return json::Fields(json::Field("id", &DesktopCandidate::id),
                      json::Field("mode", &DesktopCandidate::mode),
                      json::Field("connection", &DesktopCandidate::connection));
}

// What GET /api/client/context answers: which environment the workbench is
// showing and the state of the remote connection.
struct ClientContext {
  bool desktop_gateway = false;
  bool window_only = false;
  std::optional<DesktopCandidate> candidate;
  bool client_only = false;
  std::string mode = "local";  // "local" or "remote"
  std::string client_platform;
  std::string connection_id = "local";
  ConnectionState connection;
  std::string instance_id;
  std::string host_id;
  std::string host_fingerprint;
  std::string server_platform;
  std::string name;
  std::optional<CloudMeta> cloud_meta;
  std::vector<std::string> embed_origins;
};

constexpr auto JsonFields(const ClientContext*) {
  using C = ClientContext;
  return json::Fields(json::Field("desktop_gateway", &C::desktop_gateway, json::OmitEmpty),
                      json::Field("window_only", &C::window_only, json::OmitEmpty),
                      json::Field("candidate", &C::candidate, json::OmitEmpty),
                      json::Field("client_only", &C::client_only), json::Field("mode", &C::mode),
                      json::Field("client_platform", &C::client_platform),
                      json::Field("connection_id", &C::connection_id),
                      json::Field("connection", &C::connection),
                      json::Field("instance_id", &C::instance_id, json::OmitEmpty),
                      json::Field("host_id", &C::host_id, json::OmitEmpty),
                      json::Field("host_fingerprint", &C::host_fingerprint, json::OmitEmpty),
                      json::Field("server_platform", &C::server_platform),
                      json::Field("name", &C::name, json::OmitEmpty),
                      json::Field("cloud_meta", &C::cloud_meta, json::OmitEmpty),
                      json::Field("embed_origins", &C::embed_origins, json::OmitEmpty));
}

// The gateway's settings and the parts of the area that tests replace.
struct GatewayOptions {
  // The configuration directory (remote-hosts.json, remote-downloads).
  std::string config_dir;
  // Answers the saved-download list of a store folder (a remote
  // instance's, on this computer). Absent: not built.
  std::function<void(web::ResponseWriter&, const std::string& profile)> serve_saved_downloads;
  // Answers GET and POST /api/client/browser-extensions: the extensions of
  // this computer's browsers, whichever environment is selected. Absent:
  // not built.
  std::function<void(web::ResponseWriter&, web::Request&)> browser_extensions;
  // The configuration directory that folder shares are checked against:
  // for a desktop entry, the local environment's (the parent of its own);
  // config_dir when empty.
  std::string share_config_dir;
  // The service runs client-only: it has no environment of its own.
  bool client_only = true;
  // This computer's platform value ("linux").
  std::string client_platform;
  // Opens one remote connection (SSH, deployment and the ticket exchange).
  ConnectFunc connect;
  // How a checked folder is opened for sharing (OpenCloudFolderShare() when
  // empty), and the confirmation window and retry pause of a share.
  OpenFolderShareFunc open_folder_share;
  std::chrono::nanoseconds share_confirm_window = std::chrono::seconds(25);
  std::chrono::nanoseconds share_confirm_retry = std::chrono::milliseconds(180);
};

// What the gateway needs of the service that runs it; the service core
// implements it. Each member's own body here is its absent form, which a
// gateway without a host (or a host that does not override the member)
// gets: the gateway then behaves as the comment of the member says.
class GatewayHost {
 public:
  virtual ~GatewayHost() = default;

  // Replaces the service's embedding origins (its framing policy). Absent:
  // nothing is kept.
  virtual void SetEmbedOrigins(std::vector<std::string> origins);
  // True when the service has embedding origins. Absent: true, so that the
  // gateway never fills in the managed cloud's default origins.
  virtual bool HasEmbedOrigins();

  // Tries the service's diagnostics-export lock without waiting: a holder
  // that releases it when destroyed, or null while another export holds it.
  // Absent: a holder of nothing, so exports are not serialised here.
  virtual std::shared_ptr<void> TryDiagnosticsExport();
  // Merges this computer's part into a forwarded diagnostics bundle,
  // replacing the reply's body and length; an error refuses the reply.
  // Absent: the bundle passes as it came.
  virtual base::Error MergeDiagnostics(web::ClientResponse& reply);

  // True when the request carries the trusted desktop view. Absent: false.
  virtual bool HasTrustedView(const web::Request& r);

  // The service's controller token, which only the desktop shell's folder
  // picker holds; a folder share must carry it. Absent: "", so every share
  // request is refused.
  virtual std::string ControllerToken();
};

// The connection id a request names: the X-Tolv-Connection header, else the
// first "connection" query parameter, else "".
std::string RequestConnection(const web::Request& r);

// The folder of saved downloads for a client context: for a remote context
// <config_dir>/remote-downloads/<instance id> (the id must be 64 lower-case
// hex digits, else "远程实例身份无效"), for any other the configuration
// directory itself.
base::Result<std::string> ClientDownloadProfile(const std::string& config_dir,
                                                const ClientContext& ctx);

// The switch of a desktop entry: it decides which target (this computer's
// full-mode service or one remote host) the window shows, and the gateway
// defers to it for the client routes it takes, the client context and the
// session of every forwarded request.
class DesktopSwitch {
 public:
  virtual ~DesktopSwitch() = default;
  // Answers the client route (the path after "/api/client/") when it is one
  // of the switch's; false leaves it to the gateway. `settle` ends what
  // belonged to connections that have gone: the switch runs it once a commit
  // or a disconnect has taken effect, before it replies.
  virtual bool Handle(std::string_view action, web::ResponseWriter& w, web::Request& r,
                      const std::function<void()>& settle) = 0;
  virtual ClientContext Context() = 0;
  // The session of the active target for the connection id a request
  // names, and whether the active target is remote (also when there is no
  // session).
  struct Acquired {
    base::Result<std::shared_ptr<Session>> session;
    bool remote = false;
  };
  virtual Acquired Acquire(std::string_view connection_id) = 0;
  // True while the active target or the candidate uses the host.
  virtual bool HostInUse(std::string_view host_id) = 0;
  // Holds the switch's change lock until the returned handle is dropped, so
  // that no switch starts while a host is checked and saved or deleted.
  virtual std::shared_ptr<void> HoldChanges() = 0;
  // Ends the switch and its targets; runs once.
  virtual void Close() = 0;
};

class Gateway {
 public:
  // A gateway over the host store of options.config_dir and a manager in
  // state "disconnected", remote mode off. A null host is the absent one.
  explicit Gateway(GatewayOptions options, std::shared_ptr<GatewayHost> host = nullptr);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Ends the live connection and every folder share, and waits for the
  // manager's background work and the share streams.
  void Close();

  bool IsRemote() const;
  void SetRemote(bool on);

  // Attaches the remote plugin services: asked for every forwarded request,
  // handed the client plugin routes, drained after a connection change and
  // closed last. Set once, before the service serves; without them the
  // plugin routes answer that they are not built.
  void SetPluginServices(std::shared_ptr<tools::remoteplugins::GatewayPlugins> plugins) { plugins_ = std::move(plugins); }

  // The session the client routes of a connection id work with
  // (clientShareSession): with a desktop switch, that of its active target
  // when the target is remote; otherwise, in remote mode, the manager's
  // session for the id; else an error.
  base::Result<std::shared_ptr<Session>> ClientShareSession(std::string_view connection_id);
  // The session of the remote connection currently selected, whatever
  // connection a request names: nullopt when no remote host is selected
  // (local mode, or a desktop switch whose target is local); an error when
  // one is selected but has no live session.
  std::optional<base::Result<std::shared_ptr<Session>>> SelectedRemoteSession();

  // Attaches a desktop entry's switch; set once, before the service serves.
  void SetDesktop(std::shared_ptr<DesktopSwitch> desktop) { desktop_ = std::move(desktop); }
  bool HasDesktop() const { return desktop_ != nullptr; }

  ClientContext Context() const;
  // True while the host of this id is connecting or connected.
  bool HostInUse(std::string_view host_id) const;

  // The gateway's branch of the request guard: true when it has answered
  // (a client route, a refusal or a forwarded reply), false when the
  // service answers the request itself.
  bool Route(web::ResponseWriter& w, web::Request& r);

  // Serves one client route; path is the part after "/api/client/". After
  // a commit, disconnect or local request, whatever its outcome, the folder
  // shares of connections that have gone are ended.
  void ClientRequest(std::string_view path, web::ResponseWriter& w, web::Request& r);

  // Starts connecting the managed host of the record (disconnecting a
  // connecting or connected one first when it asks to reconnect). The
  // record's passphrase is wiped in place on every path (the record is
  // never moved from, so no copy of it is left behind). Gives the validated
  // embedding origins and the "connecting" state.
  struct ManagedStart {
    std::vector<std::string> embed_origins;
    ConnectionState state;
  };
  base::Result<ManagedStart> ConnectManaged(ManagedTunnelConfig& cfg);
  // Connects the kept managed record again ("当前没有可重连的托管云端隧道配置"
  // without one).
  base::Result<ConnectionState> ReconnectManaged();
  void SetCloudMeta(std::optional<CloudMeta> meta);
  void SetEmbedOrigins(std::vector<std::string> origins);

  Manager& manager() { return *manager_; }
  Store& store() { return *store_; }
  std::shared_ptr<Store> shared_store() const { return store_; }
  ClientShares& client_shares() { return *client_shares_; }

  // Ends every folder share whose connection has ended and waits for each.
  void DrainClosedClientShares();

 private:
  void Forward(web::ResponseWriter& w, web::Request& r, const std::shared_ptr<Session>& session);
  void ProjectShares(std::string_view rest, web::ResponseWriter& w, web::Request& r);
  void CreateProjectShare(web::ResponseWriter& w, web::Request& r,
                          const std::shared_ptr<Session>& session);
  void Connect(web::ResponseWriter& w, web::Request& r);
  void Disconnect(web::ResponseWriter& w, web::Request& r, bool local);
  void ManagedConnect(web::ResponseWriter& w, web::Request& r);
  void ManagedReconnect(web::ResponseWriter& w);
  void ManagedMeta(web::ResponseWriter& w, web::Request& r);
  GatewayOptions options_;
  std::shared_ptr<GatewayHost> host_;  // never null
  std::shared_ptr<DesktopSwitch> desktop_;  // fixed before serving
  std::shared_ptr<tools::remoteplugins::GatewayPlugins> plugins_;  // fixed before serving
  std::shared_ptr<Store> store_;
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<HostRoutes> host_routes_;

  // Guards the fields below and the table of client shares; held only to
  // copy or replace them, never while the manager or the store is called,
  // nor across a network wait or a share's done signal.
  mutable std::mutex mu_;
  bool remote_ = false;
  std::optional<HostProfile> managed_profile_;
  std::optional<ManagedTunnelConfig> managed_config_;  // passphrase always empty
  std::optional<CloudMeta> cloud_meta_;
  std::vector<std::string> embed_origins_;

  // Declared after mu_, whose lock it uses.
  std::unique_ptr<ClientShares> client_shares_;
};

// A round tripper that stamps every request with one connection id
// (X-Tolv-Connection, replacing any value) on a copy of the request; the
// caller's request is left as it was.
class ConnectionTransport : public web::RoundTripper {
 public:
  ConnectionTransport(std::shared_ptr<web::RoundTripper> base, std::string connection_id)
      : base_(std::move(base)), id_(std::move(connection_id)) {}
  base::Result<web::ClientResponse> RoundTrip(const web::ClientRequest& req) override;
  void CloseIdleConnections() override { base_->CloseIdleConnections(); }
  const std::string& connection_id() const { return id_; }

 private:
  std::shared_ptr<web::RoundTripper> base_;
  std::string id_;
};

}  // namespace tolv::hosts::remote
