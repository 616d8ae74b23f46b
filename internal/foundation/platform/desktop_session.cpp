/*
 * Builds the login-session text from the process's session number and the host platform name,
 * unless a replacement function is installed. One mutex guards that replacement for both the
 * getter and the setter.
 */
#include "internal/foundation/platform/desktop_session.h"

#include <unistd.h>

#include <mutex>
#include <string_view>
#include <utility>

#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/process.h"

namespace tolv::platform {

namespace {

std::mutex session_source_mu;
std::function<std::string()>& SessionSource() {
  static std::function<std::string()> source;
  return source;
}

std::string SystemDesktopSessionID() {
  auto id = LoginSessionID(static_cast<int>(::getpid()));
  if (!id || *id == 0) return "";
  std::string_view prefix = HostPlatform() == "windows" ? "windows-session:" : "linux-session:";
  return std::string(prefix) + std::to_string(*id);
}

}  // namespace

std::string CurrentDesktopSessionID() {
  std::function<std::string()> source;
  {
    std::lock_guard lock(session_source_mu);
    // Copied under the lock and called after its release, so a source may itself call
    // SetDesktopSessionIDSource without deadlocking.
    source = SessionSource();
  }
  return source ? source() : SystemDesktopSessionID();
}

void SetDesktopSessionIDSource(std::function<std::string()> source) {
  std::lock_guard lock(session_source_mu);
  SessionSource() = std::move(source);
}

}  // namespace tolv::platform
