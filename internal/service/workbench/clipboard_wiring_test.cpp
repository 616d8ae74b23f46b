// The clipboard area as the service fills it: the channel route's refusal
// before ready, and the guest's own clipboard agent behind the loader.
#include "internal/service/workbench/clipboard_wiring.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "internal/foundation/proc/proc.h"
#include "internal/service/workbench/routes_test_util.h"

namespace tolv::service::workbench {
namespace {

class ClipboardWiringTest : public testing::RouteTest {};

TEST_F(ClipboardWiringTest, TheChannelRouteRefusesBeforeReady) {
  auto s = NewServer(false, false);
  ASSERT_FALSE(s->BuildRoutes());
  web::ResponseRecorder w = Send(*s, "GET", "/api/clipboard");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "剪贴板连接暂不可用\n");
}

TEST_F(ClipboardWiringTest, TheFileRoutesWaitForTheEnvironmentButReleaseAnyway) {
  auto s = NewServer(false, false);
  ASSERT_FALSE(s->BuildRoutes());
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const auto& [method, target] : {std::pair<std::string, std::string>{"POST", "/api/clipboard/files"},
                                       {"GET", "/api/clipboard/files/" + id}}) {
    web::ResponseRecorder w = Send(*s, method, target);
    EXPECT_EQ(w.status(), 409) << method;
    EXPECT_EQ(w.body(), "请先启动环境\n") << method;
  }
  web::ResponseRecorder released = Send(*s, "DELETE", "/api/clipboard/files/" + id);
  EXPECT_EQ(released.status(), 200);
  EXPECT_EQ(released.body(), "{\"ok\":true}\n");
}

TEST_F(ClipboardWiringTest, TheLoaderRunsTheGuestsClipboardAgent) {
  auto s = NewServer(false, false);
  files::clipboard::Core core = ClipboardCoreFor(*s);
  const std::string_view program = core.bridge_program();
  ASSERT_TRUE(program.starts_with("#!/usr/bin/python3")) << program.substr(0, 40);
  auto adapted = core.linux_template(program);
  ASSERT_TRUE(adapted) << adapted.error().message();
  auto line = files::clipboard::CompressedClipboardCommand(*adapted);
  ASSERT_TRUE(line);
  // Without sudo here: the agent itself answers arguments it does not take.
  const std::string prefix = "exec sudo -n ";
  ASSERT_TRUE(line->starts_with(prefix));
  proc::Command cmd{"/bin/bash", {"-c", "exec " + line->substr(prefix.size()) + " --bogus"}};
  cmd.err = proc::Sink::Pipe();
  auto out = proc::Run(base::Context::Background(), std::move(cmd));
  ASSERT_FALSE(out);
  const auto* exit = base::As<proc::ExitError>(out.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->status().code, 1);
  EXPECT_NE(exit->stderr_tail().find("Invalid clipboard arguments"), std::string::npos)
      << exit->stderr_tail();
}

}  // namespace
}  // namespace tolv::service::workbench
