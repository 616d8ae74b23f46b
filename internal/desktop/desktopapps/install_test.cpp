// Installing, updating and removing a plugin desktop application: the
// install variables read from the fixture plugin, the composed scripts,
// the install script's resolving and downloading functions run by bash
// against a recording curl, the install and removal scripts' refusals run
// locally with recording shims, and their static checks.
#include "internal/desktop/desktopapps/install.h"

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/text.h"
#include "internal/desktop/desktopapps/route.h"
#include "internal/desktop/claudedesktop/test_util.h"
#include "internal/guest/guestpayload/payload.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/tools/plugins/manifest.h"
#include "internal/foundation/proc/proc.h"
#include "tests/support/paths.h"

namespace tolv::desktop::desktopapps {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

// Stands for an application id wherever a test writes the variables itself. It is 24 lowercase hex
// characters and passes the scripts' id check, where "../x" is refused. Tests that load the
// fixture plugin use the id in the target instead.
constexpr std::string_view kAppId = "0123456789abcdef01234567";

// The fixture plugin's application by its id.
desktopAppTarget FixtureApp(const std::string& dir, const std::string& app) {
  // A manifest that does not load is recorded with EXPECT, because GoogleTest's ASSERT macros only
  // work in functions returning void. The caller then goes on with a target whose app is still the
  // default one, and so does a caller naming an app the plugin does not have.
  auto m = tools::plugins::LoadManifest(dir);
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  desktopAppTarget t{"viewer-kit", dir, {}, DesktopAppInstance("viewer-kit", app)};
  if (!m) return t;
  for (const tools::plugins::DesktopApp& a : m->contribution().desktop_apps) {
    if (a.id == app) t.app = a;
  }
  return t;
}

// The result of one bash run: its exit status and its output.
struct Ran {
  // Stays at -1 when bash itself could not be run; out then holds the runner's error text instead
  // of the script's output. No exit status of a script can be -1, so the two cases cannot be
  // confused.
  int status = -1;
  std::string out;
};

// The start of a namespace driver: its own /opt and /usr/local, and
// run VERSION, which installs the version the resolver is to name.
constexpr std::string_view kInstallRuns =
    "set -u\nmount -t tmpfs tmpfs /opt && mount -t tmpfs tmpfs /usr/local || exit 99\n"
    "run() { echo \"$1\" >\"$HOME/want\"; bash \"$FAKE_DIR/install.sh\" </dev/null 2>&1; echo \"status=$?\"; }\n";

// Gives each test a temporary folder with its own copy of the fixture plugin, a bin folder for
// shims and a home folder. Because the plugin is a copy, a test may overwrite its resolver or add
// files to it. The shims and the test talk through files under FAKE_DIR, which is that temporary
// folder.
class DesktopAppInstallTest : public platform::testing::TempDirTest {
 protected:
  // A failed base set-up must end this one too, since the copy and the new folders go into the
  // temporary folder that it makes.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    fs::copy(TOLV_DESKTOP_APPS_FIXTURE, Path("viewer-kit"), fs::copy_options::recursive);
    fs::create_directories(Path("bin"));
    fs::create_directories(Path("home"));
  }
  // Runs body after the install script's functions (the program without
  // its last line), with the test's bin first on PATH; sleep only
  // records its pause.
  Ran Functions(const std::string& vars, const std::string& body) {
    // The last line of the program calls desktop_app_main. Cutting it off leaves the functions
    // defined but nothing run, so body can call one of them alone. The EXPECT guards the cut: were
    // the program to end in another way, the resize would remove the wrong text.
    std::string program(InstallProgram());
    const std::string last = "desktop_app_main\n";
    EXPECT_TRUE(program.ends_with("\n" + last));
    program.resize(program.size() - last.size());
    // The order matters. The sleep function is defined after the program and, being a shell
    // function, is found before the command on PATH, so retries take no real time. The variables
    // follow the program's own top-level lines and so have the last word over them.
    // desktop_app_tmp is made here because desktop_app_main does not run.
    const std::string script = guest::guestpayload::ToolLibrary() + "\n" + program +
                               "sleep() { echo \"pause $1\" >>\"$FAKE_DIR/pauses\"; }\n"
                               "desktop_app_tmp=$(mktemp -d)\n" +
                               vars + body;
    // The whole text runs as one script, so an exit inside a tested function also skips the rest
    // of body. Tests rely on this: after a refusal the output holds the message and none of body's
    // own printing.
    return Status(script);
  }
  // Runs a whole script in a child bash; the status is printed last.
  Ran Status(const std::string& script) {
    // The outer bash ends with echo and so exits with 0 whatever the script returned, which lets a
    // refusing script come back as output and not as a runner error. Standard error is merged into
    // the output in the order written, and the empty standard input keeps a command from waiting
    // for an answer.
    WriteFile(Path("script.sh"), script, 0644);
    proc::Command c{"bash", {"-c", "bash \"$0\" </dev/null 2>&1; echo \"status=$?\"", Path("script.sh")}};
    // The environment is given in full so that the shims in bin come before the system's commands.
    // LEAKED is there only to be missed: the resolver test checks that it does not reach the
    // plugin's program.
    c.env = {"PATH=" + Path("bin") + ":/usr/bin:/bin", "HOME=" + Path("home"), "FAKE_DIR=" + dir_,
             "LANG=C.UTF-8", "LEAKED=secret"};
    auto out = proc::Run(base::Context::Background(), std::move(c));
    if (!out) return {-1, out.error().message()};
    // The search runs from the end, so a "status=" printed by the script itself does no harm.
    // Output without a final newline works as well: "abcdefghstatus=0" gives status 0 and the
    // output "abcdefgh". The 7 skips the length of "status=".
    const size_t mark = out->out.rfind("status=");
    return {std::atoi(out->out.c_str() + mark + 7), out->out.substr(0, mark)};
  }
  // The shims of the runs as root: sudo runs the command itself as this
  // user; the package tool and xdg-mime record; no unit is active; curl
  // hands out the file of site named like the address's last part.
  void WriteRootShims() {
    // Options are dropped up to the first word without a dash, and -u takes its user name along.
    // "sudo -u tolv-browser -H python3 -I -" therefore runs "python3 -I -", with the command's own
    // options kept. Everything runs as the current user, so the tests using this shim have to be
    // root already.
    WriteFile(Path("bin/sudo"),
              "#!/bin/bash\nwhile [[ ${1:-} == -* ]]; do case $1 in -u) shift 2 ;; *) shift ;; esac; done\n"
              "exec \"$@\"\n",
              0755);
    WriteFile(Path("bin/apt-get"), "#!/bin/bash\necho \"apt-get $*\" >>\"$FAKE_DIR/log\"\n", 0755);
    WriteFile(Path("bin/xdg-mime"), "#!/bin/bash\necho \"xdg-mime $*\" >>\"$FAKE_DIR/log\"\n", 0755);
    // Status 3 is what systemctl gives for a unit that is not active, so the scripts see the
    // application as closed and go on.
    WriteFile(Path("bin/systemctl"), "#!/bin/bash\nexit 3\n", 0755);
    // A --head probe fails before anything is logged, so the log counts real downloads only. An
    // address ending in /2.0.tar.gz is answered from site/2.0.tar.gz, which replaces the output
    // file. The status 200 is printed only when --write-out was passed, as the script reads it
    // from standard output.
    WriteFile(Path("bin/curl"),
              "#!/bin/bash\nout=''; prev=''; url=''; code=''\n"
              "for a in \"$@\"; do case $a in --head) exit 1 ;; https://*) url=$a ;; esac\n"
              "  case $prev in --output) out=$a ;; --write-out) code=200 ;; esac; prev=$a; done\n"
              "echo \"curl $url\" >>\"$FAKE_DIR/log\"\n"
              "cat \"$FAKE_DIR/site/${url##*/}\" >\"$out\"; printf '%s' \"$code\"\n",
              0755);
    fs::create_directories(Path("site"));
  }
  // site/v.deb: an empty package of this name (not checked by dpkg-deb).
  void WriteSiteDeb(const std::string& package) {
    // Needs the site folder that WriteRootShims makes, so call that first. The package holds
    // nothing but its control file, since the tests look only at its name.
    fs::create_directories(Path("pkg/DEBIAN"));
    WriteFile(Path("pkg/DEBIAN/control"),
              "Package: " + package + "\nVersion: 1\nArchitecture: all\nMaintainer: T <t@example.test>\nDescription: t\n",
              0644);
    // Without --nocheck dpkg-deb would refuse to build a package called "Bad_Name", which one test
    // needs in order to see the install script refuse it.
    auto deb = proc::Run(base::Context::Background(),
                         proc::Command{"dpkg-deb", {"--nocheck", "--build", "--root-owner-group", Path("pkg"),
                                                    Path("site/v.deb")}});
    ASSERT_TRUE(deb) << deb.error().message();
  }
  // install.sh: the install script without the support script, for an
  // app whose resolver names the version written in the home folder's
  // "want" and the release file of site.
  void WriteInstallScript(const desktopAppTarget& t, const std::string& file) {
    // The resolver has to be replaced before DesktopAppVariables runs, because its bytes are read
    // and encoded into app_resolver there. The text of file lands inside double quotes in the
    // shell, so "$v.tar.gz" becomes "2.0.tar.gz" when want holds 2.0, while "v.deb" stays the same
    // for every version. An app from an apt source has no resolver and ignores all this.
    WriteFile(t.dir + "/resolve.sh",
              "v=$(cat \"$HOME/want\")\n"
              "echo \"{\\\"version\\\":\\\"$v\\\",\\\"url\\\":\\\"https://downloads.example.test/" + file +
                  "\\\"}\"\n",
              0644);
    auto vars = DesktopAppVariables(t);
    ASSERT_TRUE(vars) << vars.error().message();
    // The pieces are joined in the order of the real script, with the support script left out: the
    // variables and the scheme table function must be defined before the program's last line
    // starts the work.
    WriteFile(Path("install.sh"),
              guest::guestpayload::ToolLibrary() + "\n" + *vars + std::string(AppGuestFile("schemes.sh")) +
                  std::string(InstallProgram()),
              0644);
  }
  // The driver run by bash in a private mount namespace.
  base::Result<proc::Output> InNamespace(const std::string& driver) {
    // Mounts made by the driver stay inside the new namespace and go away with it, so the tmpfs
    // folders laid over /opt, /usr/local and the like never touch the host's own. Creating the
    // namespace and mounting need root, which is why each caller skips otherwise.
    proc::Command c{"unshare", {"--mount", "--propagation", "private", "bash", "-c", driver}};
    c.env = {"PATH=" + Path("bin") + ":/usr/bin:/bin", "HOME=" + Path("home"), "FAKE_DIR=" + dir_, "LANG=C.UTF-8"};
    return proc::Run(base::Context::Background(), std::move(c));
  }
  // The variables of an app with a resolver printing text.
  std::string ResolverVars(const std::string& text, const std::string& hosts = "downloads.example.test") {
    // The quoted here-document marker stops the shell from expanding anything in text, so the JSON
    // arrives exactly as written. An empty text makes the resolver print one blank line. The
    // encoded resolver needs no quotes below, since the standard Base64 alphabet has no character
    // the shell treats specially there.
    const std::string resolver = "cat <<'TOLV_TEST_REPLY'\n" + text + "\nTOLV_TEST_REPLY\n";
    return "app_id=" + std::string(kAppId) + "\napp_hosts=" + base::ShellSingleQuote(hosts) +
           "\napp_resolver=" + base::Base64Encode(resolver, base::Base64Alphabet::Std) +
           "\napp_resolver_kind=sh\napp_resolver_args='[]'\n";
  }
};

// The result is compared as one string, so a variable that is added, dropped, renamed or moved
// shows up here. Settings the application does not have are still written, with an empty value.
TEST_F(DesktopAppInstallTest, TheVariablesAreTheQuotedLinesInTheirOrder) {
  const desktopAppTarget deb = FixtureApp(Path("viewer-kit"), "viewer");
  auto vars = DesktopAppVariables(deb);
  ASSERT_TRUE(vars) << vars.error().message();
  const std::string resolver = ReadFile(Path("viewer-kit/resolve.sh"));
  EXPECT_EQ(*vars, "app_id='" + deb.id + "'\n"
                   "app_source='deb'\n"
                   "app_command='[\"/usr/bin/viewer\",\"--new-window\"]'\n"
                   "app_schemes='viewer'\n"
                   "app_packages=''\n"
                   "app_dependencies='" + std::string(kAppDependencies) + "'\n"
                   "app_repository=''\n"
                   "app_suite=''\n"
                   "app_components=''\n"
                   "app_key=''\n"
                   "app_fingerprint=''\n"
                   "app_package=''\n"
                   "app_hosts='downloads.example.test'\n"
                   "app_resolver='" + base::Base64Encode(resolver, base::Base64Alphabet::Std) + "'\n"
                   "app_resolver_kind='sh'\n"
                   "app_resolver_args='[\"stable\"]'\n");
  // An apt source has no resolver; the shell reads the values back.
  desktopAppTarget apt = FixtureApp(Path("viewer-kit"), "player");
  // A single quote inside the value would end a single-quoted shell string, so this command shows
  // whether the quoting holds.
  apt.app.command = {"/usr/bin/player", "it's"};
  auto apt_vars = DesktopAppVariables(apt);
  ASSERT_TRUE(apt_vars);
  // A real shell reads the lines back, which tests the quoting by its effect and not by its
  // spelling. Each value is followed by a bar: the three bars after the fingerprint are its own
  // and those of the empty resolver and resolver kind, and the arguments are still a JSON list,
  // "[]".
  Ran r = Status(*apt_vars + "printf '%s|' \"$app_repository\" \"$app_components\" \"$app_fingerprint\" "
                             "\"$app_resolver\" \"$app_resolver_kind\" \"$app_resolver_args\" \"$app_command\"\n");
  EXPECT_EQ(r.out, "https://packages.example.test/apt|main|0123456789ABCDEF0123456789ABCDEF01234567|||[]|"
                   "[\"/usr/bin/player\",\"it's\"]|");
}

// Goes through the limit, the kind and the folder boundary with one target whose resolver path
// changes from case to case.
TEST_F(DesktopAppInstallTest, TheResolverIsReadBeneathThePluginFolderWithinItsLimit) {
  desktopAppTarget t = FixtureApp(Path("viewer-kit"), "viewer");
  struct Case {
    const char* name;
    std::string path;
    std::string bytes;  // written at path unless empty
    bool link = false;
    std::string error;  // empty: read
    std::string kind;
  };
  // The limit includes its last byte: 262144 bytes are read and 262145 are refused. The kind comes
  // from the file's ending with its case ignored, so "Resolve.PY" gives "py". The last two cases
  // name a file that does exist, so their refusal comes from where it lies or from the link, not
  // from its absence.
  const Case cases[] = {
      {"the largest", "big.sh", std::string(kMaxResolverBytes, '#'), false, "", "sh"},
      {"one byte more", "big.sh", std::string(kMaxResolverBytes + 1, '#'), false, "插件的版本解析程序过大", ""},
      {"a Python resolver in capitals", "tools/Resolve.PY", "print('{}')\n", false, "", "py"},
      {"missing", "nothing.sh", "", false, "读取插件的版本解析程序：", ""},
      {"outside", "../outside.sh", "", false, "读取插件的版本解析程序：", ""},
      {"a link", "link.sh", "", true, "读取插件的版本解析程序：", ""},
  };
  // Written beside the plugin folder, so that "../outside.sh" and the link both lead to a readable
  // file.
  WriteFile(Path("outside.sh"), "echo outside\n", 0644);
  fs::create_symlink(Path("outside.sh"), Path("viewer-kit/link.sh"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases without bytes write nothing: the file is either meant to be missing or was put in
    // place before the loop.
    if (!c.bytes.empty()) {
      fs::create_directories(fs::path(Path("viewer-kit/" + c.path)).parent_path());
      WriteFile(Path("viewer-kit/" + c.path), c.bytes, 0644);
    }
    t.app.source.resolve = {c.path};
    auto vars = DesktopAppVariables(t);
    if (c.error.empty()) {
      ASSERT_TRUE(vars) << vars.error().message();
      EXPECT_NE(vars->find("app_resolver_kind='" + c.kind + "'\n"), std::string::npos);
      EXPECT_NE(vars->find("app_resolver='" + base::Base64Encode(c.bytes, base::Base64Alphabet::Std) + "'\n"),
                std::string::npos);
    } else {
      ASSERT_FALSE(vars);
      EXPECT_TRUE(vars.error().message().starts_with(c.error)) << vars.error().message();
      // The message must not name the path. The word "outside" is part of both the path with dots
      // and the link's target, so either one leaking into the text is caught.
      EXPECT_EQ(vars.error().message().find("outside"), std::string::npos);
    }
  }
}

// find gives npos, the largest size_t, for a piece that is missing. As every position must be
// smaller than the next and the last one must not be npos, the chain also proves that each piece
// is present.
TEST_F(DesktopAppInstallTest, TheScriptsAreComposedInTheirOrder) {
  const desktopAppTarget t = FixtureApp(Path("viewer-kit"), "notes");
  auto script = DesktopAppInstallScript(t);
  ASSERT_TRUE(script) << script.error().message();
  auto vars = DesktopAppVariables(t);
  ASSERT_TRUE(vars);
  const size_t lib = script->find(guest::guestpayload::ToolLibrary());
  const size_t support = script->find(guest::guestpayload::DesktopAppSupportScript());
  const size_t variables = script->find(*vars);
  const size_t schemes = script->find(AppGuestFile("schemes.sh"));
  const size_t program = script->find(InstallProgram());
  EXPECT_EQ(lib, 0u);
  EXPECT_LT(lib, support);
  EXPECT_LT(support, variables);
  EXPECT_LT(variables, schemes);
  EXPECT_LT(schemes, program);
  EXPECT_NE(program, std::string::npos);
  EXPECT_TRUE(script->ends_with(InstallProgram()));
  // The removal script is built from the id alone, with no plugin folder, so an application can be
  // removed after its plugin has changed or gone.
  const std::string removal = DesktopAppRemovalScript(t.id);
  EXPECT_TRUE(removal.starts_with("set -euo pipefail\napp_id='" + t.id + "'\n" +
                                  std::string(AppGuestFile("schemes.sh"))));
  EXPECT_TRUE(removal.ends_with(RemovalProgram()));
}

// Runs desktop_app_resolve on one reply after another. A reply that is refused ends the script
// with status 1 and one line of text; an accepted one leaves release_version, release_url and
// release_sha256 set.
TEST_F(DesktopAppInstallTest, AResolverReplyIsCheckedWithItsTexts) {
  const std::string ok_url = "https://downloads.example.test/viewer_1.2.deb";
  const std::string v64(64, 'a');
  struct Case {
    const char* name;
    std::string reply;
    // A bar marks the accepted form. The error texts contain none, so the loop tells the two kinds
    // of case apart by looking for it.
    std::string want;  // the error text, or the three release lines
  };
  // The only declared host is downloads.example.test. The right host is still refused over http,
  // with user info or on port 8443, while an explicit port 443 is accepted and kept in the
  // address. A version may have 64 characters, so v64 passes and v64 followed by "b" does not. The
  // digest is optional, and 64 capital "A" come back in lower case.
  const Case cases[] = {
      {"http", R"({"version":"1.2","url":"http://downloads.example.test/v.deb"})", "下载地址不在插件声明的官方下载站点内"},
      {"another host", R"({"version":"1.2","url":"https://evil.example.test/v.deb"})",
       "下载地址不在插件声明的官方下载站点内"},
      {"user info", R"({"version":"1.2","url":"https://me@downloads.example.test/v.deb"})",
       "下载地址不在插件声明的官方下载站点内"},
      {"port 8443", R"({"version":"1.2","url":"https://downloads.example.test:8443/v.deb"})",
       "下载地址不在插件声明的官方下载站点内"},
      {"a blank in the address", R"({"version":"1.2","url":"https://downloads.example.test/a b"})",
       "插件给出的下载地址无效"},
      {"no address", R"({"version":"1.2"})", "插件给出的下载地址无效"},
      {"65 characters", R"({"version":")" + v64 + R"(b","url":")" + ok_url + R"("})", "插件给出的版本号无效"},
      {"a version beginning with a dot", R"({"version":".1","url":")" + ok_url + R"("})", "插件给出的版本号无效"},
      {"nothing", "", "插件未能给出最新版本：返回内容不是 JSON"},
      {"an array", "[1]", "插件未能给出最新版本"},
      {"a bad digest", R"({"version":"1.2","url":")" + ok_url + R"(","sha256":"xyz"})", "插件给出的校验值无效"},
      {"64 characters and port 443",
       R"({"version":")" + v64 + R"(","url":"https://downloads.example.test:443/v.deb","sha256":")" +
           std::string(64, 'A') + R"("})",
       v64 + "|https://downloads.example.test:443/v.deb|" + std::string(64, 'a') + "|"},
      {"no digest", R"({"version":"1.2~rc-1","url":")" + ok_url + R"("})", "1.2~rc-1|" + ok_url + "||"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The printf follows in the same script, so for a refused reply its absence from the output
    // shows that desktop_app_resolve ended the run and did not merely return.
    Ran r = Functions(ResolverVars(c.reply),
                      "desktop_app_resolve amd64\n"
                      "printf '%s|' \"$release_version\" \"$release_url\" \"$release_sha256\"\n");
    if (c.want.find('|') != std::string::npos) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out, c.want);
    } else {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.out, c.want + "\n");
    }
  }
}

// Checks what the plugin's own program gets to see: the architecture and the declared arguments, a
// short list of variables, and a working folder that is not the home.
TEST_F(DesktopAppInstallTest, TheResolverRunsWithAnEmptiedEnvironmentAndItsArguments) {
  // The program's standard output is its reply, so it reports what it saw through files in the
  // home folder. HOME is passed on to it, which makes them reachable.
  const std::string resolver =
      "printf '%s\\n' \"$@\" >\"$HOME/args\"\nenv | sort >\"$HOME/env\"\npwd >\"$HOME/cwd\"\n"
      "echo '{\"version\":\"1\",\"url\":\"https://downloads.example.test/x\"}'\n";
  const std::string vars = "app_id=" + std::string(kAppId) + "\napp_hosts=downloads.example.test\napp_resolver=" +
                           base::Base64Encode(resolver, base::Base64Alphabet::Std) +
                           "\napp_resolver_kind=sh\napp_resolver_args='[\"stable\",\"two words\"]'\n"
                           "export https_proxy=http://127.0.0.1:3128\n";
  Ran r = Functions(vars, "desktop_app_resolve arm64\necho \"$release_version\"\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "1\n");
  // The architecture comes first, then the declared arguments in order. "two words" stays one
  // argument, so the JSON list is not split at blanks.
  EXPECT_EQ(ReadFile(Path("home/args")), "arm64\nstable\ntwo words\n");
  const std::string env = ReadFile(Path("home/env"));
  // Each value is looked for up to the end of its line. PATH therefore has to be exactly
  // "/usr/bin:/bin", without the test's bin folder in front, and the exported proxy setting has to
  // be passed through.
  for (const std::string want : {"HOME=" + Path("home"), std::string("LANG=C.UTF-8"), std::string("PATH=/usr/bin:/bin"),
                                 std::string("https_proxy=http://127.0.0.1:3128")}) {
    EXPECT_NE(env.find(want + "\n"), std::string::npos) << want << " in " << env;
  }
  EXPECT_EQ(env.find("LEAKED"), std::string::npos) << env;
  EXPECT_EQ(env.find("FAKE_DIR"), std::string::npos) << env;
  EXPECT_NE(ReadFile(Path("home/cwd")), Path("home") + "\n");
}

// Drives desktop_app_download with a curl that follows a written plan. The plan line "7 0 ab"
// means: append "ab" to the output file, print the HTTP status 0 and exit with 7. A counter file
// carries the position in the plan from one curl process to the next. The size noted in found is
// taken before the append, with "none" for a missing file.
class DesktopAppDownloadTest : public DesktopAppInstallTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DesktopAppInstallTest::SetUp());
    // Each run takes the next line of plan: exit status, HTTP status and
    // the bytes it appends to the output; a --head probe fails. It keeps
    // the size of the partial file it found.
    WriteFile(Path("bin/curl"),
              "#!/bin/bash\n"
              "out=''; prev=''\n"
              "for a in \"$@\"; do\n"
              "  case $a in --head) exit 1 ;; esac\n"
              "  if [ \"$prev\" = --output ]; then out=$a; fi; prev=$a\n"
              "done\n"
              "printf '%s\\n' \"$*\" >>\"$FAKE_DIR/curl-args\"\n"
              "n=$(( $(cat \"$FAKE_DIR/count\" 2>/dev/null || echo 0) + 1 )); echo $n >\"$FAKE_DIR/count\"\n"
              "read -r code http body < <(sed -n \"${n}p\" \"$FAKE_DIR/plan\")\n"
              "stat -c %s \"$out\" 2>/dev/null >>\"$FAKE_DIR/found\" || echo none >>\"$FAKE_DIR/found\"\n"
              "printf '%s' \"$body\" >>\"$out\"\n"
              "printf '%s' \"$http\"\n"
              "exit \"$code\"\n",
              0755);
  }
  // preamble: lines before the variables (the job's own settings).
  Ran Download(const std::string& plan, const std::string& digest = "",
               const std::string& preamble = "") {
    // With the counter removed, the new plan starts at its first line, and pauses and found
    // describe this run alone. The cache in the home folder is left as it is on purpose, so a
    // second call can continue a partial file; tests that need a fresh start delete it themselves.
    WriteFile(Path("plan"), plan, 0644);
    fs::remove(Path("count"));
    fs::remove(Path("pauses"));
    fs::remove(Path("found"));
    // The release is set directly, as desktop_app_resolve would have left it, so no resolver runs
    // here. With an empty digest the download is not compared with one.
    const std::string vars =
        preamble + "app_id=" + std::string(kAppId) +
        "\nrelease_version=1.2\nrelease_url=https://downloads.example.test/v.deb\n"
        "release_sha256=" +
        digest + "\n";
    // The file's name and content are printed only when the download function returns. After a
    // failure that stops the script, neither of them is in the output.
    return Functions(vars, "desktop_app_download\necho \"file=$release_file\"\ncat \"$release_file\"\n");
  }
  std::string Cache() { return Path("home/.cache/desktop-apps/" + std::string(kAppId)); }
};

TEST_F(DesktopAppDownloadTest, ACompleteDownloadIsCheckedAndKeptUnderItsKey) {
  // The stale file is put there to show that a finished download leaves nothing else in the
  // application's cache folder.
  fs::create_directories(Cache());
  WriteFile(Cache() + "/stale", "old", 0644);
  Ran r = Download("0 200 hello\n",
                   "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  ASSERT_EQ(r.status, 0) << r.out;
  // The key is worked out again independently of the script: the first 16 hex digits of the
  // SHA-256 of version, newline and address. Another version or another address thus gives another
  // file name, and a partial file is only continued for the same release.
  auto key = proc::Run(base::Context::Background(),
                       proc::Command{"bash", {"-c", "printf '1.2\\nhttps://downloads.example.test/v.deb' | sha256sum | cut -c1-16"}});
  ASSERT_TRUE(key);
  const std::string file = Cache() + "/" + std::string(base::TrimSpace(key->out));
  EXPECT_EQ(r.out, "正在从官方站点下载 1.2…\nfile=" + file + "\nhello");
  EXPECT_FALSE(fs::exists(Cache() + "/stale"));
  // The folder is for its owner alone, mode 0700. The mask leaves just the permission bits in the
  // comparison.
  EXPECT_EQ(fs::status(Cache()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Redirects are held to https as well as the first request. --fail turns an HTTP error into exit
  // status 22, on which the retry rules depend, and "--continue-at -" lets curl resume from the
  // size of the partial file.
  const std::string args = ReadFile(Path("curl-args"));
  for (const char* want : {"--proto =https", "--proto-redir =https", "--max-redirs 5", "--fail",
                           "--connect-timeout 15", "--continue-at -"}) {
    EXPECT_NE(args.find(want), std::string::npos) << want << " in " << args;
  }
}

TEST_F(DesktopAppDownloadTest, AFailedRunLeavesThePartialFileForTheNextOne) {
  // Three attempts leave "ab", "cd" and "ef" in the partial file, and the run ends with curl's own
  // status 7. The next run finds these 6 bytes and adds "gh", which makes "abcdefgh".
  Ran r = Download("7 0 ab\n7 0 cd\n7 0 ef\n");
  EXPECT_EQ(r.status, 7) << r.out;
  r = Download("0 200 gh\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(Path("found")), "6\n");
  EXPECT_TRUE(r.out.ends_with("\nabcdefgh")) << r.out;
  // A new release drops the old partial file.
  WriteFile(Cache() + "/0000000000000000.part", "old", 0600);
  // The folder held the partial file of another key, as a different release would have left it. It
  // must go, or such remains would pile up with each new version.
  r = Download("0 200 ij\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(Cache() + "/0000000000000000.part"));
}

TEST_F(DesktopAppDownloadTest, ADigestMismatchRemovesThePartialFile) {
  // The digest is well formed but does not fit "hello". The bytes must be removed: were they kept,
  // the next run would continue from a file that can never match. Only the folder itself remains.
  Ran r = Download("0 200 hello\n", std::string(64, 'a'));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "正在从官方站点下载 1.2…\n下载文件校验失败，安装已停止。\n");
  ASSERT_TRUE(fs::exists(Cache()));
  EXPECT_TRUE(fs::is_empty(Cache()));
}

TEST_F(DesktopAppDownloadTest, ARefusedRangeRestartsFromTheBeginningAtOnce) {
  // HTTP status 416 means the server cannot serve the asked range, so the partial file is of no
  // use. The attempt still counts, as the message's "2/3" shows, but the next one starts at once
  // because waiting would not change the answer.
  Ran r = Download("22 416 junk\n0 200 hello\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nhello")) << r.out;
  EXPECT_NE(r.out.find("下载中断，正在续传重试（2/3）…"), std::string::npos);
  // The second attempt found no partial file, and nothing paused.
  EXPECT_EQ(ReadFile(Path("found")), "none\nnone\n");
  EXPECT_FALSE(fs::exists(Path("pauses")));
}

// The job's pause in place of the first 2 s; the second is twice as long.
TEST_F(DesktopAppDownloadTest, TheJobsPauseTakesThePlaceOfTheFirstOne) {
  // The second pause is always twice the first, so 0 gives 0 and 0, and 3 gives 3 and 6. The cache
  // is cleared for each round; otherwise the file from the round before would be found.
  for (const auto& [pause, pauses] : std::vector<std::pair<std::string, std::string>>{
           {"0", "pause 0\npause 0\n"}, {"3", "pause 3\npause 6\n"}}) {
    SCOPED_TRACE(pause);
    fs::remove_all(Path("home/.cache"));
    Ran r = Download("7 0 ab\n7 0 cd\n0 200 ef\n", "", "desktop_app_retry_pause=" + pause + "\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nabcdef")) << r.out;
    EXPECT_EQ(ReadFile(Path("pauses")), pauses);
  }
}

// Checks, for each kind of failure, whether another attempt follows, after what pause, and whether
// the partial file survives.
TEST_F(DesktopAppDownloadTest, RetriesFollowTheTableByExitStatus) {
  struct Case {
    const char* name;
    std::string plan;
    int status;
    std::string found;   // the partial file's size each run found
    std::string pauses;  // the pauses between attempts
  };
  std::vector<Case> cases;
  // Connection and transfer failures keep the partial file. Each attempt adds 2 bytes, so the
  // three runs find none, 2 and 4, with pauses of 2 and 4 seconds, and the finished file is
  // "abcdef".
  for (int code : {5, 6, 7, 18, 28, 35, 52, 55, 56, 92}) {
    cases.push_back({"resumed", std::to_string(code) + " 0 ab\n" + std::to_string(code) + " 0 cd\n0 200 ef\n", 0,
                     "none\n2\n4\n", "pause 2\npause 4\n"});
  }
  // These statuses concern resuming itself, so the partial file is dropped: the second run finds
  // none again and the result is "ef" without "ab". Unlike after HTTP status 416, the pause is
  // kept.
  for (int code : {33, 36}) {
    cases.push_back({"restarted", std::to_string(code) + " 0 ab\n0 200 ef\n", 0, "none\nnone\n", "pause 2\n"});
  }
  // With --fail these come as exit status 22, and the HTTP status decides. The plan's body is
  // empty, so the shim leaves a file of 0 bytes, and the second run finds that 0 and not "none".
  for (int http : {408, 429, 500, 502, 503, 504}) {
    cases.push_back({"an HTTP status worth retrying", "22 " + std::to_string(http) + " \n0 200 ef\n", 0,
                     "none\n0\n", "pause 2\n"});
  }
  // HTTP status 404 and curl's status 3 are final: one attempt, no pause, curl's status handed on,
  // and the second line of the plan left unread.
  cases.push_back({"not found", "22 404 \n0 200 ef\n", 22, "none\n", ""});
  cases.push_back({"another status", "3 0 \n0 200 ef\n", 3, "none\n", ""});
  // Three attempts are the limit, so the good fourth line is never reached. The status returned is
  // that of the last attempt, 56, not the first one's 7.
  cases.push_back({"three failures", "7 0 a\n7 0 b\n56 0 c\n0 200 ef\n", 56, "none\n1\n2\n", "pause 2\npause 4\n"});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.plan);
    fs::remove_all(Path("home/.cache"));
    Ran r = Download(c.plan);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(ReadFile(Path("found")), c.found);
    // A run that never paused leaves no file, which counts here as an empty list of pauses.
    EXPECT_EQ(fs::exists(Path("pauses")) ? ReadFile(Path("pauses")) : "", c.pauses);
    if (c.status == 0) {
      EXPECT_TRUE(r.out.ends_with("ef")) << r.out;
    }
  }
}

// Runs the guest scripts as an ordinary user. Whatever they would do through sudo is only written
// to the log, so a test can show both that a refusal came before any change and which changes
// would follow.
class GuestScriptChecksTest : public DesktopAppInstallTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DesktopAppInstallTest::SetUp());
    // sudo only records; systemctl answers from a file; dpkg names the
    // architecture from a file.
    WriteFile(Path("bin/sudo"), "#!/bin/bash\necho \"sudo $*\" >>\"$FAKE_DIR/log\"\ncat >/dev/null\n", 0755);
    // The application counts as running exactly while the file "active" exists. Every other
    // request fails with 1.
    WriteFile(Path("bin/systemctl"),
              "#!/bin/bash\necho \"systemctl $*\" >>\"$FAKE_DIR/log\"\n"
              "case $1 in is-active) [ -e \"$FAKE_DIR/active\" ] ;; *) exit 1 ;; esac\n",
              0755);
    WriteFile(Path("bin/dpkg"), "#!/bin/bash\ncat \"$FAKE_DIR/arch\"\n", 0755);
    WriteFile(Path("arch"), "amd64\n", 0644);
  }
  // Only the id and the source are set, which is enough because the checks under test come before
  // the other variables are used. The text in before runs ahead of the program and may end the
  // script itself.
  Ran Install(const std::string& id, const std::string& before = "") {
    return Status("app_id=" + id + "\napp_source=deb\n" + before + std::string(InstallProgram()));
  }
};

// The refusals are reached one after another: each step clears the cause of the previous one, so
// the message that appears belongs to the next check. At the end the log must hold no sudo at all.
TEST_F(GuestScriptChecksTest, TheInstallRefusesBeforeItChangesAnything) {
  const std::string id(kAppId);
  Ran r = Install("../x");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Invalid application id.\n");
  WriteFile(Path("arch"), "i386\n", 0644);
  r = Install(id);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "此处理器暂不支持这个应用。\n");
  WriteFile(Path("arch"), "arm64\n", 0644);
  // Another run holds the lock.
  const std::string lock = Path("home/.local/share/desktop-apps/" + id + "/install.lock");
  // The script takes the lock on descriptor 7 and then runs the program in a subshell. A flock
  // belongs to the opened file, so the program's own opening of the same path meets a lock held by
  // another, even within one process tree. The exit after the subshell keeps the second copy of
  // the program, which Install appends, from running.
  r = Install(id, "mkdir -p \"$HOME/.local/share/desktop-apps/" + id + "\"\nexec 7>\"" + lock +
                      "\"\nflock 7\nexec 9>&-\n" + "(\n" + std::string(InstallProgram()) + "\n)\nexit $?\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "这个应用正在安装或更新，请稍候。\n");
  // The lock went with the previous bash, so only the running application is left as a reason to
  // refuse.
  WriteFile(Path("active"), "", 0644);
  r = Install(id);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "请先保存工作并关闭应用，再更新或修复安装。\n");
  EXPECT_EQ(ReadFile(Path("log")).find("sudo"), std::string::npos) << ReadFile(Path("log"));
  EXPECT_NE(ReadFile(Path("log")).find("systemctl is-active --quiet desktop-" + id + ".service"), std::string::npos);
}

// Runs the removal three times: with a bad id, with the application running and with it closed.
// The first two must end before sudo is called.
TEST_F(GuestScriptChecksTest, TheRemovalRefusesARunningAppAndRemovesWhatIsTheSystems) {
  const std::string id(kAppId);
  Ran r = Status(DesktopAppRemovalScript("../x"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Invalid application id.\n");
  WriteFile(Path("active"), "", 0644);
  r = Status(DesktopAppRemovalScript(id));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "请先保存工作并关闭应用，再卸载。\n");
  EXPECT_EQ(ReadFile(Path("log")).find("sudo"), std::string::npos);
  fs::remove(Path("active"));
  // No record here: only the system's own files go, and the home stays.
  fs::create_directories(Path("home/.local/share/desktop-apps/" + id));
  r = Status(DesktopAppRemovalScript(id));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "应用已卸载，登录与设置保留在环境中。\n");
  const std::string log = ReadFile(Path("log"));
  // Each expected line is matched to its end, so an extra path given to rm would be noticed. The
  // sign-in handler is dropped as the browser's user, and the scheme table is built again last,
  // once the application's folder is gone.
  for (const std::string want :
       {"sudo rm -f -- /etc/apt/sources.list.d/desktop-app-" + id + ".list /usr/share/keyrings/desktop-app-" + id +
            ".gpg /usr/local/share/applications/desktop-app-" + id + ".desktop",
        "sudo -u tolv-browser -H python3 -I - desktop-app-" + id + ".desktop",
        "sudo rm -rf -- /opt/desktop-apps/" + id + " /usr/local/lib/desktop-apps/" + id,
        std::string("sudo python3 -I - /usr/local/lib/desktop-apps")}) {
    EXPECT_NE(log.find(want + "\n"), std::string::npos) << want << " in " << log;
  }
  // The name of the package comes from the record. Without a record there is nothing to purge, so
  // the package tool is not called.
  EXPECT_EQ(log.find("apt-get"), std::string::npos);
  EXPECT_TRUE(fs::exists(Path("home/.local/share/desktop-apps/" + id)));
}

TEST_F(DesktopAppInstallTest, TheGuestScriptsPassTheirChecks) {
  const std::string dir = TOLV_DESKTOPAPPS_GUEST_FILES;
  // The programs built into the binary must equal the files in the source folder, since the checks
  // below read the files.
  EXPECT_EQ(InstallProgram(), ReadFile(dir + "/install.sh"));
  EXPECT_EQ(RemovalProgram(), ReadFile(dir + "/remove.sh"));
  for (const char* name : {"install.sh", "remove.sh", "schemes.sh"}) {
    claudedesktop::testing::ExpectShellChecks(dir + "/" + name);
  }
  // The composed removal script is checked as well, because joining its pieces can bring faults
  // that none of them has alone.
  WriteFile(Path("removal.sh"), DesktopAppRemovalScript(std::string(kAppId)), 0644);
  claudedesktop::testing::ExpectShellChecks(Path("removal.sh"));
  // The Python programs the scripts carry compile.
  for (const auto& [file, marker] : std::vector<std::pair<std::string, std::string>>{
           {"install.sh", "TOLV_APP_RECORD"}, {"remove.sh", "TOLV_APP_RECORD_READ"},
           {"remove.sh", "TOLV_APP_MIME"}, {"schemes.sh", "TOLV_APP_SCHEMES"}}) {
    SCOPED_TRACE(marker);
    // The text is found by its here-document marker. An empty result means that the marker has
    // changed, and the compile step would then pass without having checked anything.
    const std::string py = claudedesktop::testing::HereDocument(ReadFile(dir + "/" + file), marker);
    ASSERT_FALSE(py.empty());
    WriteFile(Path("p.py"), py, 0644);
    // compile only parses the program, so nothing in it runs. An error here would otherwise first
    // show up in a guest, in the middle of an install.
    auto out = proc::Run(base::Context::Background(),
                         proc::Command{"python3", {"-c", "import sys; compile(open(sys.argv[1]).read(), sys.argv[1], 'exec')",
                                                   Path("p.py")}});
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
  }
}


// The record and scheme table programs the scripts carry, run on their
// own against temporary folders.
TEST_F(DesktopAppInstallTest, TheRecordAndTheSchemeTableAreWholeFiles) {
  const std::string record_py =
      claudedesktop::testing::HereDocument(std::string(InstallProgram()), "TOLV_APP_RECORD");
  ASSERT_FALSE(record_py.empty());
  WriteFile(Path("record.py"), record_py, 0644);
  WriteFile(Path("vendor"), "/etc/apt/sources.list.d/vendor.list\n", 0644);
  WriteFile(Path("old-vendor"), "/usr/share/keyrings/vendor.gpg\n/etc/apt/sources.list.d/vendor.list\n", 0644);
  struct Case {
    const char* name;
    std::vector<std::string> args;  // source, version, command, schemes, package, previous
    std::string want;
  };
  // In the archive case the relative "bin/notes" gets the prefix of the current release, while the
  // package's absolute command stays as it is. The old and new vendor lists are merged and sorted,
  // with vendor.list, which is in both, written once. The previous version is kept when it
  // differs, 1.0 against 2.0, and left out of a repair from 1.2 to 1.2.
  const Case cases[] = {
      {"an archive update", {"archive", "2.0", R"(["bin/notes","--x"])", "notes n2", "", "1.0"},
       R"({"source": "archive", "version": "2.0", "command": ["/opt/desktop-apps/ID/current/bin/notes", "--x"], )"
       R"("schemes": ["notes", "n2"], "vendor_files": ["/etc/apt/sources.list.d/vendor.list", )"
       R"("/usr/share/keyrings/vendor.gpg"], "previous_version": "1.0"})"},
      {"a repair of a package", {"deb", "1.2", R"(["/usr/bin/viewer"])", "", "viewer", "1.2"},
       R"({"source": "deb", "version": "1.2", "command": ["/usr/bin/viewer"], "schemes": [], )"
       R"("vendor_files": ["/etc/apt/sources.list.d/vendor.list", "/usr/share/keyrings/vendor.gpg"], )"
       R"("package": "viewer"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-I", Path("record.py")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The last three arguments are the same in both cases: the prefix for relative commands, this
    // install's vendor files and those known from the earlier record.
    args.insert(args.end(), {"/opt/desktop-apps/ID/current/", Path("vendor"), Path("old-vendor")});
    auto out = proc::Run(base::Context::Background(), proc::Command{"python3", args});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->out, c.want + "\n");
  }

  const std::string schemes_py =
      claudedesktop::testing::HereDocument(std::string(AppGuestFile("schemes.sh")), "TOLV_APP_SCHEMES");
  ASSERT_FALSE(schemes_py.empty());
  WriteFile(Path("schemes.py"), schemes_py, 0644);
  // Of the four folders two count. The one whose name is not an id and the one whose record is not
  // JSON are skipped without failing the run, so one broken record cannot take the sign-in of the
  // other applications away. Within a valid record "Bad Scheme" is dropped and its neighbours
  // stay.
  const std::string lib = Path("lib");
  fs::create_directories(lib + "/" + std::string(kAppId));
  fs::create_directories(lib + "/bbbbbbbbbbbbbbbbbbbbbbbb");
  fs::create_directories(lib + "/not-an-id");
  fs::create_directories(lib + "/cccccccccccccccccccccccc");
  WriteFile(lib + "/" + std::string(kAppId) + "/app.json", R"({"schemes":["viewer","Bad Scheme","v2"]})", 0644);
  WriteFile(lib + "/bbbbbbbbbbbbbbbbbbbbbbbb/app.json", R"({"schemes":["notes"]})", 0644);
  WriteFile(lib + "/not-an-id/app.json", R"({"schemes":["other"]})", 0644);
  WriteFile(lib + "/cccccccccccccccccccccccc/app.json", "not json", 0644);
  // The old table has a line for an application that does not exist and a narrow mode. Afterwards
  // the line must be gone and the mode 0644, so the table is written anew from the records and not
  // added to.
  WriteFile(lib + "/schemes", "stale 000000000000000000000000\n", 0600);
  auto out = proc::Run(base::Context::Background(), proc::Command{"python3", {"-I", Path("schemes.py"), lib}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(ReadFile(lib + "/schemes"),
            "viewer " + std::string(kAppId) + "\nv2 " + std::string(kAppId) + "\nnotes bbbbbbbbbbbbbbbbbbbbbbbb\n");
  EXPECT_EQ(fs::status(lib + "/schemes").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // No half-made table may stay beside the finished one.
  EXPECT_FALSE(fs::exists(lib + "/schemes.new"));
}


// The install of an archive release run for real as root in a private
// mount namespace, whose /opt and /usr/local are empty folders of its
// own: sudo runs the command itself, the package tool and systemd only
// record, and curl hands out the test's release files.
TEST_F(DesktopAppInstallTest, AnArchiveReleaseIsSwitchedToOnlyOnceChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "the private mount namespace needs root";
  WriteRootShims();
  // Release 2.0 in one top folder, with a sandbox helper; 3.0 without
  // the program, in two top-level entries.
  fs::create_directories(Path("r2/notes-2.0/bin"));
  WriteFile(Path("r2/notes-2.0/bin/notes"), "#!/bin/sh\n", 0755);
  WriteFile(Path("r2/notes-2.0/chrome-sandbox"), "", 0755);
  fs::create_directories(Path("r3/bin"));
  WriteFile(Path("r3/readme"), "", 0644);
  // 4.0 with the program in two top-level entries, 5.0 in one folder.
  fs::create_directories(Path("r4/bin"));
  WriteFile(Path("r4/bin/notes"), "#!/bin/sh\n", 0755);
  WriteFile(Path("r4/readme"), "", 0644);
  fs::create_directories(Path("r5/notes/bin"));
  WriteFile(Path("r5/notes/bin/notes"), "#!/bin/sh\n", 0755);
  // Each archive is packed from inside its folder, so that what lies in r2 or r3 forms the top
  // level of the archive.
  for (const auto& [dir, name] : std::vector<std::pair<std::string, std::string>>{
           {"r2", "2.0.tar.gz"}, {"r3", "3.0.tar.gz"}, {"r4", "4.0.tar.gz"}, {"r5", "5.0.tar.gz"}}) {
    auto tar = proc::Run(base::Context::Background(),
                         proc::Command{"tar", {"-czf", Path("site/" + name), "-C", Path(dir), "."}});
    ASSERT_TRUE(tar) << tar.error().message();
  }
  desktopAppTarget t = FixtureApp(Path("viewer-kit"), "notes");
  ASSERT_NO_FATAL_FAILURE(WriteInstallScript(t, "$v.tar.gz"));
  const std::string base = "/opt/desktop-apps/" + t.id;
  // The releases are run in a telling order. 2.0 installs, and a second 2.0 ends without a
  // download. 3.0 lacks the program, so it is refused, its folder is removed and current still
  // points to 2.0. With 4.0 both 2.0 and 4.0 are kept; with 5.0 the oldest goes, leaving 4.0 and
  // 5.0.
  const std::string driver =
      std::string(kInstallRuns) +
      "run 2.0\n"
      "readlink " + base + "/current; ls " + base + "/releases\n"
      "stat -c '%a %U' " + base + "/releases/2.0/chrome-sandbox " + base + "/releases/2.0/bin/notes\n"
      "cat /usr/local/lib/desktop-apps/" + t.id + "/app.json; stat -c '%a %U' /usr/local/lib/desktop-apps/" + t.id +
      "/app.json\nwc -c </usr/local/lib/desktop-apps/schemes\n"
      "run 2.0\nrun 3.0\nreadlink " + base + "/current; ls " + base + "/releases\n"
      "grep -c '^curl ' \"$FAKE_DIR/log\"\n"
      "run 4.0 >/dev/null; ls " + base + "/releases; ls " + base + "/releases/4.0\n"
      "run 5.0 >/dev/null; readlink " + base + "/current; ls " + base + "/releases\n";
  auto out = InNamespace(driver);
  ASSERT_TRUE(out) << out.error().message();
  // The program lies at releases/2.0/bin/notes, so the single top folder notes-2.0 was stripped,
  // while the two entries of 4.0 stay as they were. The sandbox helper gets mode 4755. The 2
  // counts the downloads so far, one each for 2.0 and 3.0. The scheme table is there but empty,
  // since this application declares no schemes.
  EXPECT_EQ(out->out,
            "正在准备安装依赖…\n正在从官方站点下载 2.0…\n正在解压 2.0…\n已安装 2.0。\nstatus=0\n"
            "releases/2.0\n2.0\n"
            "4755 root\n755 root\n"
            R"({"source": "archive", "version": "2.0", "command": [")" + base +
                R"(/current/bin/notes"], "schemes": [], "vendor_files": []})" "\n"
            "644 root\n0\n"
            "正在准备安装依赖…\n已是最新版本 2.0。\nstatus=0\n"
            "正在准备安装依赖…\n正在从官方站点下载 3.0…\n正在解压 3.0…\n新版本中没有插件声明的启动程序，已保留原版本。\nstatus=1\n"
            "releases/2.0\n2.0\n"
            "2\n"
            "2.0\n4.0\nbin\nreadme\n"
            "releases/5.0\n4.0\n5.0\n");
  const std::string log = ReadFile(Path("log"));
  EXPECT_NE(log.find("apt-get -o DPkg::Lock::Timeout=60 -o Acquire::Retries=3 -o Acquire::http::Timeout=30 "
                     "-o Acquire::https::Timeout=30 install -y --no-install-recommends " +
                     std::string(kAppDependencies) + "\n"),
            std::string::npos)
      << log;
  // The cache keeps only the last download.
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("home/.cache/desktop-apps/" + t.id)), fs::directory_iterator{}),
            1);
}


// The removal run for real as root in a private mount namespace whose
// /opt, /usr/local, /etc/apt and /usr/share/keyrings are its own: the
// package purged, vendor files deleted only directly inside the package
// source folders, the sign-in handler dropped, the home kept.
TEST_F(GuestScriptChecksTest, TheRemovalDeletesOnlyWhatTheRecordMayName) {
  if (::geteuid() != 0) GTEST_SKIP() << "the private mount namespace needs root";
  const std::string id(kAppId);
  // Replaces the recording sudo and systemctl of this fixture by ones that run the command and
  // report no active unit. From here on the removal really deletes, which is why it has to happen
  // inside the namespace.
  WriteRootShims();
  WriteFile(Path("bin/dpkg-query"), "#!/bin/bash\necho installed\n", 0755);
  fs::create_directories(Path("home/.config"));
  // One handler belongs to the application and one to another program, so the test sees that only
  // the first is taken out. The browser's user shares this home folder here, because the sudo shim
  // ignores the user name.
  WriteFile(Path("home/.config/mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/viewer=desktop-app-" + id +
                ".desktop\nx-scheme-handler/other=other.desktop\n",
            0644);
  WriteFile(Path("remove.sh"), DesktopAppRemovalScript(id), 0644);
  // Only the first two vendor files lie directly in a package source folder and may be deleted.
  // deep.list lies one folder too low, the path with ".." leads to /etc/apt/keep.gpg, and
  // other.conf is beside the folders. The record is a file that could name anything, so its paths
  // are checked before they reach rm.
  const std::string record =
      R"({"source":"deb","version":"1","package":"viewer","schemes":["viewer"],"vendor_files":[)"
      R"("/etc/apt/sources.list.d/vendor.list","/usr/share/keyrings/vendor.gpg",)"
      R"("/etc/apt/sources.list.d/sub/deep.list","/etc/apt/trusted.gpg.d/../keep.gpg","/etc/apt/other.conf"]})";
  const std::string lib = "/usr/local/lib/desktop-apps";
  // The second application is there to outlive the removal: its record must stay, and the rebuilt
  // scheme table must list its scheme alone. The final find starts from / so that the paths
  // printed are relative.
  const std::string driver =
      "set -eu\nfor d in /opt /usr/local /etc/apt /usr/share/keyrings; do mount -t tmpfs tmpfs \"$d\"; done\n"
      "mkdir -p " + lib + "/" + id + " " + lib + "/bbbbbbbbbbbbbbbbbbbbbbbb /opt/desktop-apps/" + id +
      "/releases /usr/local/share/applications /etc/apt/sources.list.d/sub /etc/apt/trusted.gpg.d\n"
      "cat >" + lib + "/" + id + "/app.json <<'EOF'\n" + record + "\nEOF\n"
      "echo '{\"schemes\":[\"notes\"]}' >" + lib + "/bbbbbbbbbbbbbbbbbbbbbbbb/app.json\n"
      "touch /etc/apt/sources.list.d/vendor.list /usr/share/keyrings/vendor.gpg /etc/apt/sources.list.d/sub/deep.list "
      "/etc/apt/keep.gpg /etc/apt/other.conf /etc/apt/sources.list.d/desktop-app-" + id +
      ".list /usr/share/keyrings/desktop-app-" + id + ".gpg /usr/local/share/applications/desktop-app-" + id +
      ".desktop\n"
      "bash \"$FAKE_DIR/remove.sh\" </dev/null 2>&1; echo \"status=$?\"\n"
      "cd / && find etc/apt usr/share/keyrings opt usr/local -type f | LC_ALL=C sort\n"
      "cat " + lib + "/schemes\n";
  auto out = InNamespace(driver);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out,
            "正在卸载应用文件…\n应用已卸载，登录与设置保留在环境中。\nstatus=0\n"
            "etc/apt/keep.gpg\netc/apt/other.conf\netc/apt/sources.list.d/sub/deep.list\n"
            "usr/local/lib/desktop-apps/bbbbbbbbbbbbbbbbbbbbbbbb/app.json\nusr/local/lib/desktop-apps/schemes\n"
            "notes bbbbbbbbbbbbbbbbbbbbbbbb\n");
  // The sudo and systemctl shims in use here do not log, so the whole log is this one call. Only
  // the recorded package is purged.
  EXPECT_EQ(ReadFile(Path("log")), "apt-get -o DPkg::Lock::Timeout=60 purge -y viewer\n");
  EXPECT_EQ(ReadFile(Path("home/.config/mimeapps.list")),
            "[Default Applications]\nx-scheme-handler/other=other.desktop\n");
}


// A package release installed for real as root in a private mount
// namespace: the package tool records, the package database answers the
// version, and the record, scheme table, sign-in entry and browser
// handler follow; an update to another version keeps the previous one.
TEST_F(DesktopAppInstallTest, APackageReleaseWritesItsRecordAndSignInEntry) {
  if (::geteuid() != 0) GTEST_SKIP() << "the private mount namespace needs root";
  WriteRootShims();
  // Reports the version the resolver has just named, as if the recorded install had really put
  // that version in place.
  WriteFile(Path("bin/dpkg-query"), "#!/bin/bash\ncat \"$HOME/want\"\n", 0755);
  ASSERT_NO_FATAL_FAILURE(WriteSiteDeb("viewer"));
  desktopAppTarget t = FixtureApp(Path("viewer-kit"), "viewer");
  ASSERT_NO_FATAL_FAILURE(WriteInstallScript(t, "v.deb"));
  const std::string lib = "/usr/local/lib/desktop-apps/" + t.id;
  // The second run installs another version over the first. Only then does the record get
  // previous_version, 1.2-1, while the rest of it stays the same.
  const std::string driver =
      std::string(kInstallRuns) +
      "run 1.2-1\ncat " + lib + "/app.json /usr/local/lib/desktop-apps/schemes\n"
      "cat /usr/local/share/applications/desktop-app-" + t.id + ".desktop\n"
      "run 1.3-1\ncat " + lib + "/app.json\n";
  auto out = InNamespace(driver);
  ASSERT_TRUE(out) << out.error().message();
  const std::string record_tail = R"(, "command": ["/usr/bin/viewer", "--new-window"], "schemes": ["viewer"], )"
                                  R"("vendor_files": [], "package": "viewer")";
  EXPECT_EQ(out->out,
            "正在准备安装依赖…\n正在从官方站点下载 1.2-1…\n正在安装 1.2-1…\n已安装 1.2-1。\nstatus=0\n"
            R"({"source": "deb", "version": "1.2-1")" + record_tail + "}\n"
            "viewer " + t.id + "\n"
            "[Desktop Entry]\nType=Application\nName=Sign-in\nNoDisplay=true\nExec=/usr/local/bin/xdg-open %u\n"
            "MimeType=x-scheme-handler/viewer;\n"
            "正在准备安装依赖…\n正在从官方站点下载 1.3-1…\n正在安装 1.3-1…\n已安装 1.3-1。\nstatus=0\n"
            R"({"source": "deb", "version": "1.3-1")" + record_tail + R"(, "previous_version": "1.2-1"})" "\n");
  const std::string log = ReadFile(Path("log"));
  EXPECT_NE(log.find("xdg-mime default desktop-app-" + t.id + ".desktop x-scheme-handler/viewer\n"),
            std::string::npos)
      << log;
  // The package tool takes a file only by a name ending in ".deb".
  EXPECT_TRUE(std::regex_search(
      log, std::regex("install -y --no-install-recommends /[^ \n]+/viewer\\.deb\n")))
      << log;
}


// A package from the vendor's signed repository, installed for real as
// root in a private mount namespace with its own /etc/apt and keyrings:
// another key stops the install before any source is written; the
// declared key gives the system's keyring and source line.
TEST_F(DesktopAppInstallTest, ARepositoryIsTrustedOnlyWithTheDeclaredKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "the private mount namespace needs root";
  WriteRootShims();
  WriteFile(Path("bin/dpkg-query"), "#!/bin/bash\necho 4.0-2\n", 0755);
  // Makes a throwaway signing key inside the test folder and exports it to site, where the curl
  // shim finds it. Only the fingerprint goes to standard output; the exit in awk stops at the
  // first one, that of the primary key. The last command ends the key agents, which would
  // otherwise outlive the test.
  auto key = proc::Run(base::Context::Background(),
                       proc::Command{"bash", {"-c",
                                              "export GNUPGHOME=\"$0/gnupg\"; mkdir -m 0700 \"$GNUPGHOME\"\n"
                                              "gpg --batch --passphrase '' --quick-gen-key 'Vendor <v@test>' ed25519 "
                                              "sign never 2>/dev/null\n"
                                              "gpg --batch --armor --export v@test >\"$0/site/key.asc\"\n"
                                              "gpg --batch --with-colons --fingerprint v@test | "
                                              "awk -F: '$1==\"fpr\"{print $10; exit}'\ngpgconf --kill all\n",
                                              dir_}});
  ASSERT_TRUE(key) << key.error().message();
  const std::string fingerprint(base::TrimSpace(key->out));
  // A fingerprint here is 40 hex digits. The check stops the test if gpg printed nothing, as an
  // empty fingerprint would make the comparison below meaningless.
  ASSERT_EQ(fingerprint.size(), 40u);
  desktopAppTarget t = FixtureApp(Path("viewer-kit"), "player");
  // Two scripts are made from the same application. The first keeps the fixture's fingerprint,
  // which does not belong to the new key; the second declares the right one. The file name passed
  // is of no account, because an apt source runs no resolver.
  ASSERT_NO_FATAL_FAILURE(WriteInstallScript(t, "unused"));
  fs::rename(Path("install.sh"), Path("install-wrong.sh"));
  t.app.source.fingerprint = fingerprint;
  ASSERT_NO_FATAL_FAILURE(WriteInstallScript(t, "unused"));
  // The maintenance run's narrowing of the package sources, as it defines it.
  WriteFile(Path("install.sh"),
            "tolv_refresh_apt_sources() { echo refresh >>\"$FAKE_DIR/log\"; }\n" + ReadFile(Path("install.sh")), 0644);
  // The script with the wrong fingerprint runs first, in folders that are still empty. The find
  // after it must print nothing, which shows that neither a keyring nor a source line was written
  // before the key was checked.
  const std::string driver =
      std::string(kInstallRuns) +
      "mount -t tmpfs tmpfs /etc/apt && mount -t tmpfs tmpfs /usr/share/keyrings || exit 99\n"
      "mkdir -p /etc/apt/sources.list.d /etc/apt/keyrings /etc/apt/trusted.gpg.d\n"
      "bash \"$FAKE_DIR/install-wrong.sh\" </dev/null 2>&1; echo \"status=$?\"\n"
      "cd / && find etc/apt usr/share/keyrings usr/local -type f | LC_ALL=C sort\n"
      "run 4.0-2\nfind etc/apt usr/share/keyrings -type f | LC_ALL=C sort\n"
      "cat /etc/apt/sources.list.d/desktop-app-" + t.id + ".list\n"
      "stat -c '%a %U' /usr/share/keyrings/desktop-app-" + t.id + ".gpg\n"
      "gpg --batch --no-default-keyring --homedir \"$FAKE_DIR/gnupg\" --keyring /usr/share/keyrings/desktop-app-" +
      t.id + ".gpg --with-colons --fingerprint 2>/dev/null | awk -F: '$1==\"fpr\"{print $10}'\n"
      "cat /usr/local/lib/desktop-apps/" + t.id + "/app.json\n";
  auto out = InNamespace(driver);
  ASSERT_TRUE(out) << out.error().message();
  // Asks the machine's own dpkg, as this test has no shim for it. The source line names the
  // architecture, so the expected text has to follow the machine the test runs on.
  auto arch = proc::Run(base::Context::Background(), proc::Command{"dpkg", {"--print-architecture"}});
  ASSERT_TRUE(arch);
  const std::string a(base::TrimSpace(arch->out));
  EXPECT_EQ(out->out,
            "正在准备安装依赖…\n正在验证官方安装源…\n官方签名密钥与插件声明的指纹不符，安装已停止。\nstatus=1\n"
            "正在准备安装依赖…\n正在验证官方安装源…\n正在下载并安装最新版本…\n已安装 4.0-2。\nstatus=0\n"
            "etc/apt/sources.list.d/desktop-app-" + t.id + ".list\nusr/share/keyrings/desktop-app-" + t.id + ".gpg\n"
            "deb [arch=" + a + " signed-by=/usr/share/keyrings/desktop-app-" + t.id +
                ".gpg] https://packages.example.test/apt stable main\n"
            "644 root\n" + fingerprint + "\n"
            R"({"source": "apt", "version": "4.0-2", "command": ["/usr/bin/player"], "schemes": [], )"
            R"("vendor_files": [], "package": "player"})" "\n");
  const std::string log = ReadFile(Path("log"));
  // The order in the log is what counts: the source line is written, the package sources are
  // refreshed, the lists are updated, and only then is the package installed. An update before the
  // refresh would not know the new source.
  const size_t refresh = log.find("refresh\n");
  ASSERT_NE(refresh, std::string::npos) << log;
  EXPECT_NE(log.find(" update\n", refresh), std::string::npos) << log;
  EXPECT_GT(log.find("install -y --no-install-recommends player\n"), refresh) << log;
}


// A package file whose name is not a package name is refused before the
// package tool sees it, and leaves no record.
TEST_F(DesktopAppInstallTest, APackageFileWithABadNameIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "the private mount namespace needs root";
  WriteRootShims();
  // A Debian package name has no capitals and no underscore, so this one breaks the rule twice.
  // The name becomes part of a file name and of the package tool's arguments, hence the check
  // before it is used.
  ASSERT_NO_FATAL_FAILURE(WriteSiteDeb("Bad_Name"));
  desktopAppTarget t = FixtureApp(Path("viewer-kit"), "viewer");
  ASSERT_NO_FATAL_FAILURE(WriteInstallScript(t, "v.deb"));
  // The listing of /usr/local prints nothing, so neither a record nor a scheme table was written
  // before the refusal.
  auto out = InNamespace(std::string(kInstallRuns) + "run 1\nls -A /usr/local\n");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, "正在准备安装依赖…\n正在从官方站点下载 1…\n下载的安装包无效。\nstatus=1\n");
  // The log does hold the install of the dependencies, which comes first. What must not be there
  // is a path in the download cache; the curl shim logs only addresses, so such a path could only
  // come from the package tool.
  EXPECT_EQ(ReadFile(Path("log")).find(Path("home/.cache")), std::string::npos) << ReadFile(Path("log"));
}

}  // namespace
}  // namespace tolv::desktop::desktopapps
