/*
 * Checks the guest scripts in two ways: as text, and by running two of them against scratch
 * folders. The text tests pull the written paths out of a script with WritesOf and compare them,
 * in order, with lists put together by Joined from the groups that several scripts share, then
 * look for exact pieces of text whose place matters, such as locks, moves, modes and stamps. The
 * ProvisionRun tests run a script repeatedly on the same folders, change one thing between runs,
 * and expect either the full set of writes or none. Results here have opposite senses: a
 * base::Result is true on success, while a base::Error is true when something failed.
 */
#include "internal/guest/guestpayload/payload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/service/diagnostics/export.h"
#include "internal/guest/guestpayload/settings.h"
#include "internal/guest/guestpayload/writer.h"

namespace tolv::guest::guestpayload {
namespace {

// Adapts ContentWrittenAt to the lookup that CheckScript takes, which returns an owned string, so
// the bytes are copied. A temporary name resolves to the program it is moved over with, so scripts
// that write under such names can be checked as well.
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
  // The nine characters of "sudo tee " are skipped and the path runs to the next space: "sudo tee
  // /usr/local/lib/a >/dev/null" gives /usr/local/lib/a. A write spelled otherwise, such as "sudo
  // -u tolv tee -a", does not match and so appears in no expected list.
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = script.find("sudo tee ", pos)) != std::string::npos) {
    pos += 9;
    out.push_back(script.substr(pos, script.find(' ', pos) - pos));
  }
  return out;
}

// The input, file and download bridges that follow the clipboard agent.
std::vector<std::string> InputAndFileBridgeWrites() {
  // Kept apart from the clipboard agent because the browser services write browser-clipboard.mjs
  // between the agent and these files. The order is part of what the tests compare.
  return {"/usr/local/libexec/native-input",  "/usr/local/libexec/input-session",
          "/usr/local/lib/native-input.mjs",  "/etc/sudoers.d/native-input",
          "/usr/local/libexec/desktop-files", "/usr/local/lib/desktop-downloads.py",
          "/usr/local/libexec/save-download"};
}

// The clipboard, input, file and download bridges every desktop script writes.
std::vector<std::string> DesktopBridgeWrites() {
  std::vector<std::string> out = {"/usr/local/libexec/shared-clipboard"};
  // The vector returned by the call lives until the loop ends, so its strings can be moved out
  // rather than copied.
  for (std::string& path : InputAndFileBridgeWrites()) out.push_back(std::move(path));
  return out;
}

// The desktop identity, finish and link programs with the relay's units.
std::vector<std::string> DesktopLinkWrites() {
  // The opener is listed under its temporary name, .xdg-open.new, because that is the path the tee
  // line carries; the later move to xdg-open is checked separately.
  return {"/usr/local/lib/desktop-identity.py",
          "/usr/local/lib/desktop-finish.sh",
          "/usr/local/lib/desktop-auth-browser.py",
          "/usr/local/lib/browser-login.mjs",
          "/usr/local/lib/browser-open-relay.mjs",
          "/usr/local/bin/.xdg-open.new",
          "/etc/systemd/system/browser-open-relay.socket",
          "/etc/systemd/system/browser-open-relay@.service",
          "/usr/local/libexec/account-open",
          "/usr/local/libexec/profile-unlock",
          "/etc/systemd/system/account-open.socket",
          "/etc/systemd/system/account-open@.service",
          "/usr/local/share/applications/workbench-web.desktop"};
}

// The phone desktop view's files and rule.
std::vector<std::string> PhoneDesktopWrites() {
  // Nine writes: eight program files, then the sudo rule. The phone desktop tests count on both
  // numbers, and the browser services list includes the same nine as one block.
  return {"/usr/local/lib/phone-desktop/control.py",  "/usr/local/lib/phone-desktop/session.sh",
          "/usr/local/lib/phone-desktop/xdg-open",    "/usr/local/lib/phone-desktop/handler.desktop",
          "/usr/local/lib/phone-desktop/openbox.xml", "/usr/local/lib/phone-desktop/view.py",
          "/usr/local/lib/phone-desktop/network.mjs", "/usr/local/lib/browser-phone-desktop.mjs",
          "/etc/sudoers.d/phone-desktop"};
}

// Elements of an initializer_list are const, so the parts are copied. Order and duplicates are
// kept, which matters for save-download, a path the browser services write twice.
std::vector<std::string> Joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(PayloadTest, EveryScriptAssemblesAndPassesTheCheck) {
  // ScriptNames leaves out the tool library, so each text seen here is one that runs and not just
  // a set of functions.
  for (std::string_view name : ScriptNames()) {
    auto text = Assemble(name);
    ASSERT_TRUE(text) << name << ": " << text.error().message();
    if (name == "browser-services") {
      // It runs inside the start and setup scripts, under their options.
      EXPECT_TRUE(text->starts_with("# The guest browser services.")) << name;
    } else {
      EXPECT_TRUE(text->starts_with("set -euo pipefail\n")) << name;
    }
    // Written supplies the embedded bytes, so the check compares the script with the same payload
    // that Program hands out. An error that tests true means the check failed.
    base::Error err = CheckScript(*text, Written());
    EXPECT_FALSE(err) << name << ": " << err.message();
    // ScriptByName goes through the cached script and Assemble builds a fresh one; equal texts
    // show that building gives the same result each time.
    EXPECT_EQ(*ScriptByName(name), *text) << name;
  }
  EXPECT_EQ(ScriptByName("no-such-script"), nullptr);
  EXPECT_FALSE(Assemble("no-such-script"));
}

TEST(PayloadTest, SameTextOnEveryCall) {
  const std::string& first = ClaudeDesktopProvisionScript();
  // Compares addresses, not only text: both calls must return the one cached string, so callers
  // may keep the reference.
  EXPECT_EQ(&first, &ClaudeDesktopProvisionScript());
  EXPECT_EQ(first, *Assemble("claude-desktop-provision"));
  EXPECT_EQ(DesktopAppSupportScript(), *Assemble("desktop-app-support"));
  // Guards against two names leading to the same script, which the equality checks above would not
  // notice.
  EXPECT_NE(first, DesktopAppSupportScript());
}

TEST(PayloadTest, ClaudeDesktopScriptWritesInItsOrder) {
  // The order is compared exactly, so moving, adding or dropping one write in the script needs the
  // same change here. The unit comes last, under a temporary name.
  const std::vector<std::string> want = Joined({
      {"/usr/local/bin/client_runtime.py"},
      DesktopBridgeWrites(),
      {"/usr/local/lib/desktop-start.sh", "/usr/local/libexec/display-governor",
       "/usr/local/lib/desktop-history.py", "/usr/local/libexec/claude-desktop-session",
       "/usr/local/libexec/claude-desktop-open", "/usr/local/libexec/claude-desktop-start"},
      DesktopLinkWrites(),
      {"/etc/sudoers.d/claude-desktop-open", "/etc/workbench/desktop-openbox.xml",
       "/etc/systemd/system/.desktop-session.tmp"},
  });
  EXPECT_EQ(WritesOf(ClaudeDesktopProvisionScript()), want);
  const std::string& s = ClaudeDesktopProvisionScript();
  // The unit is written in full under its temporary name and then moved over the real one, so a
  // reader of the real path finds either the old unit or the complete new one.
  EXPECT_NE(s.find("sudo mv -f /etc/systemd/system/.desktop-session.tmp "
                   "/etc/systemd/system/desktop-session.service\n"),
            std::string::npos);
  // The units are reloaded last, and then the run is stamped as finished.
  EXPECT_NE(s.find("sudo systemctl daemon-reload\nTOLV_PROVISION_AS_ROOT\n"
                   "printf '%s\\n' \"$tolv_provision_want\" | "
                   "sudo install -D -m 0644 /dev/stdin " +
                   std::string(kProvisionStamp) + "\nfi\n"),
            std::string::npos);
  // The closing fi belongs to the condition that skips the writing. With nothing after it, a run
  // that finds nothing changed ends there.
  EXPECT_TRUE(s.ends_with("\nfi\n"));
  // The opener is never seen half written.
  EXPECT_NE(s.find("sudo mv -f /usr/local/bin/.xdg-open.new /usr/local/bin/xdg-open\n"),
            std::string::npos);
  // The lookup must map the temporary name to the final program, otherwise CheckScript would have
  // no content to compare with that write.
  EXPECT_EQ(ContentWrittenAt("/usr/local/bin/.xdg-open.new"), Program("/usr/local/bin/xdg-open"));
}

TEST(PayloadTest, DesktopAppScriptWritesUnderItsLock) {
  const std::string& s = DesktopAppSupportScript();
  const std::vector<std::string> want = Joined({
      {"/usr/local/bin/client_runtime.py"},
      DesktopBridgeWrites(),
      {"/usr/local/lib/desktop-start.sh"},
      DesktopLinkWrites(),
      {"/usr/local/bin/desktop-app-open", "/etc/sudoers.d/desktop-apps"},
  });
  EXPECT_EQ(WritesOf(s), want);
  // The lock is awaited for at most 30 seconds on descriptor 9, which the redirection at the very
  // end of the script opens on support.lock for the whole parenthesised block. It has to come
  // before the first write, or two runs could mix their files.
  const size_t lock = s.find("flock -w 30 9");
  ASSERT_NE(lock, std::string::npos);
  EXPECT_LT(lock, s.find("sudo tee "));
  EXPECT_TRUE(s.ends_with(") 9>\"$HOME/.local/share/desktop-apps/support.lock\"\n"));
}

TEST(PayloadTest, PhoneDesktopScriptWritesInItsOrder) {
  const std::string& s = PhoneDesktopProvisionScript();
  EXPECT_EQ(&s, &PhoneDesktopProvisionScript());
  EXPECT_EQ(s, *Assemble("phone-desktop-provision"));
  EXPECT_EQ(WritesOf(s), PhoneDesktopWrites());
  // Every program file has the one marker; the three commands get their
  // mode after the last file, the sudo rule comes last.
  size_t files = 0;
  // Counts the opening here-document markers. The extra step of one after a match keeps the search
  // from finding the same marker again.
  for (size_t pos = 0; (pos = s.find("<<'PHONE_DESKTOP_FILE'\n", pos)) != std::string::npos; ++pos) ++files;
  // Eight, not nine: the sudo rule is printed and has no here-document of its own.
  EXPECT_EQ(files, 8U);
  const size_t chmod = s.find(
      "sudo chmod 0755 /usr/local/lib/phone-desktop/control.py /usr/local/lib/phone-desktop/session.sh "
      "/usr/local/lib/phone-desktop/xdg-open\n");
  ASSERT_NE(chmod, std::string::npos);
  // A missing chmod would give npos, which is greater than any position and would pass this line;
  // the assertion above rules that out. The mode change must follow the last file, and the rule
  // that lets the browser account run control.py as root comes only after it.
  EXPECT_GT(chmod, s.find("sudo tee /usr/local/lib/browser-phone-desktop.mjs"));
  EXPECT_LT(chmod, s.find("sudo tee /etc/sudoers.d/phone-desktop"));
  EXPECT_LT(s.find("sudo install -d -m 0755 /usr/local/lib/phone-desktop\n"), s.find("sudo tee "));
  // The files are written in one root shell that ends with the rule, and
  // the run is then stamped as finished; the packages are looked at first,
  // on every run.
  EXPECT_LT(s.find("apt-get install"), s.find("sudo /bin/bash -se <<'TOLV_PROVISION_AS_ROOT'\n"));
  // The stamp line stands directly after the end of the root shell. Under set -e a failing root
  // shell stops the script before the stamp, so an unfinished run is repeated the next time.
  EXPECT_NE(s.find("sudo chmod 0440 /etc/sudoers.d/phone-desktop\nTOLV_PROVISION_AS_ROOT\n"
                   "printf '%s\\n' \"$tolv_provision_want\" | sudo install -D -m 0644 /dev/stdin " +
                   std::string(kPhoneDesktopStamp) + "\nfi\n"),
            std::string::npos);
  EXPECT_TRUE(s.ends_with("\nfi\n"));
  // In a sudoers rule the empty argument string means that the command may be run only without
  // arguments.
  EXPECT_NE(s.find("printf '%s\\n' 'tolv-browser ALL=(root) NOPASSWD: "
                   "/usr/local/lib/phone-desktop/control.py \"\"'"),
            std::string::npos);
}

TEST(PayloadTest, BrowserServicesWriteInTheirOrder) {
  const std::string& s = *ScriptByName("browser-services");
  // The shared groups are placed inside the browser's own list where the script writes them. The
  // save-download path occurs twice, first with the input and file bridges and again near the end,
  // just before its sudo rule.
  const std::vector<std::string> want = Joined({
      {"/usr/local/lib/device-observation.mjs", "/usr/local/lib/wait-services.py",
       "/usr/local/lib/browser-homepage.mjs",
       "/usr/local/lib/browser-visibility.mjs", "/usr/local/lib/browser-wheel.mjs",
       "/usr/local/lib/display-density.mjs", "/usr/local/libexec/display-governor"},
      PhoneDesktopWrites(),
      {"/usr/local/lib/browser-phone.mjs", "/usr/local/lib/browser-phone-network.mjs",
       "/usr/local/lib/browser-extensions.mjs",
       "/usr/local/lib/browser-history.mjs",
       "/usr/local/lib/browser-extension-archive.py", "/usr/local/lib/browser-private.mjs",
       "/usr/local/lib/browser-cookies.mjs", "/usr/local/lib/browser-vault.mjs",
       "/usr/local/libexec/memory-reserve",
       "/etc/systemd/system/memory-reserve.service", "/usr/local/sbin/rootfs-grow",
       "/etc/systemd/system/rootfs-grow.service", "/usr/local/libexec/service-log",
       "/etc/systemd/journald@services.conf.d/limits.conf", "/usr/local/libexec/audio-input",
       "/etc/pulse/client.conf.d/99-audio-output.conf", "/etc/workbench/audio.pa",
       "/usr/local/libexec/audio-start", "/etc/systemd/system/audio-output.socket",
       "/etc/systemd/system/audio-output.service"},
      DesktopLinkWrites(),
      {"/usr/local/lib/tolv-split/manifest.json", "/usr/local/lib/tolv-split/control.html",
       "/usr/local/lib/tolv-split/settings.html", "/usr/local/lib/tolv-split/control.js",
       // The browser's clipboard module between the clipboard agent and the
       // input bridges.
       "/usr/local/libexec/shared-clipboard", "/usr/local/lib/browser-clipboard.mjs"},
      InputAndFileBridgeWrites(),
      {"/usr/local/libexec/image-input", "/usr/local/lib/browser-uploads.mjs",
       "/etc/chromium/policies/managed/password-manager.json",
       "/etc/chromium/policies/managed/command-line-warnings.json",
       "/usr/local/share/applications/tailnet-login.desktop", "/usr/local/libexec/editor-start",
       "/etc/systemd/system/code-editor.service", "/etc/systemd/system/code-editor.socket",
       "/etc/systemd/system/code-editor-forward.service", "/etc/sudoers.d/editor-restart",
       "/etc/profile.d/workbench.sh", "/etc/workbench/openbox.xml",
       "/etc/systemd/system/browser-display.service",
       "/etc/systemd/system/browser-window-manager.service",
       "/etc/systemd/system/browser-session.service", "/etc/systemd/system/display-governor.service",
       "/etc/systemd/system/browser-web-viewer.socket",
       "/etc/systemd/system/browser-web-viewer.service", "/usr/local/lib/browser-downloads.mjs",
       "/usr/local/libexec/editor-migrate", "/usr/local/libexec/apply-theme",
       "/usr/local/libexec/claude-desktop-session", "/usr/local/lib/browser-audit.mjs",
       "/usr/local/lib/browser-launch.mjs", "/usr/local/lib/browser-agent.mjs",
       "/usr/local/lib/browser-start.mjs", "/usr/local/libexec/save-download",
       "/etc/sudoers.d/save-download", "/usr/share/novnc/tolv-clipboard.js"},
  });
  EXPECT_EQ(WritesOf(s), want);
  // The web viewer's steps close the script: the client's patch, the
  // clipboard bar and the page's tag, after the publisher's rule.
  const size_t rule = s.find("/etc/sudoers.d/save-download");
  const size_t patch = s.find("sudo /usr/bin/python3 -I - \"$tolv_novnc_root\" <<'TOLV_NOVNC_PATCH'\n");
  const size_t bar = s.find("<<'TOLV_CLIPBOARD_JS'\n");
  const size_t tag = s.find("sudo /usr/bin/python3 -I - \"$tolv_novnc_root\" <<'PYCODE'\n");
  // Only patch and tag need this check. In the chain rule < patch < bar < tag, a missing rule
  // would be npos and not below patch, and a missing bar would not be below tag.
  ASSERT_NE(patch, std::string::npos);
  ASSERT_NE(tag, std::string::npos);
  EXPECT_LT(rule, patch);
  EXPECT_LT(patch, bar);
  EXPECT_LT(bar, tag);
  EXPECT_TRUE(s.ends_with("\nPYCODE\n"));
  EXPECT_TRUE(s.starts_with("# The guest browser services. Runs under the caller's set -euo pipefail as\n"
                            "# the work account with sudo.\nsudo rm -f /usr/local/lib/tailnet-client.mjs\n"));
  // All five pieces of the tool library, after the wait program.
  const size_t lib = s.find(ToolLibrary());
  ASSERT_NE(lib, std::string::npos);
  // The marker followed at once by a newline is the closing line of the wait program; a quoted
  // opening marker would have a quote in between. The library therefore starts after that program
  // has ended.
  EXPECT_GT(lib, s.find("TOLV_WAIT_SERVICES\n"));
  EXPECT_FALSE(CheckToolCalls(s));
  // The publisher is written twice, with its two markers.
  EXPECT_NE(s.find("sudo tee /usr/local/libexec/save-download >/dev/null <<'TOLV_DESKTOP_DOWNLOAD_COPY'"),
            std::string::npos);
  EXPECT_NE(s.find("sudo tee /usr/local/libexec/save-download >/dev/null <<'TOLV_DOWNLOAD_HELPER'"),
            std::string::npos);
  EXPECT_EQ(Program("/usr/local/libexec/service-log"), std::string_view(service::diagnostics::GuestRunner()));
  // The policies follow the vault line that a profile's VirGL set-up goes before.
  const size_t vault = s.find("\n# New website passwords belong to the host vault. Keep existing browser data.\n");
  ASSERT_NE(vault, std::string::npos);
  EXPECT_LT(vault, s.find("/etc/chromium/policies/managed/password-manager.json"));
  // The prompt block is appended once, by the work account.
  EXPECT_NE(s.find("if ! sudo grep -qxF '# WORKBENCH_TERMINAL_PROMPT' /home/tolv/.bashrc 2>/dev/null; then\n"
                   "  sudo -u tolv tee -a /home/tolv/.bashrc >/dev/null <<'PROMPT'\n"),
            std::string::npos);
}

TEST(PayloadTest, OnlyThePublisherMayBeWrittenTwice) {
  // Follows one path through one writer: the first write uses File, the second is accepted through
  // FileAgain, and the third is refused.
  ScriptWriter w;
  ASSERT_FALSE(w.File("/usr/local/libexec/save-download", "A", "x\n"));
  EXPECT_FALSE(w.FileAgain("/usr/local/libexec/save-download", "B", "x\n", "0755"));
  EXPECT_TRUE(w.FileAgain("/usr/local/libexec/save-download", "C", "x\n", "0755"));
  ScriptWriter other;
  EXPECT_TRUE(other.FileAgain("/usr/local/libexec/save-download", "B", "x\n", std::nullopt))
      << "only after a first write";
  ASSERT_FALSE(other.File("/usr/local/lib/a", "A", "x\n"));
  // Here a first write exists, so it is the path itself that is refused: a second write is allowed
  // for save-download and not for this one.
  EXPECT_TRUE(other.FileAgain("/usr/local/lib/a", "B", "x\n", std::nullopt));
  // Answers with the same content for every path, matching the here-document bodies below. The
  // content is then always right, and the number of writes alone decides the result.
  auto lookup = [](std::string_view) -> std::optional<std::string> { return "x\n"; };
  // Despite its name this string holds a single write; adding it to itself makes two, which pass,
  // and a third makes the check fail. The finished text is thus held to the same limit as the
  // writer.
  const std::string twice = "sudo tee /usr/local/libexec/save-download >/dev/null <<'A'\nx\nA\n";
  EXPECT_FALSE(CheckScript(twice + twice, lookup));
  EXPECT_TRUE(CheckScript(twice + twice + twice, lookup));
  const std::string other_twice = "sudo tee /usr/local/lib/a >/dev/null <<'A'\nx\nA\n";
  EXPECT_TRUE(CheckScript(other_twice + other_twice, lookup));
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
      // A program counts as written either under its own path or under a hidden temporary name
      // with the same bytes: /usr/local/bin/.xdg-open.new stands for /usr/local/bin/xdg-open. The
      // "/." condition keeps an ordinary file that happens to have equal content from counting.
      if (w == path || (bytes && bytes == Program(path) && w.find("/.") != std::string::npos)) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << path;
  }
  // Lookups need the exact absolute path; without the leading slash nothing is found.
  EXPECT_FALSE(Program("usr/local/lib/desktop-start.sh"));
  EXPECT_FALSE(Program("/usr/local/lib/none"));
  EXPECT_TRUE(Program("/usr/local/lib/desktop-start.sh"));
}

TEST(PayloadTest, SettingsAreFilledIntoThePrograms) {
  const std::string json = SettingsJson();
  EXPECT_TRUE(json.starts_with("{\"claude_sign_in_hosts\": [\"claude.ai\""));
  auto runtime = Program("/usr/local/bin/client_runtime.py");
  ASSERT_TRUE(runtime);
  // Both halves are needed: the placeholder line must be gone and the real settings must stand in
  // its place, as a Python assignment here and as a JavaScript constant in browser-login.mjs
  // below.
  EXPECT_EQ(runtime->find(kPythonSettingsLine), std::string_view::npos);
  EXPECT_NE(runtime->find("GUEST_SETTINGS = " + json + "\n"), std::string_view::npos);
  // No program keeps the placeholder.
  for (const std::string& path : ProgramPaths()) {
    EXPECT_EQ(Program(path)->find(kPythonSettingsLine), std::string_view::npos) << path;
    EXPECT_EQ(Program(path)->find(kNodeSettingsLine), std::string_view::npos) << path;
  }
  auto login = Program("/usr/local/lib/browser-login.mjs");
  ASSERT_TRUE(login);
  EXPECT_NE(login->find("const SETTINGS = " + json + ";\n"), std::string_view::npos);
}

TEST(ToolLibraryTest, FivePiecesInTheirOrder) {
  const std::string& lib = ToolLibrary();
  EXPECT_EQ(&lib, &ToolLibrary());
  EXPECT_TRUE(lib.starts_with(PinnedReleaseList()));
  // Shows that the two parts meet without a gap or an overlap, so a caller may put text between
  // them and still carry the whole library.
  EXPECT_EQ(PinnedReleaseList() + ToolFunctions(), lib);
  EXPECT_TRUE(ToolFunctions().starts_with("# tolv_curl_download ARTIFACT"));
  // Six marks for five pieces, since tolv_download_tool and tolv_install_tool both belong to the
  // tool functions.
  const std::vector<std::string> order = {
      "TOLV_GH_VERSION=",          "tolv_curl_download() {",  "tolv_download_tool() {",
      "tolv_install_tool() {",     "tolv_install_chromium() {", "tolv_cache_chromium() {",
  };
  size_t at = 0;
  for (const std::string& mark : order) {
    // Each search starts where the last mark was found, so a mark that exists only earlier in the
    // text gives npos. Finding all of them therefore proves the order too.
    const size_t found = lib.find(mark, at);
    ASSERT_NE(found, std::string::npos) << mark;
    at = found;
  }
  EXPECT_NE(lib.find("<<'TOLV_DOWNLOAD_IDLE'\n"), std::string::npos);
  EXPECT_NE(lib.find("<<'TOLV_CHROMIUM_DOWNLOAD'\n"), std::string::npos);
  EXPECT_EQ(*ScriptByName("tool-library"), lib);
  EXPECT_EQ(*Assemble("tool-library"), lib);
  // It defines; it never acts on its own.
  EXPECT_EQ(lib.find("sudo tee "), std::string::npos);
}

TEST(ToolLibraryTest, PinnedListIsOneCommentThenAssignments) {
  const std::string& list = PinnedReleaseList();
  ASSERT_TRUE(list.starts_with("# ")) << list;
  std::vector<std::string> names;
  // Starts after the comment line. From here each line must be an assignment, so a blank line or a
  // second comment fails at the search for the equals sign.
  size_t pos = list.find('\n') + 1;
  while (pos < list.size()) {
    const size_t end = list.find('\n', pos);
    // The last assignment needs its newline as well, because other shell text is put directly
    // behind the list.
    ASSERT_NE(end, std::string::npos);
    const std::string line = list.substr(pos, end - pos);
    const size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    names.push_back(name);
    if (name.ends_with("_SHA256")) {
      // A digest is 64 lower-case hexadecimal digits, or empty when not pinned.
      EXPECT_TRUE(value.empty() || (value.size() == 64 &&
                                    value.find_first_not_of("0123456789abcdef") == std::string::npos))
          << line;
    }
    pos = end + 1;
  }
  const std::vector<std::string> want = {
      "TOLV_CODE_SERVER_VERSION",   "TOLV_CODE_SERVER_ARM64_SHA256", "TOLV_CODE_SERVER_AMD64_SHA256",
      "TOLV_MISE_VERSION",          "TOLV_MISE_ARM64_SHA256",        "TOLV_MISE_AMD64_SHA256",
      "TOLV_MISE_NPM_ARM64_SHA256", "TOLV_MISE_NPM_AMD64_SHA256",    "TOLV_GH_VERSION",
      "TOLV_GH_ARM64_SHA256",       "TOLV_GH_AMD64_SHA256",
  };
  EXPECT_EQ(names, want);
  // The newlines on both sides make this match the whole line, so a longer version that merely
  // begins with the same digits does not pass. Raising a pinned version means changing it here
  // too.
  EXPECT_NE(list.find("\nTOLV_CODE_SERVER_VERSION=4.145.0\n"), std::string::npos);
  EXPECT_NE(list.find("\nTOLV_MISE_VERSION=2026.10.25\n"), std::string::npos);
  EXPECT_NE(list.find("\nTOLV_GH_VERSION=2.103.3\n"), std::string::npos);
}

TEST(ToolLibraryTest, EveryScriptDefinesTheToolFunctionsItRuns) {
  for (std::string_view name : ScriptNames()) {
    base::Error err = CheckToolCalls(*ScriptByName(name));
    EXPECT_FALSE(err) << name << ": " << err.message();
  }
  // The library must also be complete by itself, as ScriptNames does not include it.
  base::Error lib = CheckToolCalls(ToolLibrary());
  EXPECT_FALSE(lib) << lib.message();
}

TEST(ToolLibraryTest, ToolCallCheckFindsMissingFunctions) {
  struct Case {
    std::string script;
    std::string missing;  // empty: passes
  };
  // The first four scripts put the call at the start of a line, inside a command substitution,
  // after "if !" and after "&&". In the fifth, tolv_a is defined but its body runs tolv_b, which
  // is not. The sixth passes because the definition is there.
  const std::vector<Case> cases = {
      {"set -e\ntolv_install_chromium\n", "tolv_install_chromium"},
      {"x=$(tolv_tool_version </dev/null)\n", "tolv_tool_version"},
      {"if ! tolv_download_tool a b c; then exit 1; fi\n", "tolv_download_tool"},
      {"true && tolv_cache_chromium install\n", "tolv_cache_chromium"},
      {"tolv_a() {\n  tolv_b\n}\n", "tolv_b"},
      {"tolv_a() {\n  :\n}\ntolv_a\n", ""},
      // Variables, words that are not commands and here-document data are no calls.
      {"tolv_root=/x\necho tolv_b \"$tolv_root\"\n", ""},
      {"python3 - <<'P'\ntolv_c()\nP\n", ""},
      {"echo 'tolv_d; tolv_e'\n", ""},
      {"# tolv_f runs later\n", ""},
  };
  for (const Case& c : cases) {
    base::Error err = CheckToolCalls(c.script);
    if (c.missing.empty()) {
      EXPECT_FALSE(err) << c.script << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.script;
      EXPECT_NE(err.message().find(c.missing), std::string::npos) << err.message();
    }
  }
  // The library without its last piece no longer carries what its
  // Chromium installer runs.
  const std::string& lib = ToolLibrary();
  // Cuts the library at the comment that opens its last piece. If that comment were reworded, find
  // would give npos, the whole library would be kept, no error would come back and the next
  // assertion would fail.
  const std::string four = lib.substr(0, lib.find("# Domestic Debian security mirrors"));
  base::Error err = CheckToolCalls(four);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("tolv_cache_chromium"), std::string::npos);
}


// A provisioning run as the guest runs it, in a mount
// namespace whose /usr/local, /etc and /var/lib are scratch folders kept
// between runs: sudo, systemctl and xdg-mime are stand-ins, and sudo keeps
// a line per command it runs.
class ProvisionRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runs mount over system folders and so need a private mount namespace. When the test is
    // skipped here root_ is still empty, which TearDown checks before it removes anything.
    if (std::system("unshare -m true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "no mount namespace here (needs root)";
    }
    // The process number and the test name keep tests that run at the same time out of each
    // other's folders; leftovers under the same name are cleared next.
    root_ = std::filesystem::temp_directory_path() /
            ("provision-run-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    // etc is left out on purpose: were it already there, cp -a below would place its copy inside
    // it as etc/etc. The copy is needed because the mount hides the machine's own /etc from the
    // script, including its accounts.
    for (const char* d : {"usr/local", "var/lib", "stub"}) std::filesystem::create_directories(root_ / d);
    ASSERT_EQ(std::system(("cp -a /etc " + (root_ / "etc").string()).c_str()), 0);
    // The folders a guest image has.
    for (const char* d : {"usr/local/bin", "usr/local/lib", "etc/systemd/system", "etc/sudoers.d"}) {
      std::filesystem::create_directories(root_ / d);
    }
    // Drops the options -n, -H and -u with its user, logs the rest and runs it as the current
    // user. A command meant for another account therefore still runs as root here.
    Put("stub/sudo",
        "#!/bin/bash\n"
        "while [ $# -gt 0 ]; do case \"$1\" in -n|-H) shift;; -u) shift 2;; *) break;; esac; done\n"
        "printf 'sudo %s\\n' \"$*\" >>\"$PROVISION_LOG\"\n"
        "exec \"$@\"\n");
    Put("stub/tee",
        "#!/bin/sh\nprintf 'tee %s\\n' \"$*\" >>\"$PROVISION_LOG\"\n"
        "exec /usr/bin/tee \"$@\"\n");
    // Status 3 is what systemctl gives for a unit that is not active, so the script sees no
    // running session. Other calls succeed without doing anything.
    Put("stub/systemctl", "#!/bin/sh\n[ \"$1\" = is-active ] && exit 3\nexit 0\n");
    Put("stub/xdg-mime", "#!/bin/sh\nexit 0\n");
    Use(ClaudeDesktopProvisionScript());
    Put("run.sh",
        "#!/bin/bash\nset -e\nR=\"$1\"\n"
        "mount --make-rprivate /\n"
        "for d in usr/local etc var/lib; do mount --bind \"$R/$d\" \"/$d\"; done\n"
        "export PATH=\"$R/stub:$PATH\" USER=tolv PROVISION_LOG=\"$R/log\"\n"
        ": >\"$PROVISION_LOG\"\n"
        "exec /bin/bash -se <\"$R/script.sh\"\n");
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  void Put(const std::string& name, const std::string& text) {
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // mode is set and before a run uses the file.
    std::ofstream(root_ / name) << text;
    std::filesystem::permissions(root_ / name, std::filesystem::perms(0755));
  }

  // The script the runs run.
  void Use(const std::string& text) { std::ofstream(root_ / "script.sh") << text; }

  // Runs the script once; the files it wrote, as sudo saw them.
  std::vector<std::string> Run() {
    sudos_ = 0;
    const std::string cmd = "unshare -m /bin/bash " + (root_ / "run.sh").string() + " " +
                            root_.string() + " >" + (root_ / "out").string() + " 2>&1";
    // A failed run shows its captured output in the message and goes on, so the caller still gets
    // the list of what was written.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << Read("out");
    std::vector<std::string> tees;
    std::istringstream log(Read("log"));
    for (std::string line; std::getline(log, line);) {
      // "tee /etc/sudoers.d/phone-desktop" gives the path after its first four characters; with no
      // further space, it runs to the end of the line. A "sudo tee" line begins with sudo and
      // counts only as a sudo call, so one write is not listed twice.
      if (line.starts_with("tee ")) tees.push_back(line.substr(4, line.find(' ', 4) - 4));
      if (line.starts_with("sudo ")) ++sudos_;
    }
    return tees;
  }

  std::string Read(const std::string& name) {
    // A file that is missing reads as an empty string, with no error. Checks against a program's
    // text still notice it, because the text differs.
    std::ifstream in(root_ / name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A guest path inside the scratch folders.
  std::filesystem::path At(std::string_view guest) { return root_ / std::string(guest.substr(1)); }

  // Keeps the permission bits together with the setuid, setgid and sticky bits. stat follows
  // links, and a failed call is reported and gives mode 0.
  unsigned ModeOf(std::string_view guest) {
    struct stat st{};
    EXPECT_EQ(::stat(At(guest).c_str(), &st), 0) << guest;
    return st.st_mode & 07777;
  }

  std::filesystem::path root_;
  int sudos_ = 0;  // in the last run
};

TEST_F(ProvisionRun, WritesOnlyWhenTheTextTheUserOrAFileChanged) {
  const std::vector<std::string> all = WritesOf(ClaudeDesktopProvisionScript());
  ASSERT_FALSE(all.empty());
  // The run must write the same paths in the same order as the text lists them, so no write may
  // depend on the state of a fresh guest.
  ASSERT_EQ(Run(), all);
  // A few privileged steps, not one or two per file: the root shell, the
  // work user's link handler and the stamp.
  EXPECT_LE(sudos_, 3) << Read("log");
  EXPECT_EQ(Read("etc/workbench/desktop-openbox.xml"),
            *Program("/etc/workbench/desktop-openbox.xml"));
  EXPECT_EQ(ModeOf("/usr/local/libexec/display-governor"), 0755u);
  EXPECT_EQ(ModeOf("/etc/sudoers.d/claude-desktop-open"), 0440u);
  // Read joins its name to root_, and joining an absolute path would replace root_ and read the
  // machine's own file; hence the leading slash is cut off. The stamp ends with the work user,
  // which run.sh sets to tolv.
  const std::string stamp = Read(std::string(kProvisionStamp).substr(1));
  EXPECT_TRUE(stamp.ends_with(" tolv\n")) << stamp;
  EXPECT_EQ(ModeOf(kProvisionStamp), 0644u);

  // Nothing changed: nothing is written, the files stay as they are.
  EXPECT_EQ(Run(), std::vector<std::string>{});
  // Stricter than the empty list above: a skipped run may not call sudo at all, not even to look
  // at the stamp.
  EXPECT_EQ(Read("log"), "");
  EXPECT_EQ(ModeOf("/usr/local/libexec/display-governor"), 0755u);

  // A file gone, a file replaced by a link, a stamp of another text: the
  // whole provisioning runs again and restores the files and modes.
  std::filesystem::remove(At("/usr/local/libexec/display-governor"));
  EXPECT_EQ(Run(), all);
  EXPECT_EQ(ModeOf("/usr/local/libexec/display-governor"), 0755u);
  EXPECT_EQ(Read("usr/local/libexec/display-governor"),
            *Program("/usr/local/libexec/display-governor"));
  EXPECT_EQ(Run(), std::vector<std::string>{});

  // The session unit linked from a former install (no longer running) is
  // replaced by the file.
  const std::string unit = "/etc/systemd/system/desktop-session.service";
  // The file has to go first, as create_symlink fails when the name exists.
  std::filesystem::remove(At(unit));
  std::filesystem::create_symlink("/usr/local/lib/desktop-session.service", At(unit));
  EXPECT_EQ(Run(), all);
  // is_symlink looks at the entry itself and not at its target, so this shows that the link was
  // replaced rather than written through.
  EXPECT_FALSE(std::filesystem::is_symlink(At(unit)));
  EXPECT_EQ(Read(unit.substr(1)), *Program(unit));
  EXPECT_EQ(Run(), std::vector<std::string>{});

  // The user is right and only the text's part of the stamp is wrong, so the changed text alone
  // must bring on the run.
  std::ofstream(At(kProvisionStamp)) << "0000 tolv\n";
  EXPECT_EQ(Run(), all);
  // The same text and user give the same stamp again; nothing that varies from run to run, such as
  // a time, goes into it.
  EXPECT_EQ(Read(std::string(kProvisionStamp).substr(1)), stamp);

  // Download settings older than their source are derived again.
  std::ofstream(At("/etc/workbench/browser-control.json")) << R"({"workspace":"/w"})" << "\n";
  EXPECT_EQ(Run(), all);
  // The added space after the colon shows that the settings were read and written anew, not
  // copied. The derived file is now no older than its source, so the next run skips.
  EXPECT_EQ(Read("etc/workbench/desktop-downloads.json"), "{\"workspace\": \"/w\"}\n");
  EXPECT_EQ(Run(), std::vector<std::string>{});
}

TEST_F(ProvisionRun, ThePhoneDesktopFilesAreWrittenOnlyWhenTheyOrTheTextChanged) {
  // SetUp installs the Claude Desktop script, so this has to replace it before the first run.
  Use(PhoneDesktopProvisionScript());
  const std::vector<std::string> all = WritesOf(PhoneDesktopProvisionScript());
  ASSERT_EQ(all.size(), 9U);
  ASSERT_EQ(Run(), all);
  // The root shell and the stamp, not one or two per file.
  EXPECT_LE(sudos_, 2) << Read("log");
  EXPECT_EQ(ModeOf("/usr/local/lib/phone-desktop/control.py"), 0755u);
  // view.py is not among the three commands that get mode 0755, so it keeps the plain file mode.
  EXPECT_EQ(ModeOf("/usr/local/lib/phone-desktop/view.py"), 0644u);
  EXPECT_EQ(ModeOf("/etc/sudoers.d/phone-desktop"), 0440u);
  EXPECT_EQ(Read("usr/local/lib/phone-desktop/network.mjs"),
            *Program("/usr/local/lib/phone-desktop/network.mjs"));
  const std::string stamp = Read(std::string(kPhoneDesktopStamp).substr(1));
  EXPECT_TRUE(stamp.ends_with(" tolv\n")) << stamp;

  // Nothing changed: no sudo at all.
  EXPECT_EQ(Run(), std::vector<std::string>{});
  // The package check stands outside the skipped section and runs each time, so it too must manage
  // without sudo when there is nothing to install.
  EXPECT_EQ(Read("log"), "");

  // A file gone, or a stamp of another text or user: all of it again.
  std::filesystem::remove(At("/etc/sudoers.d/phone-desktop"));
  EXPECT_EQ(Run(), all);
  EXPECT_EQ(ModeOf("/etc/sudoers.d/phone-desktop"), 0440u);
  EXPECT_EQ(Run(), std::vector<std::string>{});
  std::ofstream(At(kPhoneDesktopStamp)) << "0000 tolv\n";
  EXPECT_EQ(Run(), all);
  EXPECT_EQ(Read(std::string(kPhoneDesktopStamp).substr(1)), stamp);

  // The browser services carry the same section, which skips the same way.
  const std::string& services = BrowserServices();
  const std::string& phone = PhoneDesktopProvisionScript();
  // The first line, set -euo pipefail, is cut off before the search because the browser services
  // run under their caller's options. The rest must appear unchanged, with the same stamp and
  // condition.
  EXPECT_NE(services.find(phone.substr(phone.find('\n') + 1)), std::string::npos);
}

}  // namespace
}  // namespace tolv::guest::guestpayload
