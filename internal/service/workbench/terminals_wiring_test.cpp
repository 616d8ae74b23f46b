// The terminals in the service: the work a login terminal's end starts is
// waited for by the full close, and a conversation's pause reaches the
// terminal that runs it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "internal/foundation/base/sync.h"
#include "internal/agents/conversations/install.h"
#include "internal/agents/terminals/install.h"
#include "internal/foundation/serviceapi/test_util.h"
#include "internal/service/workbench/routes_test_util.h"

namespace tolv::service::workbench {
namespace {

// The service's terminal core with a guest that is a local shell running
// script, an open account and a ready environment.
agents::terminals::Core LocalCore(Server& s, std::string script) {
  serviceapi::Service view = s.AreaView();
  agents::terminals::Core c = agents::terminals::TerminalsCoreFor(view);
  c.authorized = [](const web::Request&) { return true; };
  c.ready = [] { return true; };
  c.workspaces = [] { return std::vector<std::string>{}; };
  c.wrap_as_work_user = [](const std::string& line) { return line; };
  c.ssh_target = []() -> base::Result<std::string> { return std::string("guest"); };
  c.ssh_command = [script](const std::vector<std::string>&) -> base::Result<proc::Command> {
    proc::Command cmd;
    cmd.name = "/bin/sh";
    cmd.args = {"-c", script};
    return cmd;
  };
  c.select = [](const std::string& id, bool, const std::string&)
      -> base::Result<agents::terminals::Selection> { return agents::terminals::Selection{id, id, "", "", false}; };
  c.note_selection = [](const std::string&, const std::string&) {};
  c.wake = [] {};
  c.shell_started = [] {};
  return c;
}

TEST(TerminalsWiring, TheFullCloseWaitsForTheConfirmationALoginTerminalsEndStarted) {
  Server s;
  auto entered = std::make_shared<base::Signal>();
  auto left = std::make_shared<base::Signal>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  agents::terminals::Core c = LocalCore(s, "exit 0");
  // The confirmation reads the guest until the service ends its lifetime,
  // as a confirmation cut short by the close does.
  const base::Context life = s.LifetimeContext();
  c.confirm_login = [entered, left, finished, life](const std::string&) {
    entered->notify();
    life.wait();
    finished->store(true);
    left->notify();
    return std::string();
  };
  auto manager = std::make_shared<agents::terminals::Manager>();
  agents::terminals::Routes routes(c, manager);
  agents::terminals::TerminalRequest in;
  in.kind = "claude-login";
  in.claude_account_id = "acct-1";
  auto opened = routes.Open(in, {}, [] { return true; });
  ASSERT_TRUE(opened) << opened.error().error.message();
  (*opened)->done().wait();
  // Counted from the terminal's end on, before its thread has run.
  EXPECT_FALSE(s.ActivitiesIdle());
  entered->wait();
  EXPECT_FALSE(s.CloseService());
  EXPECT_TRUE(finished->load()) << "the close returned before the confirmation had ended";
  EXPECT_TRUE(s.ActivitiesIdle());
  left->wait();
  manager->CloseAll(true);
}

TEST(TerminalsWiring, AConversationsPauseReachesOnlyTheTerminalThatRunsIt) {
  Server s;
  auto manager = std::make_shared<agents::terminals::Manager>();
  agents::terminals::Routes routes(LocalCore(s, "exec sleep 1000"), manager);
  agents::terminals::TerminalRequest in;
  in.kind = "claude";
  auto carrying = routes.Open(in, {"rec-1", {}, ""}, [] { return true; });
  ASSERT_TRUE(carrying) << carrying.error().error.message();
  auto other = routes.Open(in, {"rec-2", {}, ""}, [] { return true; });
  ASSERT_TRUE(other) << other.error().error.message();
  serviceapi::testing::LocalService svc;
  (void)svc.neighbours.Provide<agents::terminals::Manager>(manager);
  serviceapi::Service view = svc.View();
  agents::conversations::Core core = agents::conversations::ConversationsCoreFor(view);
  ASSERT_TRUE(core.pause_terminal);
  core.pause_terminal((*carrying)->id(), "rec-1", true);
  core.pause_terminal((*other)->id(), "rec-1", true);  // runs another conversation
  core.pause_terminal("gone", "rec-1", true);
  EXPECT_EQ((*carrying)->Summary()["paused"], true);
  EXPECT_EQ((*other)->Summary()["paused"], false);
  EXPECT_FALSE((*carrying)->input().Enqueue(base::Context::Background(), "dropped"));
  core.pause_terminal((*carrying)->id(), "rec-1", false);
  EXPECT_EQ((*carrying)->Summary()["paused"], false);
  manager->CloseAll(true);
}

}  // namespace
}  // namespace tolv::service::workbench
