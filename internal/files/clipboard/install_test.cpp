// The clipboard as the service fills it: the guest's own clipboard agent
// behind the loader.
#include "internal/files/clipboard/install.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/serviceapi/test_util.h"

namespace tolv::files::clipboard {
namespace {

class ClipboardInstallTest : public platform::testing::TempDirTest {};

TEST_F(ClipboardInstallTest, TheLoaderRunsTheGuestsClipboardAgent) {
  serviceapi::testing::LocalService s;
  // The profile is the test's own temporary directory; the template must still load from it.
  s.facts.profile = dir_;
  serviceapi::Service view = s.View();
  Slot slot;
  files::clipboard::Core core = CoreFor(view, &slot);
  const std::string_view program = core.bridge_program();
  // An agent missing from the payload would come back as empty text, so this check fails first and
  // shows what was found.
  ASSERT_TRUE(program.starts_with("#!/usr/bin/python3")) << program.substr(0, 40);
  auto adapted = core.linux_template(program);
  ASSERT_TRUE(adapted) << adapted.error().message();
  auto line = files::clipboard::CompressedClipboardCommand(*adapted);
  ASSERT_TRUE(line);
  // Without sudo here: the agent itself answers arguments it does not take.
  const std::string prefix = "exec sudo -n ";
  ASSERT_TRUE(line->starts_with(prefix));
  // The unknown flag makes the agent stop at its argument check, which proves that it was unpacked
  // and ran without needing a desktop session.
  proc::Command cmd{"/bin/bash", {"-c", "exec " + line->substr(prefix.size()) + " --bogus"}};
  // The error output is captured so that the message can be looked for in the exit error below.
  cmd.err = proc::Sink::Pipe();
  auto out = proc::Run(base::Context::Background(), std::move(cmd));
  // A non-zero exit comes back from Run as an error, so failure is the expected result.
  ASSERT_FALSE(out);
  const auto* exit = base::As<proc::ExitError>(out.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->status().code, 1);
  EXPECT_NE(exit->stderr_tail().find("Invalid clipboard arguments"), std::string::npos)
      << exit->stderr_tail();
}

}  // namespace
}  // namespace tolv::files::clipboard
