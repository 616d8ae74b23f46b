// The desktop gateway: what a desktop entry's window shows. It holds the
// active target (this computer's full-mode service, reached through the
// local controller, or one remote host) and at most one candidate, and
// switches in two steps: a candidate is prepared and connected, and only a
// commit makes it active, settling the target it leaves.
//
// It plugs into the remote gateway as its DesktopSwitch (client routes,
// client context, the session of forwarded requests, close).
//
// Lock order: change_, then mu_ (reader-writer), then a target's mu. mu_ is
// never held while a target is closed, the local controller is asked or a
// connection is started.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/hosts/desktopentry/local_protocol.h"
#include "internal/hosts/remote/gateway.h"
#include "internal/hosts/remote/manager.h"
#include "internal/hosts/remote/session.h"
#include "internal/hosts/remote/store.h"
#include "internal/foundation/web/http.h"

namespace tolv::hosts::desktopentry {

// "请先切回本机解锁账户，再停止本机环境": the local controller refused a
// request because its account is locked; the gateway answers it 423.
const base::Error& ErrLocalAccountLocked();
// "工作环境已切换，请刷新后重试".
const base::Error& ErrWorkbenchSwitched();
// "候选连接已取消或发生变化，请重新选择".
const base::Error& ErrCandidateChanged();

// The running local controller's control record, opened for one request.
// Dropping it closes the idle connections of its client.
class ControllerLink {
 public:
  virtual ~ControllerLink() = default;
  // The controller's loopback origin and its controller token.
  virtual const std::string& origin() const = 0;
  virtual const std::string& token() const = 0;
  // POSTs a JSON body to path with the controller client's headers and
  // time-out. A transport failure is the error; otherwise the status, and
  // for 200 the reply body.
  virtual base::Result<std::pair<int, std::string>> PostJSON(const base::Context& ctx,
                                                             std::string_view path,
                                                             const std::string& body) = 0;
};

// The local controller as the gateway uses it.
class LocalController {
 public:
  virtual ~LocalController() = default;
  // Opens the control record of the running local controller.
  virtual base::Result<std::unique_ptr<ControllerLink>> OpenControl(const base::Context& ctx) {
    (void)ctx;
    return base::Fail("the local controller has no control record");
  }
  // A local view session of the running local controller that was shown
  // with this controller id.
  virtual base::Result<std::shared_ptr<remote::Session>> Attach(const base::Context& ctx,
                                                                std::string_view controller_id) = 0;
  // A local view session, starting the local controller when needed.
  virtual base::Result<std::shared_ptr<remote::Session>> Connect(const base::Context& ctx) = 0;
  // Shuts the local controller down (stopping its environment first with
  // stop); status is the one the user was shown.
  virtual base::Error Release(const base::Context& ctx, bool stop,
                              const DesktopLocalStatus& status) = 0;
  // Releases the local controller only when this entry started it and it
  // is idle; true when it did.
  virtual base::Result<bool> ReleaseOwnedIdle(const base::Context& ctx,
                                              const DesktopLocalStatus& status) = 0;
  // Never fails: problems become a status with a message.
  virtual DesktopLocalStatus Status(const base::Context& ctx) = 0;
  // Releases the local controller started for a session that is being
  // discarded, when it is idle. Does nothing by default.
  virtual base::Error ReleaseUnused(const base::Context& /*ctx*/,
                                    const std::shared_ptr<remote::Session>& /*session*/) {
    return {};
  }
};

// The body of every switch action.
struct SwitchRequest {
  std::string connection_id;
  std::string candidate_id;
  std::string mode;
  std::string host_id;
  bool deploy = false;
  std::string passphrase;
  std::string local_action;
  std::string local_controller_id;
};

constexpr auto JsonFields(const SwitchRequest*) {
  using R = SwitchRequest;
  return json::Fields(json::Field("connection_id", &R::connection_id),
                      json::Field("candidate_id", &R::candidate_id, json::OmitEmpty),
                      json::Field("mode", &R::mode, json::OmitEmpty),
                      json::Field("host_id", &R::host_id, json::OmitEmpty),
                      json::Field("deploy", &R::deploy, json::OmitEmpty),
                      json::Field("passphrase", &R::passphrase, json::OmitEmpty),
                      json::Field("local_action", &R::local_action, json::OmitEmpty),
                      json::Field("local_controller_id", &R::local_controller_id, json::OmitEmpty));
}

// Moves the passphrase into buffer (the text is wiped), calls connect with
// it, and then overwrites every byte of buffer with zeros, whatever connect
// did.
void WithPassphrase(std::string& passphrase, std::vector<unsigned char>& buffer,
                    const std::function<void(std::span<const unsigned char>)>& connect);

// What the gateway needs of the service.
struct GatewayEnv {
  // The remote gateway's host store, shared.
  std::shared_ptr<remote::Store> store;
  // Opens remote connections for the targets' own managers.
  remote::ConnectFunc connect;
  // The local controller; null when this installation has none.
  std::shared_ptr<LocalController> local;
  // TOLV_DESKTOP_WINDOW_ONLY was "1" at start.
  bool window_only = false;
  // This computer's platform value.
  std::string client_platform;
  // A fresh random token (64 hex digits).
  std::function<std::string()> random_token;
};

class DesktopGateway : public remote::DesktopSwitch {
 public:
  explicit DesktopGateway(GatewayEnv env);
  ~DesktopGateway() override;

  bool Handle(std::string_view action, web::ResponseWriter& w, web::Request& r,
              const std::function<void()>& settle) override;
  remote::ClientContext Context() override;
  Acquired Acquire(std::string_view connection_id) override;
  bool HostInUse(std::string_view host_id) override;
  std::shared_ptr<void> HoldChanges() override;
  void Close() override;

  // The actions behind the routes; each gives the error it answers with.
  base::Result<remote::DesktopCandidate> Prepare(SwitchRequest& req);
  base::Error CancelCandidate(const SwitchRequest& req);
  base::Error Commit(const base::Context& ctx, const SwitchRequest& req);
  base::Error Disconnect(const base::Context& ctx, const SwitchRequest& req);
  base::Error StopLocalCard(const base::Context& ctx, const SwitchRequest& req);
  DesktopLocalStatus LocalStatus(const base::Context& ctx);
  // POST /api/client/trusted-login: hands the window's trusted-login request
  // to the local controller of the active local target.
  void TrustedLogin(web::ResponseWriter& w, web::Request& r);

 private:
  struct Target;
  using TargetPtr = std::shared_ptr<Target>;

  base::Error CheckGeneration(std::string_view id) const;
  base::Result<TargetPtr> MatchCandidate(const SwitchRequest& req) const;
  void Discard(const TargetPtr& t);
  std::function<void()> FreezeView();
  base::Error LeaveLocal(const base::Context& ctx, const TargetPtr& active,
                         std::string_view local_action, std::string_view controller_id);
  base::Error SuspendLocalView(const base::Context& ctx, const TargetPtr& t);
  base::Error StopLocal(const base::Context& ctx, std::string_view controller_id);
  void ClearSelection();
  TargetPtr Active() const;

  GatewayEnv env_;
  std::mutex change_;  // serialises the switch actions and close
  mutable std::shared_mutex mu_;
  std::string generation_;  // guarded by mu_
  TargetPtr active_;        // guarded by mu_
  TargetPtr pending_;       // guarded by mu_
  bool closed_ = false;     // guarded by mu_
  bool departing_ = false;  // guarded by mu_
};

}  // namespace tolv::hosts::desktopentry
