// Opening and closing one plugin desktop application in the guest: the
// shared desktop helpers prepared before every open, then the session
// script that starts or stops the application's unit.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/desktop/desktopapps/desktopapps.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::desktop::desktopapps {

struct SessionCore {
  std::function<base::Result<std::string>()> ssh_target;
  std::function<base::Result<proc::Command>(const std::vector<std::string>& args)> ssh_command;
  std::function<base::Result<std::string>(const base::Context&, const std::string& script)> guest;
  std::function<bool()> is_managed_host;
  // The guest profile's rewriting of a guest script. Absent: unchanged.
  std::function<base::Result<std::string>(std::string_view script)> linux_template;
  // The workbench key, or the locked account's error.
  std::function<base::Result<crypto::SecureBytes>()> desktop_key;
  // The support script. Absent: the provisioning's desktop-app support.
  std::function<std::string()> support_script;
};

std::string_view SessionScript();
// The command of the support unit (before the profile rewrite).
std::string SupportCommand(std::string_view id, bool managed_host);
// exec /bin/bash -c <session script> -- <id> <action>, each quoted.
std::string SessionCommand(std::string_view id, std::string_view action);

base::Error RunDesktopAppSupport(const SessionCore& core, const base::Context& ctx,
                                 const desktopAppTarget& t);
base::Error RunDesktopApp(const SessionCore& core, const base::Context& ctx, std::string_view action,
                          std::string_view input, const desktopAppTarget& t);
// "start": the support, then the session with the key; anything else: the
// session's "stop".
base::Error RunDesktopAppSession(const SessionCore& core, const base::Context& ctx,
                                 std::string_view action, const desktopAppTarget& t);

}  // namespace tolv::desktop::desktopapps
