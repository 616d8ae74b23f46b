/*
 * Checks the session text through an installed source and then through the real lookup, whose
 * expected value comes from LoginSessionID, so the test holds with or without a login session.
 */
#include "internal/foundation/platform/desktop_session.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/process.h"

namespace tolv::platform {
namespace {

TEST(DesktopSessionID, SourceAndDefault) {
  SetDesktopSessionIDSource([] { return "x"; });
  EXPECT_EQ(CurrentDesktopSessionID(), "x");
  SetDesktopSessionIDSource(nullptr);
  std::string id = CurrentDesktopSessionID();
  auto login = platform::LoginSessionID(static_cast<int>(::getpid()));
  if (!login || *login == 0) {
    EXPECT_EQ(id, "");
  } else {
    EXPECT_EQ(id, "linux-session:" + std::to_string(*login));
  }
  platform::SetHostPlatformForTesting("windows");
  if (login && *login != 0) {
    EXPECT_EQ(CurrentDesktopSessionID().rfind("windows-session:", 0), 0u);
  }
  // Clears the process-wide override so later tests see the real platform.
  platform::SetHostPlatformForTesting("");
}

}  // namespace
}  // namespace tolv::platform
