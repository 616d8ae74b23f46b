// File input as the service installs it: a guest whose profile names
// another work user gets that user in every command and answer path, not
// the base image's "tolv".
#include "internal/files/fileinput/install.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/serviceapi/test_util.h"
#include "internal/guest/guestprofile/test_util.h"

namespace tolv::files::fileinput {
namespace {

using guest::guestprofile::testing::kSampleProfile;

// The rows share one temp folder, so the row without a profile must come first: once the second
// row has written guest-profile.json, the file stays there until the test ends.
TEST(FileInputInstall, CommandsAndAnswerPathsUseTheProfilesWorkUser) {
  platform::testing::TempDir dir("tolv-fileinput-wiring");
  struct Case {
    bool profile;
    std::string user;
  } cases[] = {{false, "tolv"}, {true, "sam42"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    if (c.profile) {
      platform::testing::WriteFile(dir.path() + "/guest-profile.json", kSampleProfile, 0600);
    }
    serviceapi::testing::LocalService s;
    // The folder is set before CoreFor takes its view of the service, so the template works from
    // this folder's profile or from its absence.
    s.facts.profile = dir.path();
    Core core = CoreFor(s.View());
    ASSERT_TRUE(core.linux_template);
    auto command = core.linux_template("sudo -H -u tolv /usr/local/libexec/image-input save");
    ASSERT_TRUE(command) << command.error().message();
    EXPECT_EQ(*command, "sudo -H -u " + c.user + " /usr/local/libexec/image-input save");
    // Here other flags stand before -u and a whole command follows the user; all of that must come
    // out unchanged.
    auto managed = core.linux_template("sudo -n -H -u tolv -- setpriv --no-new-privs x");
    ASSERT_TRUE(managed);
    EXPECT_EQ(*managed, "sudo -n -H -u " + c.user + " -- setpriv --no-new-privs x");
    // The home folder follows the user too: for sam42 the path begins /home/sam42/ and its tail is
    // kept.
    auto path = core.linux_template("/home/tolv/.local/share/workbench/attachments/files/");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, "/home/" + c.user + "/.local/share/workbench/attachments/files/");
  }
}

}  // namespace
}  // namespace tolv::files::fileinput
