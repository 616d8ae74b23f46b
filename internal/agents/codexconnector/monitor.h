// The Desktop Code connector monitor: decides which of Claude Desktop's
// Code sessions in the guest may hand tasks to Codex on this computer,
// keeps the guest's connector installed and informed, and runs one request
// worker per ready session endpoint. The connector calls go through RPC.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::agents::codexconnector {

inline constexpr std::string_view kGrantFile = "codex-desktop-projects.json";
inline constexpr std::string_view kUnavailable = "Desktop Code connector unavailable";
inline constexpr size_t kGrantFileLimit = 65536;
inline constexpr size_t kEndpointLimit = 128;

// One grant of the grant file.
struct Grant {
  std::string workspace;
  std::string account;
  bool computer_use = false;
};
constexpr auto JsonFields(const Grant*) {
  return json::Fields(json::Field("workspace", &Grant::workspace),
                      json::Field("account", &Grant::account),
                      json::Field("computer_use", &Grant::computer_use, json::OmitEmpty));
}
// One ready session endpoint of the connector's sync reply.
struct Endpoint {
  std::string grant;
  std::string session;
};
constexpr auto JsonFields(const Endpoint*) {
  return json::Fields(json::Field("grant", &Endpoint::grant),
                      json::Field("session", &Endpoint::session));
}

// The guest programs, as they run there.
std::string_view ConnectorProgram();
std::string_view BootstrapProgram();
// The connector's SHA-256, as 64 lower-case hexadecimal digits.
std::string ConnectorDigest();
// The guest command of one connector call (before the work-user wrap).
std::string ConnectorCommand(std::string_view command);
// A canonical lower-case UUID.
bool CanonicalUUID(std::string_view text);
// The grant file's grants; none when it is unreadable, larger than the
// limit or not an object of grants.
std::optional<std::map<std::string, Grant>> ReadGrants(const std::string& path);

// The mailbox exchange of one worker: a request filled into the reply.
using Exchange =
    std::function<base::Error(const base::Context&, json::Value request, json::Value& reply)>;

// What the monitor needs of the service.
struct Core {
  std::function<bool()> container_configured;
  // The workbench account's epoch (ends when it locks) and whether it is
  // unlocked now.
  std::function<std::pair<base::Context, bool>()> access;
  // The environment is ready and the service not closing.
  std::function<bool()> ready;
  // Seam: the host's Codex program when a Codex window is enabled.
  // Absent: none, so no worker ever starts.
  std::function<std::optional<std::string>()> codex_window;
  std::function<std::string()> grant_file;
  // The open project folder of a path, as the projects area gives it.
  std::function<base::Result<std::string>(const std::string& folder)> project_workspace;
  std::function<std::string(std::string_view host_path)> guest_path;
  // The guest link.
  std::function<base::Result<std::string>()> ssh_target;
  std::function<base::Result<proc::Command>(const std::vector<std::string>& args)> ssh_command;
  std::function<std::string(const std::string& line)> wrap_as_work_user;
  // The host's Codex loop for one endpoint (program, workspace, liveness,
  // exchange). Absent: the worker ends at once.
  std::function<void(const base::Context&, const std::string& program, const std::string& workspace,
                     std::function<bool()> alive, Exchange exchange)>
      run_codex_requests;
};

class Monitor {
 public:
  explicit Monitor(Core core);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // One connector call ("install", "sync" or "rpc"); the request is sent
  // as JSON (ignored for "install"), and the output decoded into reply
  // when given.
  base::Error RPC(const base::Context& ctx, std::string_view command, const json::Value& request,
                  json::Value* reply);
  // One tick of the monitor (every 5 s on the monitor clock).
  void Tick(const base::Context& ctx);
  // Cancels every worker and waits until all have ended.
  void Close();

  // For tests: the workers under way, and whether the connector is known
  // to be installed.
  size_t Workers();
  bool Installed();

 private:
  // An endpoint with its grant's content.
  using Key = std::tuple<std::string, std::string, std::string, std::string, bool>;
  void CancelAll();
  void Start(const Key& key, const base::Context& epoch, const std::string& program);

  Core core_;
  std::mutex mu_;  // guards workers_, running_, threads_
  std::condition_variable ended_;
  std::map<Key, std::function<void()>> workers_;
  size_t running_ = 0;
  // Each worker's thread with the flag it sets as it ends; ended ones are
  // joined before the next starts, the rest by Close.
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Thread> threads_;
  std::optional<base::Context> epoch_;
  bool installed_ = false;
  base::Context monitor_ctx_ = base::Context::Background();
};

}  // namespace tolv::agents::codexconnector
