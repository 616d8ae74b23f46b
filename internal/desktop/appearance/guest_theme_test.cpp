/*
 * Drives the guest theme code against a fake guest: the callbacks built in Make record controller
 * calls, scripts and log lines, and the tests compare those texts. Reports are applied before the
 * handler returns, so their effects can be read at once; saves start background work, so that test
 * calls Close before it looks. The last test runs the generated shell text with the real guest
 * program in a temporary home.
 */
#include "internal/desktop/appearance/guest_theme.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/test_request.h"
#include "tests/support/paths.h"

namespace tolv::desktop::appearance {
namespace {

using platform::testing::Exists;
using platform::testing::ModeOf;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

std::string ApplyThemeProgram() {
  return ReadFile(std::string(TOLV_GUEST_FILES) + "/usr/local/libexec/apply-theme");
}

// The callbacks hold this, so the fixture must outlive the GuestTheme; a unique_ptr local to the
// test body is destroyed first.
class GuestThemeTest : public platform::testing::TempDirTest {
 protected:
  std::unique_ptr<GuestTheme> Make() {
    GuestThemeCore c;
    c.config_dir = dir_;
    c.mu = &mu_;
    // Reads ready_ at call time, so a test can turn the guest ready on an object that already
    // exists.
    c.ready_locked = [this] { return ready_; };
    c.token_locked = [] { return std::string("tok"); };
    c.guest_api = [this](const base::Context&, const std::string& token, std::string_view method,
                         std::string_view path, const std::string& body) -> base::Error {
      // Background tasks may run this off the test's thread, hence the lock. rec_mu_ guards the
      // recordings and is separate from mu_, which plays the service lock.
      std::lock_guard lock(rec_mu_);
      calls_.push_back(std::string(method) + " " + std::string(path) + " " + body + " " + token);
      return api_fails_ ? base::Error::New("controller refused") : base::Error();
    };
    c.should_sync_files = [] { return true; };
    c.guest = [this](const base::Context&, const std::string& script) -> base::Error {
      std::lock_guard lock(rec_mu_);
      scripts_.push_back(script);
      return {};
    };
    // Returns the line unchanged, so the recorded script is exactly what ApplyThemeScript built.
    c.wrap_as_work_user = [](const std::string& line) { return line; };
    c.apply_theme_program = [] { return std::string_view("print('theme')\n"); };
    c.begin_activity = [](const base::Context& parent)
        -> std::optional<std::pair<base::Context, std::function<void()>>> {
      return std::make_pair(parent, std::function<void()>([] {}));
    };
    c.log = [this](std::string_view level, std::string_view source, std::string_view m) {
      std::lock_guard lock(rec_mu_);
      log_.push_back(std::string(level) + " " + std::string(source) + " " + std::string(m));
    };
    return std::make_unique<GuestTheme>(std::move(c));
  }
  web::ResponseRecorder Report(GuestTheme& g, const std::string& body) {
    web::testing::RequestWithBody req("POST", body);
    web::ResponseRecorder w;
    g.SyncGuestAppearance(w, req.r);
    return w;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(rec_mu_);
    return calls_;
  }

  std::mutex mu_;
  bool ready_ = false;
  bool api_fails_ = false;
  std::mutex rec_mu_;
  std::vector<std::string> calls_, scripts_, log_;
};

TEST_F(GuestThemeTest, TheResolvedVariantPrefersTheExplicitMode) {
  EXPECT_EQ(ResolvedGuestTheme(dir_), "");
  ASSERT_FALSE(SaveGuestThemeState(dir_, "light"));
  EXPECT_EQ(ResolvedGuestTheme(dir_), "light");  // nothing saved: the page's
  Appearance a = DefaultAppearance();
  a.mode = "dark";
  ASSERT_FALSE(records::WritePrivate(dir_ + "/appearance.json", a));
  EXPECT_EQ(ResolvedGuestTheme(dir_), "dark");
  a.mode = "system";
  ASSERT_FALSE(records::WritePrivate(dir_ + "/appearance.json", a));
  EXPECT_EQ(ResolvedGuestTheme(dir_), "light");
  // Sync off outranks the explicit "dark", and the stored "light" is not used either.
  a.syncGuestTheme = false;
  a.mode = "dark";
  ASSERT_FALSE(records::WritePrivate(dir_ + "/appearance.json", a));
  EXPECT_EQ(ResolvedGuestTheme(dir_), "");
  EXPECT_EQ(ModeOf(dir_ + "/guest-theme.json"), 0600u);
}

TEST_F(GuestThemeTest, AReportIsStoredAndAppliedWhileReady) {
  auto g = Make();
  web::ResponseRecorder w = Report(*g, R"({"variant":"sepia"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "主题模式无效，仅支持 light 或 dark\n");
  EXPECT_FALSE(Exists(dir_ + "/guest-theme.json"));

  // ready_ is still false: the report is kept but nothing is sent, so synced is false although the
  // status is 200.
  w = Report(*g, R"({"variant":"light"})");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"ok\":true,\"variant\":\"light\",\"synced\":false}\n");
  EXPECT_EQ(LoadGuestThemeState(dir_).value_or(""), "light");
  EXPECT_TRUE(Calls().empty());

  ready_ = true;
  w = Report(*g, R"({"variant":"dark"})");
  EXPECT_EQ(w.body(), "{\"ok\":true,\"variant\":\"dark\",\"synced\":true}\n");
  EXPECT_EQ(Calls(), std::vector<std::string>{R"(POST /theme {"variant":"dark"} tok)"});
  ASSERT_EQ(scripts_.size(), 1u);
  // ShellQuote leaves a plain word such as dark bare, so no quotes are expected around it here.
  EXPECT_TRUE(scripts_[0].starts_with(
      "if command -v python3 >/dev/null 2>&1; then /usr/bin/python3 -I - dark <<'TOLV_THEME_PY'\n"));
  EXPECT_TRUE(scripts_[0].ends_with("\nTOLV_THEME_PY\nfi"));

  // A failing controller: not synced, and the warning names the area.
  api_fails_ = true;
  // The variant is valid and the guest ready, so synced turns on the controller's error alone.
  w = Report(*g, R"({"variant":"light"})");
  EXPECT_EQ(w.body(), "{\"ok\":true,\"variant\":\"light\",\"synced\":false}\n");
  EXPECT_EQ(log_, std::vector<std::string>{"warn appearance controller refused"});
}

TEST_F(GuestThemeTest, ASaveAppliesTheModeOrClearsTheBrowsersVariant) {
  ready_ = true;
  auto g = Make();
  Appearance a = DefaultAppearance();
  a.mode = "dark";
  g->OnAppearanceSaved(a);
  g->Close();  // joins the background work
  EXPECT_EQ(LoadGuestThemeState(dir_).value_or(""), "dark");
  EXPECT_EQ(Calls(), std::vector<std::string>{R"(POST /theme {"variant":"dark"} tok)"});
  EXPECT_EQ(scripts_.size(), 1u);

  // h records into the same vectors as g, so calls_ grows to two entries with the clearing call
  // last, while scripts_ stays at one.
  auto h = Make();
  a.syncGuestTheme = false;
  a.mode = "light";
  h->OnAppearanceSaved(a);
  h->Close();
  EXPECT_EQ(Calls().back(), R"(POST /theme {"variant":""} tok)");
  EXPECT_EQ(scripts_.size(), 1u);  // no guest file changes
  // With sync off the new mode "light" is not stored; the file keeps the "dark" of the first save.
  EXPECT_EQ(LoadGuestThemeState(dir_).value_or(""), "dark");
}

TEST(ApplyThemeScript, TheGuestProgramWritesTheVariantFile) {
  platform::testing::TempDir home;
  ASSERT_TRUE(home);
  const std::string script = ApplyThemeScript(ApplyThemeProgram(), "dark");
  // Where python3 is missing the script exits 0 without doing anything, so the run itself passes
  // and the file check is what fails.
  proc::Command cmd{"/bin/bash", {"-c", script}};
  // HOME points at the temporary directory, so the variant file lands there and not in the home of
  // whoever runs the tests.
  cmd.env = {"HOME=" + home.path(), "THEME_RUNTIME_DIRS="};
  auto out = proc::Run(base::Context::Background(), std::move(cmd));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(ReadFile(home.path() + "/.config/workbench/theme-variant"), "dark\n");
  EXPECT_EQ(ModeOf(home.path() + "/.config/workbench/theme-variant"), 0600u);
}

}  // namespace
}  // namespace tolv::desktop::appearance
