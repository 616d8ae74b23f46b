// The remote host manager: at most one remote connection at a time. Each
// attempt runs on a task of its own; the manager keeps the state the
// workbench shows while it advances, holds the live session once it
// succeeds, notices when the connection is lost, and lends the session only
// to callers that name the current connection id.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/hosts/remote/entry.h"
#include "internal/hosts/remote/error.h"
#include "internal/hosts/remote/manifest.h"
#include "internal/hosts/remote/profile.h"
#include "internal/hosts/remote/session.h"
#include "internal/hosts/remote/store.h"

namespace tolv::hosts::remote {

// What the workbench sees of the connection. Every field but state is left
// out of the JSON form when empty.
struct ConnectionState {
  std::string state = "disconnected";  // "disconnected", "connecting", "connected", "failed"
  std::string connection_id;
  std::string host_id;
  std::string instance_id;
  std::string phase;
  std::string message;
  std::string error_code;
  std::optional<HostKey> host_key;
  std::optional<PublicManifest> manifest;

  friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
};

constexpr auto JsonFields(const ConnectionState*) {
  return json::Fields(
      json::Field("state", &ConnectionState::state),
      json::Field("connection_id", &ConnectionState::connection_id, json::OmitEmpty),
      json::Field("host_id", &ConnectionState::host_id, json::OmitEmpty),
      json::Field("instance_id", &ConnectionState::instance_id, json::OmitEmpty),
      json::Field("phase", &ConnectionState::phase, json::OmitEmpty),
      json::Field("message", &ConnectionState::message, json::OmitEmpty),
      json::Field("error_code", &ConnectionState::error_code, json::OmitEmpty),
      json::Field("host_key", &ConnectionState::host_key, json::OmitEmpty),
      json::Field("manifest", &ConnectionState::manifest, json::OmitEmpty));
}

// What the user gives an attempt and nothing ever writes down: the
// permission to install the remote service and the key's passphrase.
struct ConnectSecrets {
  bool deploy = false;
  std::vector<unsigned char> passphrase;
};

// Opens one connection: context (the attempt's; cancelling it aborts the
// attempt and, after success, ends the session), deploy flag, passphrase,
// phase callback, normalised profile.
using ConnectFunc = std::function<base::Result<std::shared_ptr<Session>>(
    const base::Context& ctx, bool deploy, std::span<const unsigned char> passphrase,
    const PhaseFunc& phase, const HostProfile& profile)>;

class Manager {
 public:
  Manager(std::shared_ptr<Store> store, ConnectFunc connect);
  // Closes the manager (see Close).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A copy of the state that shares nothing with the manager.
  ConnectionState Snapshot() const;

  // Starts an attempt for the saved host with this id and returns at once
  // with the state after the start. The outcome shows in later snapshots.
  std::pair<ConnectionState, base::Error> Connect(std::string_view host_id,
                                                  const ConnectSecrets& secrets);
  // The same for a profile that need not be saved.
  std::pair<ConnectionState, base::Error> ConnectProfile(HostProfile profile,
                                                         const ConnectSecrets& secrets);

  // The live session of that connection; the caller never closes it.
  base::Result<std::shared_ptr<Session>> Acquire(std::string_view connection_id);

  // Ends that connection or attempt; returns the session's close error.
  base::Error Disconnect(std::string_view connection_id);

  // Ends everything, refuses further attempts and waits for the attempt
  // tasks; returns the session's close error.
  base::Error Close();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<bool> done;  // set under mu_ as the task ends
  };

  std::pair<ConnectionState, base::Error> Start(HostProfile profile, const ConnectSecrets& secrets);
  void Run(base::Context ctx, std::string id, bool deploy, std::vector<unsigned char> passphrase,
           HostProfile profile);
  void ReapLocked(std::vector<std::thread>* out);

  std::shared_ptr<Store> store_;
  ConnectFunc connect_;

  // Guards everything below. Never held while a connection is made, a
  // session is closed or the store is read.
  mutable std::mutex mu_;
  ConnectionState state_;
  std::shared_ptr<Session> session_;
  base::CancelFunc cancel_;
  bool closed_ = false;
  std::vector<Worker> workers_;
};

}  // namespace tolv::hosts::remote
