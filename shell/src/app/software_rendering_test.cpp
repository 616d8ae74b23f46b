/*
 * Checks the software-GL decision against a made-up environment and device files in a temporary
 * folder, so the real GPU and variables of the machine have no say. A table covers the variables
 * with and without a render node, and the lines after it cover a missing device folder and the
 * second device path.
 */
#include "shell/src/app/software_rendering.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/foundation/platform/test_util.h"

namespace tolv::shell {
namespace {

class SoftwareGraphicsTest : public platform::testing::TempDirTest {
 protected:
  // A /dev/dri of the test's own, with a GPU render node or without one.
  std::string Dri(bool render_node) {
    const std::string dri = Path(render_node ? "gpu" : "nogpu");
    ::mkdir(dri.c_str(), 0700);
    // Both folders get card0, so the two cases differ in the render node alone and card0 by itself
    // is shown not to be enough.
    platform::testing::WriteFile(dri + "/card0", "", 0600);
    if (render_node) platform::testing::WriteFile(dri + "/renderD128", "", 0600);
    return dri;
  }
};

TEST_F(SoftwareGraphicsTest, TheEnvironmentOrAMissingRenderNodeMeanSoftware) {
  struct Case {
    std::map<std::string, std::string> env;
    bool render_node;
    bool want;
  } cases[] = {
      {{}, true, false},
      {{}, false, true},
      {{{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true, true},
      {{{"LIBGL_ALWAYS_SOFTWARE", "True"}}, true, true},
      {{{"LIBGL_ALWAYS_SOFTWARE", "yes"}}, true, true},
      {{{"LIBGL_ALWAYS_SOFTWARE", "0"}}, true, false},
      {{{"LIBGL_ALWAYS_SOFTWARE", "false"}}, true, false},
      {{{"LIBGL_ALWAYS_SOFTWARE", ""}}, true, false},
      {{{"GALLIUM_DRIVER", "llvmpipe"}}, true, true},
      {{{"GALLIUM_DRIVER", "softpipe"}}, true, true},
      {{{"GALLIUM_DRIVER", "radeonsi"}}, true, false},
      {{{"LIBGL_ALWAYS_SOFTWARE", "0"}}, false, true},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The trace names the variables and the folder kind, since the rows carry no names of their
    // own.
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    SCOPED_TRACE(shown + (c.render_node ? "(render node)" : "(no render node)"));
    EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    // The last argument names a file that is not created; the default would let a real
    // /dev/nvidia0 turn the expected true into false.
    EXPECT_EQ(SoftwareGraphics(env, Dri(c.render_node), Path("no-nvidia")), c.want);
  }
  auto unset = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  // No such folder at all: no GPU either, unless the proprietary driver's
  // device is there.
  EXPECT_TRUE(SoftwareGraphics(unset, Path("none"), Path("no-nvidia")));
  platform::testing::WriteFile(Path("nvidia0"), "", 0600);
  // A plain file can play the device because the code asks only whether the path exists.
  EXPECT_FALSE(SoftwareGraphics(unset, Path("none"), Path("nvidia0")));
}

}  // namespace
}  // namespace tolv::shell
