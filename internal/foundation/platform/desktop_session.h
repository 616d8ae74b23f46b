// The desktop login session of this process, as launchers and the service
// compare it to tell a controller of another login apart.
#pragma once

#include <functional>
#include <string>

namespace tolv::platform {

// The login session of this process as launchers compare it:
// "linux-session:<n>" ("windows-session:<n>" when the host platform is
// windows); empty when the session is unknown or 0. Goes through the function
// set with SetDesktopSessionIDSource when there is one.
std::string CurrentDesktopSessionID();
// Replaces the source of CurrentDesktopSessionID; an empty function restores
// the real one.
void SetDesktopSessionIDSource(std::function<std::string()> source);

}  // namespace tolv::platform
