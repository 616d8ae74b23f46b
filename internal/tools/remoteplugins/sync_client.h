// Plugin sync, client end: one runner per remote session carries the
// plugins installed on this computer (the client configuration directory's
// "plugins" folder) to the remote workbench. A pass compares each local
// plugin's content digest with the remote list and uploads what is missing
// or different; it runs once when the runner is made, again on every
// trigger, and by itself only while the remote is locked or busy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/sync.h"
#include "internal/tools/hosttools/sync_remote.h"
#include "internal/foundation/json/codec.h"

namespace tolv::hosts::remote {
class Session;
}

namespace tolv::tools::remoteplugins {

// clientPluginSyncItem.
struct ClientPluginSyncItem {
  std::string name;
  std::string version;
  std::string reason;
  friend bool operator==(const ClientPluginSyncItem&, const ClientPluginSyncItem&) = default;
};
constexpr auto JsonFields(const ClientPluginSyncItem*) {
  using I = ClientPluginSyncItem;
  return json::Fields(json::Field("name", &I::name), json::Field("version", &I::version, json::OmitEmpty),
                      json::Field("reason", &I::reason, json::OmitEmpty));
}

// clientPluginSyncStatus: the runner's status, as /api/client/plugins/sync
// answers it.
struct ClientPluginSyncStatus {
  std::string state = "idle";
  std::vector<ClientPluginSyncItem> synced;
  std::vector<ClientPluginSyncItem> skipped;
  std::vector<ClientPluginSyncItem> failed;
  std::string last_sync_at;
  std::string error;
};
constexpr auto JsonFields(const ClientPluginSyncStatus*) {
  using S = ClientPluginSyncStatus;
  return json::Fields(json::Field("state", &S::state), json::Field("synced", &S::synced),
                      json::Field("skipped", &S::skipped), json::Field("failed", &S::failed),
                      json::Field("last_sync_at", &S::last_sync_at, json::OmitEmpty),
                      json::Field("error", &S::error, json::OmitEmpty));
}

// A request's outcome: the HTTP status (0 when no reply came) and the error.
struct SyncCall {
  int status = 0;
  base::Error err;
};

// fetchRemoteSyncManifest: GET /api/host-tools/sync within 15 s, the list
// read with at most 2 MiB.
base::Result<tools::hosttools::RemotePluginSyncManifest> FetchRemoteSyncManifest(const base::Context& ctx,
                                                                          hosts::remote::Session& session,
                                                                          int& status);
// uploadPluginArchive: POST /api/host-tools/sync?name= within 45 s.
SyncCall UploadPluginArchive(const base::Context& ctx, hosts::remote::Session& session, std::string_view name,
                             std::string archive);

// The runner's pauses before a pass of its own: while the remote is locked
// and while it is busy.
struct SyncPauses {
  std::chrono::nanoseconds locked = std::chrono::milliseconds(2500);
  std::chrono::nanoseconds busy = std::chrono::milliseconds(1500);
};

class ClientPluginSyncRunner {
 public:
  // newClientPluginSyncRunner: state "idle"; the loop starts when the
  // remote offers "remote_plugins", else the state is "unsupported" and
  // done() is already set.
  ClientPluginSyncRunner(std::shared_ptr<hosts::remote::Session> session, std::string plugins_dir,
                         SyncPauses pauses = {});
  ~ClientPluginSyncRunner();
  ClientPluginSyncRunner(const ClientPluginSyncRunner&) = delete;
  ClientPluginSyncRunner& operator=(const ClientPluginSyncRunner&) = delete;

  // A deep copy of the status.
  ClientPluginSyncStatus Snapshot() const;
  // Asks for a run without waiting; dropped when one is already queued.
  void Trigger();
  // Ends the runner's context; the loop leaves at its next step.
  void Cancel();
  // Set once the loop has ended (at once when no loop runs).
  const base::Signal& Done() const { return done_; }

  // One pass (runOnce): whether the remote was locked and whether it was
  // busy.
  struct PassFlags {
    bool locked = false;
    bool busy = false;
  };
  PassFlags RunOnce();

 private:
  void Loop();

  std::shared_ptr<hosts::remote::Session> session_;
  std::string plugins_dir_;
  SyncPauses pauses_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Signal done_;

  // The trigger's one place and the loop's wake-up.
  std::mutex wake_mu_;
  std::condition_variable wake_;
  bool triggered_ = false;
  std::function<bool()> stop_wake_;

  mutable std::mutex mu_;  // guards status_ only
  ClientPluginSyncStatus status_;

  std::thread loop_;
};

}  // namespace tolv::tools::remoteplugins
