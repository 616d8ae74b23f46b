// The shell window in this process on a real X display (Xvfb), with a page
// of the test's own: the first status handed over with the page's
// document reaches that document only, once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "shell/src/gtk/gtk_shell.h"
#include "tests/fixtures/xvfb.h"
#include "tests/fixtures/xvfb_suite.h"

namespace tolv::shell::gtk {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kIndex =
    "<!doctype html><html><head><title>t</title></head><body>"
    "<div id=\"root\"></div><iframe src=\"/frame.html\"></iframe></body></html>";
constexpr std::string_view kFrame = "<!doctype html><p>frame</p>";

std::optional<PageFile> TestPage(std::string_view path) {
  if (path == "/index.html") return PageFile{"/index.html", "text/html", kIndex};
  if (path == "/frame.html") return PageFile{"/frame.html", "text/html", kFrame};
  return std::nullopt;
}

class ShellWindowTest : public tolv::testing::XvfbSuite {
 protected:
  static void SetUpTestSuite() {
    XvfbSuite::SetUpTestSuite();
    if (HasFatalFailure()) return;
    ::setenv("DISPLAY", Display().display().c_str(), 1);
    for (const std::string& e : tolv::testing::WebKitTestEnv()) {
      size_t eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
  }

  // Evaluates body in the main view until it gives want (10 s at most).
  static bool EvalUntil(GtkShell& shell, const std::string& body, const Json& want) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = shell.Eval("main", body);
      if (r && *r == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(ShellWindowTest, TheFirstStatusReachesTheFirstShellDocumentOnlyOnce) {
  const Json status = {{"loggedIn", true},
                       {"sidecar", {{"status", "ready"}, {"url", "http://127.0.0.1:9/"}}},
                       {"note", "引号\" and </script>"}};
  std::atomic<int> takes = 0;
  std::promise<GtkShell*> made;
  auto shell_ready = made.get_future();
  // The window runs on a thread of its own, which becomes its UI thread.
  std::thread ui([&] {
    ShellOptions options;
    options.pages = TestPage;
    options.policy = "default-src 'self'";
    auto shell = GtkShell::Create(AppState{}, std::move(options));
    if (!shell) {
      ADD_FAILURE() << shell.error().message();
      made.set_value(nullptr);
      return;
    }
    (*shell)->SetFirstStatus([&]() -> std::optional<FirstStatus> {
      ++takes;
      return FirstStatus{.json = status.dump(), .frame_address = "http://127.0.0.1:9/?a=1&b=2"};
    });
    made.set_value(shell->get());
    (*shell)->Run();
  });
  GtkShell* shell = shell_ready.get();
  if (!shell) {
    ui.join();
    return;
  }

  // The page's document has it from its start, and the workbench frame
  // in its root as it was parsed; its own frame, of the same origin, has
  // not.
  EXPECT_TRUE(EvalUntil(*shell,
                        "const f = document.querySelector('iframe[src=\"/frame.html\"]');"
                        "return document.readyState === 'complete' && !!f &&"
                        " f.contentDocument?.readyState === 'complete';",
                        true));
  // (Compared without regard to the order of the members.)
  auto seen = shell->Eval("main", "return window.quillboxFirstStatus ?? null;");
  EXPECT_TRUE(seen.has_value());
  if (seen) {
    EXPECT_EQ(nlohmann::json::parse(seen->dump()), nlohmann::json::parse(status.dump()));
  }
  EXPECT_EQ(shell
                ->Eval("main",
                       "return 'quillboxFirstStatus' in "
                       "document.querySelector('iframe[src=\"/frame.html\"]').contentWindow;")
                .value_or(nullptr),
            false);
  EXPECT_EQ(shell->Eval("main",
                        "const f = document.querySelector('#root > iframe.tolv-frame');"
                        "return f ? [f.getAttribute('src'), f.title] : null;"),
            Json::array({"http://127.0.0.1:9/?a=1&b=2", "Tolv"}));

  // Another load of the page neither asks for nor gets a first status.
  ASSERT_FALSE(shell->LoadMain("quillbox://localhost/index.html?again"));
  EXPECT_TRUE(EvalUntil(
      *shell, "return location.search === '?again' && document.readyState === 'complete';", true));
  EXPECT_EQ(shell->Eval("main", "return 'quillboxFirstStatus' in window;").value_or(nullptr),
            false);
  EXPECT_EQ(shell->Eval("main", "return document.querySelectorAll('iframe.tolv-frame').length;")
                .value_or(nullptr),
            0);
  EXPECT_EQ(takes, 1);

  shell->CloseMainWindow();
  ui.join();
}

}  // namespace
}  // namespace tolv::shell::gtk
