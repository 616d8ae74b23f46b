// The shell's one application state, made once at start-up and shared by
// every native command and hook for the life of the process.
//
// Two shared parts: the core part (paths, the shared HTTP client and one slot
// per feature area) and the verification part. Each mutable piece has its own
// lock; no operation holds two of them at once, and none holds one across a
// network request or a process wait.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/foundation/base/error.h"
#include "shell/src/app/poison_lock.h"

namespace tolv::web {
class Client;
}

namespace tolv::shell {

// Defined by the feature areas that own them; AppState only holds them.
struct SidecarState;       // the tolv-client child (shell/src/sidecar)
class FileSelectionCache;  // local file selections (shell/src/native_bridge)
class CredentialStore;     // the credential file and its lock (cloud sign-in)
struct WorkspaceRecord;    // the last workspace record fetched (cloud sign-in)
class CaptchaSession;      // a human-verification session (cloud sign-in)

// The slot of the one change callback: called whenever the client starts or
// stops so the page re-reads the cloud-workspace status. Start-up fills it
// with a callback that emits "cloud-workspace-state" to every web view.
class ChangeNotifier {
 public:
  // Replaces (and releases) the callback; fails only when the lock is broken.
  base::Error Set(std::function<void()> callback);
  // Runs the callback, if any, outside the lock; a broken lock does nothing.
  void Notify();

 private:
  PoisonableMutex mu_{"QuillBox状态通知锁异常。"};
  std::shared_ptr<std::function<void()>> callback_;
};

struct CoreState {
  std::string profile_dir;      // the user's home folder
  std::string data_root;        // <profile_dir>/.quillbox
  std::string credential_path;  // <data_root>/secrets.dpapi
  std::string ssh_dir;          // <data_root>/ssh
  std::string logs_dir;         // <data_root>/logs
  // Where the shell's resources and its own executable live; tolv-client is
  // looked for there.
  std::string resource_dir;

  // Filled by the cloud sign-in area; empty until then.
  std::shared_ptr<CredentialStore> credential_store;

  // The one HTTP client of the process, with the same-origin redirect rule.
  std::shared_ptr<web::Client> http;

  // The client process manager's state (shell/src/sidecar). Made by the
  // sidecar area's own factory; empty in a build without it.
  std::shared_ptr<SidecarState> sidecar;
  // Stops the client and waits for it (the exit hook calls it); set by the
  // sidecar area next to `sidecar`, empty without it.
  std::function<void()> stop_client;
  // The change callback slot of the client process manager.
  ChangeNotifier change;

  // Local file selections (shell/src/native_bridge); empty without it.
  std::shared_ptr<FileSelectionCache> file_selections;

  // The last workspace record fetched from the control plane.
  struct WorkspaceCache {
    PoisonableMutex mu{"云工作区缓存状态异常。"};
    std::shared_ptr<WorkspaceRecord> record;
  } workspace_cache;
};

struct VerificationState {
  // The current human-verification session, if any.
  PoisonableMutex mu{"验证码状态异常。"};
  std::shared_ptr<CaptchaSession> current;
  // Marks a session taken out of the slot as cancelled; set by the area
  // that makes sessions. Called outside the slot's lock.
  std::function<void(CaptchaSession&)> mark_cancelled;
  // The thread that ran start-up: the user-interface thread.
  std::thread::id ui_thread;
};

struct AppState {
  std::shared_ptr<CoreState> core;
  std::shared_ptr<VerificationState> verification;
};

}  // namespace tolv::shell
