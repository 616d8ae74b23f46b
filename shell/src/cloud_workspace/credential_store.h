// The credential store: secrets.dpapi in the shell's data root, sealed with
// the data-protection layer, read and replaced only under the credential
// lock.
//
// Locks (both on the private file secrets.dpapi.lock beside the credential
// file, taken after a process mutex so threads and processes exclude each
// other alike):
// - byte 0, the credential lock: held for one read or one read-modify-write,
//   never across a network request; waits at most 10 s;
// - byte 1, the refresh lock: held across one token-refresh round trip;
//   waits at most 30 s. Order: refresh lock, then credential lock.
// A lock that cannot be opened, taken or waited for answers kCredentialStateText.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/src/cloud_workspace/records.h"

namespace tolv::platform {
class DataProtector;
}

namespace tolv::shell {

struct AppState;

class CredentialStore {
 public:
  struct Options {
    std::string data_root;  // holds secrets.dpapi and secrets.dpapi.lock
    // Seals and opens the file's blob; the per-user protector when null.
    std::shared_ptr<platform::DataProtector> protector;
    std::chrono::milliseconds credential_wait{10'000};
    std::chrono::milliseconds refresh_wait{30'000};
  };
  // The store of the per-user protector (key file in the user's data
  // folder) for this data root.
  explicit CredentialStore(std::string data_root);
  explicit CredentialStore(Options options);
  ~CredentialStore();
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;

  const std::string& path() const;  // <data_root>/secrets.dpapi

  // Reads the bundle under the credential lock. A missing file is the empty
  // bundle.
  TextResult<SecretBundle> Read();

  // One read-modify-write under the credential lock: reads the bundle, runs
  // change on it and, when change answers true, writes it back (counters and
  // integrity code recomputed by the writer). change answering false or a
  // text writes nothing. Answers the bundle as it now stands.
  TextResult<SecretBundle> Update(
      const std::function<TextResult<bool>(SecretBundle& bundle)>& change);

  // Held across one refresh round trip; released when destroyed.
  class RefreshHold {
   public:
    virtual ~RefreshHold() = default;
  };
  TextResult<std::unique_ptr<RefreshHold>> LockRefresh();

  // The locks and paths, defined beside the implementation.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Gives the application state its credential store for its data root (the
// per-user protector when protector is null). Start-up and the headless
// runner call it once.
void InstallCredentialStore(AppState& state,
                            std::shared_ptr<platform::DataProtector> protector = nullptr);

// The stored cloud-workspace session when it is usable; nothing otherwise.
TextResult<std::optional<CloudWorkspaceSession>> LoadCloudSession(CredentialStore& store);

// Stores SSH material into the session of the expected generation (the
// generation rule); answers the updated session.
TextResult<CloudWorkspaceSession> SaveSshCredentials(CredentialStore& store,
                                                     uint64_t expected_generation,
                                                     const SshCredentials& credentials);

}  // namespace tolv::shell
