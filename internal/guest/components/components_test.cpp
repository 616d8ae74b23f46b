/*
 * Checks the texts this component assembles mostly by building them with different settings,
 * payloads and profiles and searching the result for exact fragments and their order. Two checks
 * go further and need bash on the test host: whole scripts are parsed with it, and the FUSE
 * settings step is cut out of the start script and run against a temporary file. The content
 * revision ties the groups together: the manifest tests take CurrentRevision as the current one,
 * the revision tests show which texts feed it, and the start scripts must carry it inside their
 * manifest literal. Expected fragments are literal copies of script wording, so an edit to a
 * script can need the matching edit here.
 */
#include "internal/guest/components/components.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/guest/guestpayload/payload.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::guest::components {
namespace {

using namespace std::chrono_literals;

// Upper-case digits fail too, because the revision is compared as text and not as a number.
bool IsLowerHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The quoted manifest literal that markGuestStart writes into a script.
std::string ManifestLiteral(const std::string& revision, const std::string& version) {
  // The raw strings keep the backslashes, since the script holds the JSON as a quoted Python
  // literal: the text searched for begins "{\"protocol\":1,\"revision\":\" with each backslash
  // present. The version goes in unescaped, so this helper only fits versions without quotes or
  // backslashes.
  return R"("{\"protocol\":1,\"revision\":\")" + revision + R"(\",\"app_version\":\")" + version +
         R"(\"}")";
}

// Runs `bash -n` over a script: the assembled text must at least parse.
std::string BashSyntaxError(const std::string& script) {
  // With -n bash reads the script from standard input and parses it without running any command,
  // so scripts full of sudo calls can be checked on the test host.
  proc::Command cmd;
  cmd.name = "/bin/bash";
  cmd.args = {"-n"};
  cmd.in = proc::Input::Data(script);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto out = proc::Run(ctx, std::move(cmd));
  cancel();
  // An empty result means that the script parsed. A non-zero exit yields bash's own message with
  // the place of the syntax error; any other failure, such as bash not starting, yields the
  // error's message, so it cannot pass for success either.
  if (out) return {};
  if (auto* e = base::As<proc::ExitError>(out.error())) return e->stderr_tail();
  return out.error().message();
}

// Sets or removes TOLV_GUEST_THEME for one scope and puts the earlier state back at its end. The
// environment belongs to the whole process, so a value left behind would change EnvironmentScript
// in later tests; keep each guard in a block of its own.
class ThemeEnv {
 public:
  // Passing nullptr removes the variable, while "" sets it to an empty value; the preamble test
  // uses both.
  explicit ThemeEnv(const char* value) {
    // The old value is copied before the environment changes, because the pointer from getenv may
    // no longer be valid after setenv or unsetenv. The comma keeps both assignments under the one
    // if.
    if (const char* old = std::getenv("TOLV_GUEST_THEME")) old_ = old, had_ = true;
    if (value) {
      ::setenv("TOLV_GUEST_THEME", value, 1);
    } else {
      ::unsetenv("TOLV_GUEST_THEME");
    }
  }
  ~ThemeEnv() {
    if (had_) {
      ::setenv("TOLV_GUEST_THEME", old_.c_str(), 1);
    } else {
      ::unsetenv("TOLV_GUEST_THEME");
    }
  }

 private:
  std::string old_;
  // Separate from old_ because a variable that was set but empty must come back as empty, not be
  // removed.
  bool had_ = false;
};

TEST(Manifest, CurrentComparesProtocolRevisionAndMarkerOnly) {
  const std::string rev = CurrentRevision();
  ASSERT_TRUE(IsLowerHex64(rev)) << rev;
  struct Case {
    const char* name;
    GuestManifest manifest;
    bool current;
  };
  // Each row after the first changes one field of the first, so a wrong result points at that
  // field. The row of 64 times "a" is a well-formed revision that differs, and the upper-case row
  // shows that the comparison is exact to the letter.
  const Case cases[] = {
      {"current", {1, rev, "0.2.5", false}, true},
      {"other app version", {1, rev, "9.9.9", false}, true},
      {"no app version", {1, rev, "", false}, true},
      {"marker present", {1, rev, "0.2.5", true}, false},
      {"other protocol", {2, rev, "0.2.5", false}, false},
      {"no protocol", {0, rev, "0.2.5", false}, false},
      {"other revision", {1, std::string(64, 'a'), "0.2.5", false}, false},
      {"no revision", {1, std::string(), "0.2.5", false}, false},
      {"upper-case revision", {1, [] { std::string r = CurrentRevision(); for (char& c : r) c = static_cast<char>(std::toupper(c)); return r; }(), "0.2.5", false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.manifest.Current(), c.current) << c.name;
}

TEST(Manifest, ReadSetsUpdatingFromTheMarker) {
  // The text has no "updating" key, so the flag seen below can only come from ReadManifest's
  // second argument.
  const std::string text = R"({"protocol":1,"revision":")" + CurrentRevision() +
                           R"(","app_version":"0.1.0"})";
  auto plain = ReadManifest(text, false);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_TRUE(plain->Current());
  auto marked = ReadManifest(text, true);
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->updating);
  EXPECT_FALSE(marked->Current());
  // Broken JSON and a protocol given as a string are both errors, not a manifest with default
  // values.
  EXPECT_FALSE(ReadManifest("{not json", false));
  EXPECT_FALSE(ReadManifest(R"({"protocol":"1"})", false));
}

TEST(Manifest, EncodesCompactInKeyOrderWithoutUpdating) {
  // updating is false here and therefore left out by OmitEmpty; the other keys follow the order of
  // JsonFields.
  GuestManifest m{1, std::string(64, 'b'), "0.2.5", false};
  auto text = json::Encode(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"protocol":1,"revision":")" + std::string(64, 'b') +
                       R"(","app_version":"0.2.5"})");
}

TEST(Revision, IsTheDigestOfTheFiveTextsJoinedByNul) {
  // The length must be given, because the constructor without it would stop at the first NUL. It
  // is 21 characters of label plus four pairs of NUL and letter: 21 + 4 * 2 = 29. Letters rather
  // than digits follow each \0, since an octal digit would be read as part of the escape.
  std::string joined("tolv-guest-protocol-1\0a\0b\0c\0d", 29);
  EXPECT_EQ(RevisionOfTexts("a", "b", "c", "d"), crypto::Sha256Hex(joined));
  EXPECT_EQ(CurrentRevision(), RevisionFor(BuiltinPayload()));
  // The fourth text is the pinned release list followed by the tool library. The order counts:
  // swapping the two would give another digest.
  EXPECT_EQ(CurrentRevision(),
            RevisionOfTexts(BasePackageScript(), EnvironmentFixedPart(), componentStartScript(),
                            BuiltinPayload().pinned_release_list + BuiltinPayload().tool_library));
}

TEST(Revision, ChangesWithAnyByteOfTheTexts) {
  const std::string base = BasePackageScript(), env(EnvironmentFixedPart()),
                    start = componentStartScript(), tools = "TOLV_GH_VERSION=2.0.0\n";
  const std::string rev = RevisionOfTexts(base, env, start, tools);
  // Inverts the lowest bit of one byte in a copy, so the result differs from the input for any
  // byte value while the length stays the same. The position must lie inside the text. The calls
  // below cover the middle, the first and the last byte.
  auto flip = [](std::string s, size_t at) {
    s[at] ^= 1;
    return s;
  };
  EXPECT_NE(rev, RevisionOfTexts(flip(base, base.size() / 2), env, start, tools));
  EXPECT_NE(rev, RevisionOfTexts(base, flip(env, 0), start, tools));
  EXPECT_NE(rev, RevisionOfTexts(base, env, flip(start, start.size() - 1), tools));
  EXPECT_NE(rev, RevisionOfTexts(base, env, start, flip(tools, 3)));
  // Moving a byte from one text to the next is a change too.
  EXPECT_NE(RevisionOfTexts("ab", "c", start, tools), RevisionOfTexts("a", "bc", start, tools));

  // The payload's texts reach the revision through the start script and
  // the tool functions.
  Payload p = BuiltinPayload();
  const std::string builtin = RevisionFor(p);
  // A text added to Payload has to be added to this list by hand to be covered.
  for (auto member : {&Payload::client_runtime, &Payload::browser_services,
                      &Payload::desktop_provision, &Payload::tool_library,
                      &Payload::pinned_release_list}) {
    // Starts from the unchanged payload in each round, so one text differs at a time and a failure
    // belongs to that member alone.
    Payload changed = p;
    changed.*member += "echo x\n";
    EXPECT_NE(RevisionFor(changed), builtin);
  }
}

TEST(Revision, StaysWithSettingsManagedVariantMirrorStepAndProfile) {
  // The literal contains CurrentRevision, so finding it in every variant proves that timezone,
  // locale, managed form and profile leave the recorded revision alone. With a profile it also
  // shows that the rewriting does not touch the manifest.
  const std::string literal = ManifestLiteral(CurrentRevision(), "0.2.5");
  auto profile = guestprofile::New({});
  ASSERT_TRUE(profile) << profile.error().message();
  const ScriptSettings variants[] = {
      {"UTC", "en_US.UTF-8", "en-US", false, nullptr, "0.2.5"},
      {"Asia/Shanghai", "zh_CN.UTF-8", "zh-CN", false, nullptr, "0.2.5"},
      {"UTC", "en_US.UTF-8", "en-US", true, nullptr, "0.2.5"},
      {"UTC", "en_US.UTF-8", "en-US", false, &*profile, "0.2.5"},
  };
  for (const auto& s : variants) {
    const std::string script = StartScript(s);
    EXPECT_NE(script.find(literal), std::string::npos) << s.timezone << " managed=" << s.managed_host;
  }
  // The mirror step is no part of any revision text.
  const std::string mirror = DebianMirrorStep("nju", BuiltinDebianSources());
  EXPECT_EQ(componentStartScript().find("TOLV_DEBIAN_MIRRORS"), std::string::npos);
  EXPECT_NE(mirror.find("TOLV_DEBIAN_MIRRORS"), std::string::npos);
}

TEST(ToolVersions, FromThePinnedList) {
  auto none = RequiredToolVersionsFrom("");
  // An empty list still gives the two entries that do not depend on it.
  EXPECT_EQ(none, (std::map<std::string, std::string>{
                      {"chromium", "Debian security repository"},
                      {"claude", "官方最新版（下载时解析）"}}));
  // The comment line, the unknown TOLV_OTHER and the checksum line must not produce entries; only
  // the three known version names do. Values are taken as written, so mise keeps its leading "v".
  auto all = RequiredToolVersionsFrom(
      "# pinned\nTOLV_CODE_SERVER_VERSION=4.96.4\nTOLV_MISE_VERSION=v2025.1.0\n"
      "TOLV_GH_VERSION=2.65.0\nTOLV_OTHER=1\nTOLV_GH_SHA256=x=y\n");
  EXPECT_EQ(all, (std::map<std::string, std::string>{
                     {"chromium", "Debian security repository"},
                     {"claude", "官方最新版（下载时解析）"},
                     {"code_server", "4.96.4"},
                     {"mise", "v2025.1.0"},
                     {"gh", "2.65.0"}}));
  // Split at the first "=": the rest of the line is the value.
  auto eq = RequiredToolVersionsFrom("TOLV_MISE_VERSION=a=b");
  EXPECT_EQ(eq.at("mise"), "a=b");
  // Three entries are the two fixed ones and mise; code_server and gh are absent rather than
  // present with an empty version.
  EXPECT_EQ(eq.size(), 3u);
  // What this build carries: the pinned releases.
  EXPECT_EQ(RequiredToolVersions(), RequiredToolVersionsFrom(BuiltinPayload().pinned_release_list));
  // These versions repeat the built-in pinned list on purpose of the check, so they change
  // together with that list.
  EXPECT_EQ(RequiredToolVersions(), (std::map<std::string, std::string>{
                                        {"chromium", "Debian security repository"},
                                        {"claude", "官方最新版（下载时解析）"},
                                        {"code_server", "4.145.0"},
                                        {"mise", "2026.10.25"},
                                        {"gh", "2.103.3"}}));
}

TEST(Payload, PlacesStillEmptyInThisBuild) {
  // The guest payload texts that other parts of the program provide. When
  // one is wired in, its name leaves this list (and the revision changes).
  EXPECT_EQ(EmptyPayloadPlaces(), std::vector<std::string>{});
  // The browser services script is carried whole, with its controller.
  EXPECT_EQ(BuiltinPayload().browser_services, guestpayload::BrowserServices());
  EXPECT_NE(componentStartScript().find("sudo tee /usr/local/lib/browser-agent.mjs >/dev/null <<'TOLV_BROWSER_AGENT'\n"),
            std::string::npos);
  EXPECT_NE(SetupScript(nullptr).find(guestpayload::BrowserServices()), std::string::npos);
  // Only the opening of the here-document is looked for; that its body is not empty follows from
  // the empty list of places above.
  EXPECT_NE(componentStartScript().find("<<'CLIENT_RUNTIME'\n"), std::string::npos);
  // The account launcher is carried: step 6 writes it.
  EXPECT_NE(componentStartScript().find("<<'TOLV_CLAUDE_ACCOUNT'\n#!/usr/bin/env python3\n"),
            std::string::npos);
}

TEST(Payload, TheClaudeDesktopSessionFilesAreWrittenWithTheComponents) {
  // A start of Claude Desktop finds its files and their stamp in place and
  // writes nothing: the components write them after the browser services,
  // on an ordinary and on a managed host, with the same text the start
  // runs (so its stamp matches).
  const std::string& provision = guestpayload::ClaudeDesktopProvisionScript();
  ASSERT_FALSE(provision.empty());
  EXPECT_EQ(BuiltinPayload().desktop_provision, provision);
  for (const std::string& s : {componentStartScript(), managedComponentStartScript()}) {
    const size_t browser = s.find(guestpayload::BrowserServices());
    const size_t desktop = s.find(provision);
    // Both positions must be real before they are compared: npos is the largest size_t, so a
    // missing provision text would otherwise count as coming after the browser services.
    ASSERT_NE(browser, std::string::npos);
    ASSERT_NE(desktop, std::string::npos);
    EXPECT_GT(desktop, browser);
    EXPECT_LT(desktop, s.find("Services ready. Timezone=%s Locale=%s Browser=%s"));
  }
}

TEST(Preamble, QuotesValuesAndAddsTheThemeOnlyWhenValid) {
  ScriptSettings s{"America/New_York", "en US.UTF-8", "zh-CN", false, nullptr, ""};
  {
    ThemeEnv theme(nullptr);
    const std::string text = EnvironmentScript(s);
    // Compares the whole beginning: three variable lines in this order, then the fixed part
    // directly after them. The timezone needs no quotes, while the space in the locale forces
    // single quotes.
    EXPECT_TRUE(text.starts_with("TOLV_TZ=America/New_York\nTOLV_LOCALE='en US.UTF-8'\n"
                                 "export BROWSER_LANG=zh-CN\n" +
                                 std::string(EnvironmentFixedPart())))
        << text.substr(0, 200);
    EXPECT_EQ(text.find("GUEST_THEME="), std::string::npos);
  }
  // The match is exact: an empty value, a capital letter or a trailing space is enough to leave
  // the theme out.
  for (const char* other : {"", "Dark", "light ", "blue"}) {
    ThemeEnv theme(other);
    EXPECT_EQ(EnvironmentScript(s).find("GUEST_THEME="), std::string::npos) << other;
  }
  for (const char* valid : {"light", "dark"}) {
    ThemeEnv theme(valid);
    // The theme line stands right after the browser language, so it is set before the fixed part
    // runs.
    EXPECT_NE(EnvironmentScript(s).find("export BROWSER_LANG=zh-CN\nGUEST_THEME=" +
                                        std::string(valid) + "\n"),
              std::string::npos);
  }
  // A value that would be shell text stays a value.
  s.timezone = "x$(touch /tmp/p)'y";
  // A single quote cannot stand inside single quotes, so the quoting closes them, adds the quote
  // in double quotes and opens them again: 'x$(touch /tmp/p)' then "'" then 'y'. The shell joins
  // the three pieces into the original value and does not run the command substitution.
  EXPECT_TRUE(EnvironmentScript(s).starts_with("TOLV_TZ='x$(touch /tmp/p)'\"'\"'y'\n"));
  s.locale = "";
  // An empty value is written as a pair of quotes, so the assignment stays explicit.
  EXPECT_NE(EnvironmentScript(s).find("TOLV_LOCALE=''\n"), std::string::npos);
}

// Every here-document an assembled script opens is closed, no token or
// include line is left, and every tolv_ function the script calls is
// defined in the script itself.
std::set<std::string> ExpectWellFormed(const std::string& name, const std::string& script) {
  // "@@" marks a token and a line starting with "#@ " an include; either one left over means that
  // a text was not fully assembled.
  EXPECT_EQ(script.find("@@"), std::string::npos) << name;
  EXPECT_EQ(script.find("\n#@ "), std::string::npos) << name;
  EXPECT_EQ(BashSyntaxError(script), "") << name;
  std::set<std::string> defined, called;
  // A definition is a name at the start of a line, after optional indentation, followed by "() {".
  // The pattern is static so that it is compiled once for all scripts.
  static const std::regex def(R"((?:^|\n)[ \t]*(tolv_[a-z0-9_]+)\(\) *\{)");
  for (std::sregex_iterator it(script.begin(), script.end(), def), end; it != end; ++it) {
    defined.insert((*it)[1]);
  }
  // A call is a name where a command can start (line start, after ; | & ( ! or after then, do,
  // else) and followed by a blank, a line end, ";" or ")". So $(tolv_x) counts, while the
  // definition tolv_x() and the assignment tolv_x=1 do not.
  static const std::regex call(R"((?:^|[\n;|&(!]|then|do|else)[ \t]*(tolv_[a-z0-9_]+)(?:[ \t\n;)]|$))");
  for (std::sregex_iterator it(script.begin(), script.end(), call), end; it != end; ++it) {
    called.insert((*it)[1]);
  }
  for (const auto& f : called) EXPECT_TRUE(defined.contains(f)) << name << " calls " << f;
  // The calls are returned so that a test can also require particular functions to be in use.
  return called;
}

TEST(Scripts, AreWellFormed) {
  ScriptSettings s{"UTC", "en_US.UTF-8", "en-US", false, nullptr, "0.2.5"};
  const auto called = ExpectWellFormed("start", StartScript(s));
  // These must be among the calls found. If the call pattern matched nothing, the check that every
  // called function is defined would pass without testing anything.
  for (const char* f : {"tolv_apt_get", "tolv_as_work", "tolv_work_cat", "tolv_random_hex",
                        "tolv_locale_present"}) {
    EXPECT_TRUE(called.contains(f)) << f;
  }
  s.managed_host = true;
  ExpectWellFormed("managed start", StartScript(s));
  ExpectWellFormed("setup", SetupScript(nullptr));
  ExpectWellFormed("apt preamble", AptPreamble("auto"));
  ExpectWellFormed("component", componentStartScript());
  ExpectWellFormed("managed component", managedComponentStartScript());
}

TEST(Scripts, ComponentStepsInOrder) {
  const std::string s = componentStartScript();
  const char* marks[] = {
      "usermod -c ''",              // 1: the account comment
      "<<'TOLV_APT_BOOTSTRAP'",     // 2
      "<<'DATA_RELOCATE'",          // 3
      "/etc/tolv /etc/workbench",   // 4
      "<<'TOLV_CLAUDE_ACCOUNT'",    // 6
      "<<'TOLV_CLAUDE_SHIM'",       // 7
      "<<'TOLV_EDITOR_THEME'",      // 9
      "<<'FONTCONFIG'",             // 10
      "<<'PYCONTROL'", "<<'PYCODE'", "<<'PYTHEME'", "<<'PYEDITOR'",
      "Services ready. Timezone=%s Locale=%s Browser=%s",
  };
  size_t at = 0;
  for (const char* m : marks) {
    // Each search starts where the previous mark was found, so a mark that only occurs earlier in
    // the script is not found and the test stops there. This is what checks the order, not just
    // the presence.
    size_t next = s.find(m, at);
    ASSERT_NE(next, std::string::npos) << m;
    at = next;
  }
  // The shim is the two-line program.
  EXPECT_NE(s.find("<<'TOLV_CLAUDE_SHIM'\n#!/bin/sh\nexec /usr/local/libexec/claude-account run "
                   "\"$ACCOUNT_PROFILE_ID\" \"$@\"\nTOLV_CLAUDE_SHIM\n"),
            std::string::npos);
  // On an ordinary host the workspace is the directory the script runs in; the managed form takes
  // it from TOLV_WORKSPACE or falls back to the work account's home.
  EXPECT_NE(s.find("tolv_workspace=\"$PWD\"\n"), std::string::npos);
}

// The start lets the work account mount project folders with allow_other:
// run on a copy of the system's FUSE settings, the step adds the setting
// once, keeps what was there, and a second start changes nothing.
TEST(Scripts, StartAllowsUsersToMountForOthers) {
  ScriptSettings s{"UTC", "en_US.UTF-8", "en-US", false, nullptr, "0.2.5"};
  const std::string script = StartScript(s);
  // The opening line of the step, used to find it in the assembled script. The -x of grep demands
  // a whole line, so a commented-out setting does not count as set.
  const std::string first = "if ! grep -qxE '[[:space:]]*user_allow_other[[:space:]]*' /etc/fuse.conf";
  const size_t at = script.find(first);
  ASSERT_NE(at, std::string::npos);
  // The step is cut at the first "fi" that stands alone on a line without indentation; the 4 added
  // below covers "\nfi\n" itself. The step must therefore stay one if block, with any inner "fi"
  // indented.
  const size_t end = script.find("\nfi\n", at);
  ASSERT_NE(end, std::string::npos);
  std::string step = script.substr(at, end + 4 - at);
  platform::testing::TempDir dir;
  const std::string conf = dir.path() + "/fuse.conf";
  // Redirects every mention of the system file to the copy; 14 is the length of "/etc/fuse.conf".
  // The loop searches from the beginning each time and ends because the replacement does not
  // contain the searched path.
  for (size_t p; (p = step.find("/etc/fuse.conf")) != std::string::npos;) step.replace(p, 14, conf);
  // WritePrivateFile returns an error value, so false means success. The file starts with the
  // setting commented out, the case that a plain text search would mistake for present.
  ASSERT_FALSE(platform::WritePrivateFile(conf, "# mount_max = 1000\n#user_allow_other\n"));
  // A shell function named sudo runs its arguments directly, so the step needs no root rights
  // here. Writing the step twice in one run stands for two starts of the environment.
  const std::string run = "sudo() { \"$@\"; }\n" + step + step;
  proc::Command cmd;
  cmd.name = "bash";
  // With -e any failing command ends the run with an error, and -u does the same for an unset
  // variable, so a broken step cannot go unnoticed.
  cmd.args = {"-euc", run};
  auto ran = proc::Run(base::Context::Background(), std::move(cmd));
  ASSERT_TRUE(ran) << ran.error().message();
  std::ifstream in(conf);
  std::stringstream text;
  text << in.rdbuf();
  // Both original lines are kept and the setting appears once although the step ran twice.
  EXPECT_EQ(text.str(), "# mount_max = 1000\n#user_allow_other\nuser_allow_other\n");
}

TEST(Scripts, ManagedVariantRunsWorkStepsAsTheWorkAccount) {
  const std::string ordinary = componentStartScript();
  const std::string managed = managedComponentStartScript();
  // Each fragment must be in the managed script and absent from the ordinary one, so the test also
  // fails when managed behaviour leaks into ordinary hosts.
  for (const char* m : {"$(sudo -n -u tolv id -un)", "sudo -n -u tolv -H python3 - /home/tolv \"$(date",
                        "<<'WORK_CACHE_MIGRATE'", "<<'TOLV_WORK_CREDS'", "<<'TOLV_WORK_EDITOR'",
                        "tolv_user_home=/home/tolv\n", "sudo -n cat --",
                        "tolv_workspace=\"${TOLV_WORKSPACE:-/home/tolv}\"",
                        "/home/tolv/.config/tolv /home/tolv/.config/workbench 0700"}) {
    EXPECT_NE(managed.find(m), std::string::npos) << m;
    EXPECT_EQ(ordinary.find(m), std::string::npos) << m;
  }
  EXPECT_NE(managedGuestMigrationScript().find("<<'WORK_CACHE_MIGRATE'"), std::string::npos);
  // The migration is contained in the managed script as one unbroken text, not as scattered parts.
  EXPECT_NE(managed.find(managedGuestMigrationScript()), std::string::npos);
}

TEST(Scripts, MarkGuestStartFramesTheScript) {
  const std::string framed = markGuestStart("false\n", "0.2.5");
  EXPECT_TRUE(framed.starts_with("set -euo pipefail\nsudo python3 - <<'TOLV_COMPONENT_UPDATE'\n"));
  // The script stands in parentheses, so it runs in a subshell and its variables or an exit stay
  // inside. Under the leading set -e a failure, such as this "false", ends the frame before the
  // manifest part that follows.
  const size_t update = framed.find("TOLV_COMPONENT_UPDATE\n(\nfalse\n)\n");
  const size_t manifest = framed.find("<<'TOLV_COMPONENT_MANIFEST'");
  ASSERT_NE(update, std::string::npos) << framed;
  ASSERT_NE(manifest, std::string::npos);
  EXPECT_LT(update, manifest);
  // The version is escaped twice, first as JSON and then as a Python string. For the version 1"2\3
  // below, JSON gives 1\"2\\3 and the Python literal 1\\\"2\\\\3.
  EXPECT_NE(framed.find("manifest = " + ManifestLiteral(CurrentRevision(), "0.2.5") + "\n"),
            std::string::npos);
  // A version with quotes stays inside the Python literal.
  EXPECT_NE(markGuestStart("true", "1\"2\\3").find(R"(\"app_version\":\"1\\\"2\\\\3\"})"),
            std::string::npos);
}

TEST(Scripts, StartAndSetupAreRewrittenForTheProfile) {
  guestprofile::Options o;
  o.username = "kestrel";
  o.browser_username = "wren";
  auto profile = guestprofile::New(o);
  ASSERT_TRUE(profile) << profile.error().message();
  // The managed form is chosen because it runs steps as the work account, which gives the
  // profile's user name a place to appear.
  ScriptSettings s{"UTC", "en_US.UTF-8", "en-US", true, &*profile, "0.2.5"};
  const std::string start = StartScript(s);
  EXPECT_NE(start.find("sudo -n -u kestrel id -un"), std::string::npos);
  EXPECT_NE(start.find("-o wren -g wren /home/wren/.vnc"), std::string::npos);
  // Not one path of the built-in browser account may remain; a partly rewritten script would use
  // two homes.
  EXPECT_EQ(start.find("/home/tolv-browser"), std::string::npos);
  const std::string setup = SetupScript(&*profile);
  EXPECT_NE(setup.find("getpwnam('wren')"), std::string::npos);
  EXPECT_NE(setup.find("\"/home/wren\""), std::string::npos);
  EXPECT_EQ(SetupScript(nullptr).find("wren"), std::string::npos);
  // Without a profile nothing is rewritten.
  s.profile = nullptr;
  EXPECT_NE(StartScript(s).find("-o tolv-browser -g tolv-browser /home/tolv-browser/.vnc"),
            std::string::npos);
}

TEST(Scripts, SetupHoldsTheBootstrapAndTheBasePackages) {
  const std::string setup = SetupScript(nullptr);
  // The bootstrap comes first, directly followed by the base packages, which are installed through
  // APT.
  EXPECT_TRUE(setup.starts_with(AptBootstrapStep() + "\n" + BasePackageScript()));
  for (const char* pkg : {"locales", "tzdata", "iproute2", "iptables", "tigervnc-standalone-server",
                          "openbox", "xdg-utils", "x11-xserver-utils", "tigervnc-tools", "novnc",
                          "websockify", "fonts-noto-cjk", "fonts-noto-color-emoji", "python3-xlib",
                          "xsettingsd"}) {
    // The leading space makes the name match at the start of a word, not in the middle of another
    // package's name.
    EXPECT_NE(setup.find(std::string(" ") + pkg), std::string::npos) << pkg;
  }
  EXPECT_NE(setup.find("The browser requires its own ordinary account and home directory."),
            std::string::npos);
}

TEST(Scripts, AptPreambleQuotesTheChoiceAndTheSources) {
  const std::string text =
      AptPreamble("it's", {"https://deb.example", "https://a.example", "https://b.example"});
  EXPECT_TRUE(text.starts_with("#!/bin/sh\n" + AptBootstrapStep() + "\n"));
  // The choice passes through shell quoting like the other values: it's becomes 'it'"'"'s'. The
  // addresses contain nothing that needs quotes and stay bare.
  EXPECT_NE(text.find("<<'TOLV_DEBIAN_MIRRORS'\ndebian_mirror_choice='it'\"'\"'s'\n"
                      "debian_official=https://deb.example\ndebian_nju=https://a.example\n"
                      "debian_ustc=https://b.example\n"),
            std::string::npos);
  // No choice is written as an empty value, so the variable is still assigned.
  EXPECT_NE(AptPreamble("").find("debian_mirror_choice=''\n"), std::string::npos);
  EXPECT_NE(AptBootstrapStep().find("security_archive=deb.debian.org/debian-security\n"),
            std::string::npos);
}

TEST(Scripts, AssembledTextByName) {
  EXPECT_TRUE(AssembledText("browser_control.sh").find("<<'PYCONTROL'\n") != std::string::npos);
  // The text comes back assembled, with its include lines already replaced by their content.
  EXPECT_EQ(AssembledText("browser_control.sh").find("#@ "), std::string::npos);
  EXPECT_EQ(AssembledText("no-such-text"), "");
}

}  // namespace
}  // namespace tolv::guest::components
