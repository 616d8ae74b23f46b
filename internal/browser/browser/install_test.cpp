// The guest browser as the service installs it: the area and the control
// it provides, the close step of its client and its routes.
#include "internal/browser/browser/install.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/serviceapi/test_util.h"

namespace tolv::browser::browser {
namespace {

// The neighbours' own control, which the install leaves in place.
class OwnControl final : public Control {
 public:
  base::Error Recover() override { return {}; }
  void Close() override {}
};

TEST(BrowserInstall, ProvidesTheAreaAndItsControlAndListsItsRoutes) {
  platform::testing::TempDir dir("tolv-browser-install");
  serviceapi::testing::LocalService s;
  s.facts.profile = dir.path();
  ASSERT_FALSE(s.Run(Install));
  std::shared_ptr<Area> area = s.neighbours.Find<Area>();
  ASSERT_TRUE(area);
  EXPECT_EQ(s.neighbours.Find<Control>().get(), static_cast<Control*>(area.get()));
  EXPECT_TRUE(s.close_steps.contains("browser"));
  EXPECT_EQ(s.patterns, (std::vector<std::string>{
                            "GET /api/browser/tabs",
                            "POST /api/browser/{action}",
                            "POST /api/input",
                            "GET /api/browser/events",
                            "POST /api/browser/clipboard",
                            "GET /api/browser/preferences",
                            "POST /api/browser/preferences",
                            "POST /api/browser/extensions/upload",
                            "POST /api/browser/files/uploads/{id}",
                            "GET /api/browser/files/downloads/{id}",
                            "GET /api/browser/files/downloads/{id}/{action}",
                            "GET /api/browser/files/saved",
                            "GET /api/client/browser-extensions",
                            "POST /api/client/browser-extensions",
                        }));
  // The close step closes the client; the area stays provided.
  EXPECT_FALSE(s.CloseAll());
  EXPECT_EQ(s.neighbours.Find<Area>(), area);
}

// An area and a control provided before the install (a test's, the
// neighbours') are the ones the service keeps.
TEST(BrowserInstall, KeepsTheAreaAndTheControlProvidedBefore) {
  platform::testing::TempDir dir("tolv-browser-install");
  serviceapi::testing::LocalService s;
  s.facts.profile = dir.path();
  auto area = std::make_shared<Area>(CoreFor(s.View()));
  auto control = std::make_shared<OwnControl>();
  ASSERT_FALSE(s.neighbours.Provide<Area>(area));
  ASSERT_FALSE(s.neighbours.Provide<Control>(control));
  ASSERT_FALSE(s.Run(Install));
  EXPECT_EQ(s.neighbours.Find<Area>(), area);
  EXPECT_EQ(s.neighbours.Find<Control>().get(), static_cast<Control*>(control.get()));
  EXPECT_TRUE(s.close_steps.contains("browser"));
  EXPECT_FALSE(s.CloseAll());
}

}  // namespace
}  // namespace tolv::browser::browser
