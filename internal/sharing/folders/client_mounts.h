// The guest side of client folder shares: the table of client shares that
// the environment has mounted under /run/client-projects, kept by the
// service that owns the environment, and the clean-up of mounts that an
// earlier run left behind. The table does not exist until that clean-up has
// run once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/mounts/mounts.h"

namespace tolv::sharing::folders {

inline constexpr std::string_view kClientMountsDir = mounts::kClientSharesDir;

// "本机项目共享已断开，请在本机重新选择文件夹": the mount of a guest path is
// not (or no longer) there.
inline constexpr std::string_view kClientMountGone = "本机项目共享已断开，请在本机重新选择文件夹";
// "无法清理上次连接遗留的本机项目挂载": the clean-up script failed.
inline constexpr std::string_view kClientMountCleanupFailed = "无法清理上次连接遗留的本机项目挂载";

// Whether a guest path is the client mounts folder or lies in it. Projects
// never save such paths.
bool IsClientMountPath(std::string_view guest_path);

// One mounted client share.
struct ClientMount {
  base::Context ctx;
  base::CancelFunc end;
  std::shared_ptr<base::Signal> done = std::make_shared<base::Signal>();
  bool ready = false;  // guarded by the service's lock
};

// Runs a one-shot script in the guest; an error when it fails.
using GuestScriptFunc =
    std::function<base::Error(const base::Context& ctx, const std::string& script)>;

// The bash script that clears what an earlier run left in the client mounts
// folder: it fails when the folder is a symbolic link, does nothing when it
// is no directory, unmounts SSHFS mounts of 32-hex-digit entries lazily,
// skips entries with any other mount, and removes the entries it did not
// skip when they are empty. Foreign names and links are left alone.
const std::string& ClientMountCleanupScript();

class ClientMounts {
 public:
  // mu is the service's general lock, which guards the table.
  explicit ClientMounts(std::mutex& mu) : mu_(mu) {}

  // The guest path when a ready mount whose context lives is there;
  // otherwise kClientMountGone.
  base::Result<std::string> Workspace(std::string_view guest_path) const;

  // Appends the guest paths of the ready, live mounts that the list lacks,
  // sorted in byte order.
  void Append(std::vector<std::string>& paths) const;

  // Ends every mount and waits for each (after releasing the lock).
  void Close();

  // Runs the clean-up script once, then creates the empty table; does
  // nothing once the table exists. A failing script gives
  // kClientMountCleanupFailed and leaves the table uncreated, so the next
  // call tries again.
  base::Error Recover(const base::Context& ctx, const GuestScriptFunc& run);

  // Whether the clean-up has run and the table exists.
  bool Recovered() const;

  // Table operations for the side that accepts shares: Add fails when the
  // table does not exist yet or the path is taken; Remove takes out that
  // very mount.
  base::Error Add(const std::string& guest_path, std::shared_ptr<ClientMount> mount);
  bool SetReady(std::string_view guest_path);
  void Remove(std::string_view guest_path, const std::shared_ptr<ClientMount>& mount);

  // The guest path of the project that is open from a client share.
  std::string OpenProject() const;
  void SetOpenProject(std::string guest_path);

  // The project open from a client share, read under one lock: its guest
  // path ("" when none is open) and whether its mount is there, ready and
  // alive (what Workspace would accept).
  struct OpenShare {
    std::string guest_path;
    bool usable = false;
  };
  OpenShare OpenProjectShare() const;

 private:
  // Whether the table holds a ready, live mount for the path; mu_ held.
  bool UsableLocked(std::string_view guest_path) const;

  std::mutex& mu_;
  std::optional<std::map<std::string, std::shared_ptr<ClientMount>, std::less<>>> table_;
  std::string open_project_;
};

}  // namespace tolv::sharing::folders
