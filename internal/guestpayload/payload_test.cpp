/*
 * Checks the shell scripts that set up a guest and the program files they carry. ContentWrittenAt
 * is asked for the path a script writes and Program for the path where a program ends up; the two
 * differ where a script writes a temporary name and renames it afterwards. WritesOf pulls the
 * written paths out of the script text, so the tests can compare whole ordered lists: an added,
 * dropped or moved tee fails them. The remaining tests cover the settings filled into the programs
 * and the steps whose place in a script matters.
 */
#include "internal/guestpayload/payload.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/guestpayload/settings.h"
#include "internal/guestpayload/writer.h"

namespace tolv::guestpayload {
namespace {

// Adapts ContentWrittenAt to the lookup that CheckScript takes. A path without content gives
// nullopt, which keeps it distinct from a file that is meant to be empty.
ProgramLookup Written() {
  return [](std::string_view path) -> std::optional<std::string> {
    auto bytes = ContentWrittenAt(path);
    if (!bytes) return std::nullopt;
    return std::string(*bytes);
  };
}

// The guest paths a script writes, in its order: every tee and every
// printed file, with temporary names as they stand.
std::vector<std::string> WritesOf(const std::string& script) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = script.find("sudo tee ", pos)) != std::string::npos) {
    // Skips the 9 characters of "sudo tee ", so pos stands on the path. In "sudo tee /etc/a
    // >/dev/null" found at 0, pos becomes 9, the next space is at 15, and the 6 characters
    // "/etc/a" are taken. The path must be followed by a space; a line break does not end it.
    pos += 9;
    out.push_back(script.substr(pos, script.find(' ', pos) - pos));
  }
  return out;
}

TEST(PayloadTest, EveryScriptAssemblesAndPassesTheCheck) {
  for (std::string_view name : ScriptNames()) {
    auto text = Assemble(name);
    // Stops the test here on failure, since the lines below dereference text.
    ASSERT_TRUE(text) << name << ": " << text.error().message();
    EXPECT_TRUE(text->starts_with("set -euo pipefail\n")) << name;
    base::Error err = CheckScript(*text, Written());
    EXPECT_FALSE(err) << name << ": " << err.message();
    // The stored script and a fresh assembly must agree byte for byte.
    EXPECT_EQ(*ScriptByName(name), *text) << name;
  }
  EXPECT_EQ(ScriptByName("no-such-script"), nullptr);
  EXPECT_FALSE(Assemble("no-such-script"));
}

TEST(PayloadTest, SameTextOnEveryCall) {
  const std::string& first = ClaudeDesktopProvisionScript();
  // Comparing addresses shows that repeated calls return the same string object, so callers may
  // keep the reference.
  EXPECT_EQ(&first, &ClaudeDesktopProvisionScript());
  EXPECT_EQ(first, *Assemble("claude-desktop-provision"));
  EXPECT_EQ(DesktopAppSupportScript(), *Assemble("desktop-app-support"));
  EXPECT_NE(first, DesktopAppSupportScript());
}

TEST(PayloadTest, ClaudeDesktopScriptWritesInItsOrder) {
  const std::vector<std::string> want = {
      "/usr/local/bin/client_runtime.py",
      "/usr/local/libexec/shared-clipboard",
      "/usr/local/libexec/native-input",
      "/usr/local/libexec/input-session",
      "/usr/local/lib/native-input.mjs",
      "/etc/sudoers.d/native-input",
      "/usr/local/libexec/desktop-files",
      "/usr/local/lib/desktop-downloads.py",
      "/usr/local/libexec/save-download",
      "/usr/local/lib/desktop-start.sh",
      "/usr/local/libexec/display-governor",
      "/usr/local/lib/desktop-history.py",
      "/usr/local/libexec/claude-desktop-session",
      "/usr/local/libexec/claude-desktop-open",
      "/usr/local/libexec/claude-desktop-start",
      "/usr/local/lib/desktop-identity.py",
      "/usr/local/lib/desktop-finish.sh",
      "/usr/local/lib/desktop-auth-browser.py",
      "/usr/local/lib/browser-login.mjs",
      "/usr/local/lib/browser-open-relay.mjs",
      "/usr/local/bin/.xdg-open.new",
      "/etc/systemd/system/browser-open-relay.socket",
      "/etc/systemd/system/browser-open-relay@.service",
      "/usr/local/share/applications/workbench-web.desktop",
      "/etc/sudoers.d/claude-desktop-open",
      "/etc/workbench/desktop-openbox.xml",
      "/etc/systemd/system/.desktop-session.tmp",
  };
  EXPECT_EQ(WritesOf(ClaudeDesktopProvisionScript()), want);
  const std::string& s = ClaudeDesktopProvisionScript();
  // The unit is written under a temporary name and renamed into place, so the list above holds the
  // temporary name and this line accounts for the final one.
  EXPECT_NE(s.find("sudo mv -f /etc/systemd/system/.desktop-session.tmp "
                   "/etc/systemd/system/desktop-session.service\n"),
            std::string::npos);
  // The reload has to come last, so that systemd reads the unit files after all of them are in
  // place.
  EXPECT_TRUE(s.ends_with("sudo systemctl daemon-reload\n"));
  // The opener is never seen half written.
  EXPECT_NE(s.find("sudo mv -f /usr/local/bin/.xdg-open.new /usr/local/bin/xdg-open\n"),
            std::string::npos);
  // The temporary path must map to the bytes of the final program, because the rename moves the
  // content unchanged.
  EXPECT_EQ(ContentWrittenAt("/usr/local/bin/.xdg-open.new"), Program("/usr/local/bin/xdg-open"));
}

TEST(PayloadTest, DesktopAppScriptWritesUnderItsLock) {
  const std::string& s = DesktopAppSupportScript();
  const std::vector<std::string> want = {
      "/usr/local/bin/client_runtime.py",
      "/usr/local/libexec/shared-clipboard", "/usr/local/libexec/native-input",
      "/usr/local/libexec/input-session", "/usr/local/lib/native-input.mjs", "/etc/sudoers.d/native-input",
      "/usr/local/libexec/desktop-files",  "/usr/local/lib/desktop-downloads.py",
      "/usr/local/libexec/save-download", "/usr/local/lib/desktop-start.sh",
      "/usr/local/lib/desktop-identity.py", "/usr/local/lib/desktop-finish.sh",
      "/usr/local/lib/desktop-auth-browser.py",
      "/usr/local/lib/browser-login.mjs",
      "/usr/local/lib/browser-open-relay.mjs", "/usr/local/bin/.xdg-open.new",
      "/etc/systemd/system/browser-open-relay.socket",
      "/etc/systemd/system/browser-open-relay@.service",
      "/usr/local/share/applications/workbench-web.desktop",
      "/usr/local/bin/desktop-app-open",  "/etc/sudoers.d/desktop-apps",
  };
  EXPECT_EQ(WritesOf(s), want);
  // flock waits up to 30 seconds for a lock on descriptor 9. The first tee must come after it, or
  // two runs could write the same files at once.
  const size_t lock = s.find("flock -w 30 9");
  ASSERT_NE(lock, std::string::npos);
  EXPECT_LT(lock, s.find("sudo tee "));
  // The redirection that opens descriptor 9 stands after the closing parenthesis, so it covers the
  // whole block and the lock lasts until the block ends.
  EXPECT_TRUE(s.ends_with(") 9>\"$HOME/.local/share/desktop-apps/support.lock\"\n"));
}

TEST(PayloadTest, PhoneDesktopScriptWritesInItsOrder) {
  const std::string& s = PhoneDesktopProvisionScript();
  EXPECT_EQ(&s, &PhoneDesktopProvisionScript());
  EXPECT_EQ(s, *Assemble("phone-desktop-provision"));
  const std::vector<std::string> want = {
      "/usr/local/lib/phone-desktop/control.py",      "/usr/local/lib/phone-desktop/session.sh",
      "/usr/local/lib/phone-desktop/xdg-open",        "/usr/local/lib/phone-desktop/handler.desktop",
      "/usr/local/lib/phone-desktop/openbox.xml",     "/usr/local/lib/phone-desktop/view.py",
      "/usr/local/lib/phone-desktop/network.mjs",     "/usr/local/lib/browser-phone-desktop.mjs",
      "/etc/sudoers.d/phone-desktop",
  };
  EXPECT_EQ(WritesOf(s), want);
  // Every program file has the one marker; the three commands get their
  // mode after the last file, the sudo rule comes last.
  size_t files = 0;
  // The ++pos steps off the match just counted; without it find would return the same position
  // forever.
  for (size_t pos = 0; (pos = s.find("<<'PHONE_DESKTOP_FILE'\n", pos)) != std::string::npos; ++pos) ++files;
  // Eight of the nine paths above; the ninth, the sudo rule, is printed by printf instead of a
  // here-document.
  EXPECT_EQ(files, 8U);
  const size_t chmod = s.find(
      "sudo chmod 0755 /usr/local/lib/phone-desktop/control.py /usr/local/lib/phone-desktop/session.sh "
      "/usr/local/lib/phone-desktop/xdg-open\n");
  ASSERT_NE(chmod, std::string::npos);
  EXPECT_GT(chmod, s.find("sudo tee /usr/local/lib/browser-phone-desktop.mjs"));
  EXPECT_LT(chmod, s.find("sudo tee /etc/sudoers.d/phone-desktop"));
  // tee does not create directories, so the install has to precede the first write.
  EXPECT_LT(s.find("sudo install -d -m 0755 /usr/local/lib/phone-desktop\n"), s.find("sudo tee "));
  EXPECT_TRUE(s.ends_with("sudo chmod 0440 /etc/sudoers.d/phone-desktop\n"));
  // In a sudoers rule the trailing "" means that the command may be run only without arguments.
  EXPECT_NE(s.find("printf '%s\\n' 'tolv-browser ALL=(root) NOPASSWD: "
                   "/usr/local/lib/phone-desktop/control.py \"\"'"),
            std::string::npos);
}

TEST(PayloadTest, EveryProgramIsWrittenBySomeScript) {
  std::vector<std::string> written;
  for (std::string_view name : ScriptNames()) {
    for (std::string& p : WritesOf(*ScriptByName(name))) written.push_back(p);
  }
  for (const std::string& path : ProgramPaths()) {
    bool found = false;
    for (const std::string& w : written) {
      auto bytes = ContentWrittenAt(w);
      // A program counts as written under its own path, or under a temporary one with the same
      // bytes. "/usr/local/bin/.xdg-open.new" contains "/." and so stands for
      // "/usr/local/bin/xdg-open". Without the "/." condition, two programs with equal content
      // could vouch for each other.
      if (w == path || (bytes && bytes == Program(path) && w.find("/.") != std::string::npos)) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << path;
  }
  // Lookup is by exact absolute path: the same name without its leading slash is unknown.
  EXPECT_FALSE(Program("usr/local/lib/desktop-start.sh"));
  EXPECT_FALSE(Program("/usr/local/lib/none"));
  EXPECT_TRUE(Program("/usr/local/lib/desktop-start.sh"));
}

TEST(PayloadTest, SettingsAreFilledIntoThePrograms) {
  const std::string json = SettingsJson();
  EXPECT_TRUE(json.starts_with("{\"claude_sign_in_hosts\": [\"claude.ai\""));
  auto runtime = Program("/usr/local/bin/client_runtime.py");
  ASSERT_TRUE(runtime);
  // The placeholder line must be gone and the assignment present; checking just one would miss
  // settings added beside the placeholder.
  EXPECT_EQ(runtime->find(kPythonSettingsLine), std::string_view::npos);
  EXPECT_NE(runtime->find("GUEST_SETTINGS = " + json + "\n"), std::string_view::npos);
  // No program keeps the placeholder.
  for (const std::string& path : ProgramPaths()) {
    EXPECT_EQ(Program(path)->find(kPythonSettingsLine), std::string_view::npos) << path;
    EXPECT_EQ(Program(path)->find(kNodeSettingsLine), std::string_view::npos) << path;
  }
  auto login = Program("/usr/local/lib/browser-login.mjs");
  ASSERT_TRUE(login);
  // The same JSON text serves as a Python literal above and as a JavaScript one here, where the
  // statement ends in a semicolon.
  EXPECT_NE(login->find("const SETTINGS = " + json + ";\n"), std::string_view::npos);
}

}  // namespace
}  // namespace tolv::guestpayload
