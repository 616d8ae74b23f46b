// The control files of a configuration directory: at most one workbench
// service runs per directory, and launchers find, start and replace it
// through these files.
//
//   control.lock        held (byte 0, exclusive) by the running service
//   control-start.lock  held by a launcher while it finds or starts one
//   control-port.json   the port used last, tried first next time
//   control.json        the running service's port, origin, token and pid
//
// Locks are open-file-description locks on the first byte of an empty
// private file: they belong to the open file, so a second open inside the
// same process is refused like any other process, and the lock goes away
// when the file is closed or the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/hosts/controller/protocol.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/web/server.h"

namespace tolv::hosts::controller {

inline constexpr char kControlLockName[] = "control.lock";
inline constexpr char kControlStartLockName[] = "control-start.lock";
inline constexpr char kControlFileName[] = "control.json";
inline constexpr char kControlPortFileName[] = "control-port.json";

// The ports tried in order when the remembered one cannot be used.
inline constexpr int kControllerPortFirst = 17777;
inline constexpr int kControllerPortLast = 17807;

// The control record of a running service (control.json).
struct ControlFile {
  int port = 0;
  std::string origin;
  std::string token;
  int64_t pid = 0;
  ControllerIdentity controller;
};

constexpr auto JsonFields(const ControlFile*) {
  return json::Fields(json::Field("port", &ControlFile::port),
                      json::Field("origin", &ControlFile::origin, json::OmitEmpty),
                      json::Field("token", &ControlFile::token),
                      json::Field("pid", &ControlFile::pid),
                      json::Field("controller", &ControlFile::controller));
}

// The remembered port (control-port.json).
struct ControllerPortRecord {
  int port = 0;
};

constexpr auto JsonFields(const ControllerPortRecord*) {
  return json::Fields(json::Field("port", &ControllerPortRecord::port));
}

// "控制锁必须是普通文件": something other than a regular file is at the path.
const base::Error& ErrControlLockNotRegular();
// "控制锁路径已变化，请重试": the path changed while it was being opened.
const base::Error& ErrControlLockChanged();
// "此配置已有工作台服务正在运行": another service holds control.lock.
const base::Error& ErrControllerRunning();

// Opens a lock file with flags (O_RDWR, optionally O_CREAT) and mode 0600,
// refusing anything at the path that is not a regular file and a path that
// was replaced during the open. A missing file without O_CREAT gives an
// error satisfying base::Is(err, base::ErrNotExist()).
base::Result<platform::UniqueFd> OpenControlLockFile(const std::string& path, int flags);
// OpenControlLockFile of control.lock in the configuration directory.
base::Result<platform::UniqueFd> OpenControllerLock(const std::string& profile, int flags);

// Takes the exclusive lock on byte 0, failing at once when it is held
// (base::Is(err, platform::ErrLockBusy())).
base::Error LockController(int fd);
base::Error UnlockController(int fd);

// Takes the lock, retrying every `step` until `wait` has passed; then a held
// lock gives the busy error. Any other failure is returned at once.
base::Error LockControllerForStart(int fd, std::chrono::nanoseconds wait = std::chrono::seconds(2),
                                   std::chrono::nanoseconds step = std::chrono::milliseconds(10));

// Opens (creating it) and locks control-start.lock, trying every 50 ms while
// ctx allows; the caller unlocks and closes it. When ctx ends first its
// error is returned.
base::Result<platform::UniqueFd> AcquireControllerLaunch(const base::Context& ctx,
                                                         const std::string& profile);

// True when no service holds control.lock. A missing lock file is free and
// is not created.
base::Result<bool> ControllerLockStatus(const std::string& profile);

// Listens with the server options on 127.0.0.1 at port (0: the system
// chooses).
base::Result<std::unique_ptr<web::Server>> ListenLoopback(int port, web::ServerOptions opts);

// Opens the service's listening server: the remembered port first, then
// 17777 to 17807, then a port the system chooses; the port used is
// remembered unless it was the remembered one already.
base::Result<std::unique_ptr<web::Server>> ListenController(const std::string& profile,
                                                            const web::ServerOptions& opts);
// The same with another list of ports in place of 17777 to 17807 (tests).
base::Result<std::unique_ptr<web::Server>> ListenControllerFrom(const std::string& profile,
                                                                const web::ServerOptions& opts,
                                                                const std::vector<int>& ports);

// Whether a failure to read control.json only means that it is being
// replaced. Never on Linux: the record is replaced by renaming a complete
// file over it, so a reader sees either the old or the new file, and no
// other process can hold it open in a way that refuses readers.
bool ControlRecordBusy(const base::Error& err);

// Whether the process is alive (false for pids of 0 or less).
bool ProcessExists(int64_t pid);

}  // namespace tolv::hosts::controller
