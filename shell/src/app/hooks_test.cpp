#include "shell/src/app/hooks.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tolv::shell {

// Stands for the sign-in area's session type in these tests.
class CaptchaSession {
 public:
  bool cancelled = false;
};

namespace {

class RecordingHost : public WebViewHost {
 public:
  std::optional<std::string> CurrentUrl(const ViewRef&) override { return std::nullopt; }
  bool Emit(std::string_view event, std::string_view payload) override {
    events.push_back(std::string(event) + " " + std::string(payload));
    return false;  // a failed emit is dropped by the callback
  }
  void CloseMainWindow() override {}
  void* MainWindowHandle() override { return nullptr; }
  std::vector<std::string> events;
};

AppState NewState() {
  return AppState{std::make_shared<CoreState>(), std::make_shared<VerificationState>()};
}

TEST(Hooks, ClosingTheMainWindowCancelsAPendingVerificationThenHides) {
  AppState state = NewState();
  auto session = std::make_shared<CaptchaSession>();
  state.verification->current = session;
  state.verification->mark_cancelled = [](CaptchaSession& s) { s.cancelled = true; };
  int hidden = 0;
  auto hide = [&] { ++hidden; };

  OnMainWindowClose(&state, "captcha-1", true, hide);  // another window
  OnMainWindowClose(&state, "main", false, hide);      // another event
  EXPECT_EQ(hidden, 0);
  EXPECT_EQ(state.verification->current, session);

  OnMainWindowClose(&state, "main", true, hide);
  EXPECT_EQ(hidden, 1);
  EXPECT_EQ(state.verification->current, nullptr);
  EXPECT_TRUE(session->cancelled);

  // Without a state, or with a broken slot, the window still hides.
  OnMainWindowClose(nullptr, "main", true, hide);
  try {
    auto g = state.verification->mu.Lock();
    throw std::runtime_error("break the slot");
  } catch (const std::runtime_error&) {
  }
  OnMainWindowClose(&state, "main", true, hide);
  EXPECT_EQ(hidden, 3);
}

TEST(Hooks, EachChangeEmitsOneStateEventWithANullPayload) {
  AppState state = NewState();
  RecordingHost host;
  RegisterChangeEmitter(&state, host);
  RegisterChangeEmitter(&state, host);  // replaces, does not add a second
  state.core->change.Notify();
  state.core->change.Notify();
  EXPECT_EQ(host.events,
            (std::vector<std::string>{"cloud-workspace-state null", "cloud-workspace-state null"}));
  RegisterChangeEmitter(nullptr, host);  // no state: nothing happens
}

TEST(Hooks, OnlyTheFinalExitStopsTheClient) {
  AppState state = NewState();
  int stops = 0;
  state.core->stop_client = [&] { ++stops; };
  OnRuntimeExit(&state, false);
  EXPECT_EQ(stops, 0);
  OnRuntimeExit(&state, true);
  EXPECT_EQ(stops, 1);
  OnRuntimeExit(nullptr, true);
  AppState without_client = NewState();
  OnRuntimeExit(&without_client, true);  // no client area: returns at once
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace tolv::shell
