// Desktop file open in process: the path rules, the safety rule of this
// computer, the route against a recording guest file service, and the
// command against a stand-in controller.
#include "internal/workbench/desktop_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/browser/saved_download.h"
#include "internal/platform/test_util.h"
#include "internal/workbench/controller_test_util.h"
#include "internal/workbench/neighbours.h"
#include "internal/workbench/routes.h"
#include "internal/workbench/routes_test_util.h"

namespace tolv::workbench {
namespace {

using namespace std::chrono_literals;
using platform::testing::TempDirTest;
using platform::testing::WriteFile;

// A well-formed id in lower case. Its first four characters give the owner "desk-0f8f" in the
// route tests.
constexpr char kID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A project folder and an environment folder with Downloads, and things
// around them that paths try to reach.
class DesktopPathsTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // mkdir makes one level at a time, so each parent stands before its children in this list.
    for (const char* d :
         {"proj", "proj/src", "other", "outside", "env", "env/Downloads", "env/Downloads/album"}) {
      ASSERT_EQ(::mkdir(Path(d).c_str(), 0700), 0) << d;
    }
    WriteFile(Path("proj/src/main.c"), "int main;\n", 0644);
    WriteFile(Path("other/notes.md"), "notes\n", 0644);
    WriteFile(Path("outside/secret.txt"), "secret\n", 0600);
    WriteFile(Path("env/Downloads/report.pdf"), "%PDF", 0600);
    // Three links that differ only in where they end: escape leaves the project, inner leads back
    // into it, and leak leaves Downloads. The resolved target has to decide, not the path as
    // written.
    ASSERT_EQ(::symlink(Path("outside").c_str(), Path("proj/escape").c_str()), 0);
    ASSERT_EQ(::symlink(Path("proj/src").c_str(), Path("proj/inner").c_str()), 0);
    ASSERT_EQ(::symlink(Path("outside/secret.txt").c_str(), Path("env/Downloads/leak").c_str()), 0);
    // A pipe is inside the project but is neither a file nor a folder, so it tests the rule on
    // file kinds alone.
    ASSERT_EQ(::mkfifo(Path("proj/pipe").c_str(), 0600), 0);
    // The client share stands in the middle, so the "other" case also shows that the search goes
    // on past a root that can't match.
    roots_ = {Path("proj"), std::string(kClientProjectsRoot) + "/shared", Path("other")};
  }
  std::vector<std::string> roots_;
};

// The cases show the order of the checks. A '..' element, a '.' element or a doubled slash is
// refused for its spelling, although the file it leads to exists. Membership comes before
// existence: a name under project-x, which does not exist, is reported as outside the projects and
// not as gone. That case also shows that a root matches whole path elements, since "proj" is a
// plain prefix of "project-x".
TEST_F(DesktopPathsTest, ProjectPaths) {
  struct Case {
    std::string name;
    std::string guest;
    std::string want_path;  // when it resolves
    // The exact refusal text; empty marks a case that must resolve.
    std::string want_err;
  } cases[] = {
      {"a project file", Path("proj/src/main.c"), Path("proj/src/main.c"), ""},
      {"the project itself", Path("proj"), Path("proj"), ""},
      {"the second project", Path("other/notes.md"), Path("other/notes.md"), ""},
      {"a link that stays inside", Path("proj/inner/main.c"), Path("proj/src/main.c"), ""},
      {"a '..' element", Path("proj/src/../src/main.c"), "", std::string(kBadGuestPathText)},
      {"a '.' element", Path("proj/./src/main.c"), "", std::string(kBadGuestPathText)},
      {"a doubled slash", Path("proj//src/main.c"), "", std::string(kBadGuestPathText)},
      {"a trailing slash", Path("proj/src/"), "", std::string(kBadGuestPathText)},
      {"a relative path", "proj/src/main.c", "", std::string(kBadGuestPathText)},
      {"empty", "", "", std::string(kBadGuestPathText)},
      {"a backslash", Path("proj/src\\main.c"), "", std::string(kBadGuestPathText)},
      {"a link leaving the project", Path("proj/escape/secret.txt"), "",
       std::string(kOutsideProjectText)},
      {"a pipe", Path("proj/pipe"), "", std::string(kNotRegularProjectText)},
      {"a missing file", Path("proj/src/gone.c"), "", std::string(kFileGoneText)},
      {"a client folder share", std::string(kClientProjectsRoot) + "/shared/a.txt", "",
       std::string(kNotInProjectText)},
      {"no project", Path("outside/secret.txt"), "", std::string(kNotInProjectText)},
      {"a sibling with the project's name as prefix", Path("project-x/a"), "",
       std::string(kNotInProjectText)},
  };
  for (const Case& c : cases) {
    auto got = ResolveProjectFilePath(c.guest, roots_);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want_path) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.want_err) << c.name;
    }
  }
}

// Covers the match on the Downloads folder under both spellings of the environment directory, and
// then the choice between revealing and opening what lies in it.
TEST_F(DesktopPathsTest, DownloadsFolder) {
  // The environment directory reached through a link: the configured and the
  // resolved Downloads folder both count.
  ASSERT_EQ(::symlink(Path("env").c_str(), Path("env-link").c_str()), 0);
  struct Case {
    std::string name;
    std::string env;
    std::string guest;
    // Separate from the error: a path in Downloads that is refused is matched with an error, while
    // a path elsewhere is unmatched without one, which leaves it to other rules.
    bool matched;
    std::string want_path;
    std::string want_err;
  } cases[] = {
      {"a file", Path("env"), Path("env/Downloads/report.pdf"), true,
       Path("env/Downloads/report.pdf"), ""},
      {"the folder", Path("env"), Path("env/Downloads"), true, Path("env/Downloads"), ""},
      {"configured through a link", Path("env-link"), Path("env-link/Downloads/report.pdf"), true,
       Path("env/Downloads/report.pdf"), ""},
      {"resolved form of a linked configuration", Path("env-link"),
       Path("env/Downloads/report.pdf"), true, Path("env/Downloads/report.pdf"), ""},
      {"a link out of Downloads", Path("env"), Path("env/Downloads/leak"), true, "",
       std::string(kOutsideDownloadsText)},
      {"a missing file", Path("env"), Path("env/Downloads/gone"), true, "",
       std::string(kFileGoneText)},
      {"beside Downloads", Path("env"), Path("env/other"), false, "", ""},
      {"an invalid path", Path("env"), Path("env/Downloads/../x"), false, "", ""},
      {"no environment directory", "", Path("env/Downloads/report.pdf"), false, "", ""},
      {"an environment directory that does not exist", Path("nowhere"), Path("nowhere/Downloads/a"),
       false, "", ""},
  };
  // All three fields are compared each time, so an unmatched path that still carries a result or
  // an error fails too.
  for (const Case& c : cases) {
    RootMatch m = ResolveDownloadDirFilePath(c.guest, c.env);
    EXPECT_EQ(m.matched, c.matched) << c.name;
    EXPECT_EQ(m.path, c.want_path) << c.name;
    EXPECT_EQ(m.err ? m.err.message() : "", c.want_err) << c.name;
  }
  // A plain file in Downloads is revealed and not opened, even a PDF; a folder is opened. A path
  // that is gone gives an error and no action.
  auto file = SafeDownloadOpenTarget(Path("env/Downloads/report.pdf"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->action, "reveal");
  auto folder = SafeDownloadOpenTarget(Path("env/Downloads/album"));
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->action, "open");
  auto gone = SafeDownloadOpenTarget(Path("env/Downloads/gone"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), kFileGoneText);
}

// The steps build on each other: the saved file is first intact, then replaced by a link, and at
// last its folder is replaced by a link. Changing their order changes what the later calls find on
// disk.
TEST_F(DesktopPathsTest, SavedDownloads) {
  const std::string profile = Path("profile");
  ASSERT_EQ(::mkdir(profile.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path("saved").c_str(), 0700), 0);
  WriteFile(Path("saved/kept.zip"), "zip", 0600);
  // An Error is true when something failed, so ASSERT_FALSE means that the record was written.
  ASSERT_FALSE(browser::RememberDownload(
      profile, false, browser::SavedDownload{"", kID, "kept.zip", Path("saved/kept.zip"), ""}));
  const std::string env = Path("env");
  // A second valid answer, so the path in the result tells which rule decided: kept.zip for the
  // record, report.pdf for the guest path.
  const std::string guest = Path("env/Downloads/report.pdf");

  // Still the file that was saved: revealed at its recorded place.
  auto kept = ResolveDesktopDownloadOpen(profile, env, kID, guest, false);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->path, Path("saved/kept.zip"));
  EXPECT_EQ(kept->action, "reveal");

  // Replaced by a link: not revealed; the guest path decides instead.
  ASSERT_EQ(::unlink(Path("saved/kept.zip").c_str()), 0);
  // The link has the recorded name but ends in a file outside, so a check of the name alone would
  // reveal the wrong file.
  ASSERT_EQ(::symlink(Path("outside/secret.txt").c_str(), Path("saved/kept.zip").c_str()), 0);
  auto replaced = ResolveDesktopDownloadOpen(profile, env, kID, guest, false);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
  EXPECT_EQ(replaced->path, Path("env/Downloads/report.pdf"));
  // With the directory flag its real folder is opened.
  auto dir = ResolveDesktopDownloadOpen(profile, env, kID, Path("nowhere/x"), true);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(dir->path, Path("saved"));
  EXPECT_EQ(dir->action, "open");

  // The folder replaced by a link: not opened, and nothing else matches.
  ASSERT_EQ(::unlink(Path("saved/kept.zip").c_str()), 0);
  ASSERT_EQ(::rmdir(Path("saved").c_str()), 0);
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("saved").c_str()), 0);
  auto linked = ResolveDesktopDownloadOpen(profile, env, kID, Path("nowhere/x"), true);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), kFileGoneText);

  // The id in braces is refused outright: although the guest path alone would resolve, there is no
  // falling back to it.
  auto bad = ResolveDesktopDownloadOpen(profile, env, "{" + std::string(kID) + "}", guest, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), kBadDownloadIDText);
}

// Each case changes one trait, so a failure names the rule that broke: an execute bit, the first
// bytes or the name. The near misses, a lone "#", three of the four ELF bytes and a .txt file with
// desktop entry contents, must still be opened.
TEST_F(DesktopPathsTest, ExecutableFilesAreRevealedInsteadOfOpened) {
  struct Case {
    std::string name;
    // The binary cases write "\x7f" as a literal of its own, because the E that follows is a hex
    // digit and would be read as part of the escape.
    std::string bytes;
    // One execute bit of any class is enough: 0610 has it for the group alone and 0601 for others
    // alone.
    mode_t mode;
    bool reveal;
  } cases[] = {
      {"notes.txt", "plain words\n", 0644, false},
      {"empty.txt", "", 0600, false},
      {"one-byte.txt", "#", 0600, false},
      {"tool", "plain words\n", 0755, true},
      {"user-x", "plain words\n", 0700, true},
      {"group-x", "plain words\n", 0610, true},
      {"other-x", "plain words\n", 0601, true},
      {"script.txt", "#!/bin/sh\nrm -rf ~\n", 0644, true},
      {"binary.dat",
       std::string("\x7f"
                   "ELF\x02\x01",
                   6),
       0644, true},
      {"almost-elf.dat",
       std::string("\x7f"
                   "EL",
                   3),
       0644, false},
      {"launcher.desktop", "[Desktop Entry]\n", 0644, true},
      {"LAUNCHER.DESKTOP", "[Desktop Entry]\n", 0644, true},
      {"desktop.txt", "[Desktop Entry]\n", 0644, false},
  };
  for (const Case& c : cases) {
    WriteFile(Path("proj/" + c.name), c.bytes, c.mode);
    EXPECT_EQ(RevealInsteadOfOpen(Path("proj/" + c.name)), c.reveal) << c.name;
  }
  // The folder has mode 0700 and so an execute bit, but the test for a regular file comes first
  // and gives false.
  EXPECT_FALSE(RevealInsteadOfOpen(Path("proj/src"))) << "a folder";
}

// A desktop whose calls record what they got; a call may hang until its
// context ends.
struct RecordingShell {
  // Guards calls, so that a test can read the record while a call hangs on another thread.
  std::mutex mu;
  std::vector<std::string> calls;
  bool hang = false;

  // Both calls keep a pointer to this object, so it must outlive the returned shell and every call
  // still running. The verb is copied into each call, since the parameter is gone by the time the
  // call runs.
  DesktopShell Shell() {
    auto call = [this](std::string verb) {
      return [this, verb](const base::Context& ctx, const std::string& path) {
        bool wait;
        {
          std::lock_guard lock(mu);
          calls.push_back(verb + " " + path);
          // Copied here so that the wait below happens without the lock; waiting with mu held
          // would block Calls().
          wait = hang;
        }
        if (wait) ctx.wait();
        // Success even after a wait, so a timeout error in a test has to come from the code that
        // set the limit and not from this shell.
        return base::Error();
      };
    };
    return DesktopShell{.open = call("open"), .reveal = call("reveal")};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// Compares the exact list of shell calls for each case, so a second call or the wrong verb fails.
// A path that is gone and a pipe must give an error without asking the desktop for anything.
TEST_F(DesktopPathsTest, OpenHostFileChoosesTheSafeCall) {
  // The mode is 0644 on purpose: without an execute bit, the leading "#!" alone must turn the open
  // into a reveal.
  WriteFile(Path("proj/run.sh"), "#!/bin/sh\n", 0644);
  struct Case {
    std::string name;
    std::string path;
    std::string action;
    std::string want_call;  // "" when nothing is asked of the desktop
    std::string want_err;
  } cases[] = {
      {"open a file", Path("proj/src/main.c"), "open", "open " + Path("proj/src/main.c"), ""},
      {"open a folder", Path("proj/src"), "open", "open " + Path("proj/src"), ""},
      {"reveal a file", Path("proj/src/main.c"), "reveal", "reveal " + Path("proj/src/main.c"), ""},
      {"open a script", Path("proj/run.sh"), "open", "reveal " + Path("proj/run.sh"), ""},
      {"a missing file", Path("proj/gone"), "open", "", std::string(kFileGoneText)},
      {"a pipe", Path("proj/pipe"), "open", "", std::string(kFileGoneText)},
  };
  for (const Case& c : cases) {
    // New for each case, so earlier calls don't show up in the comparison. The shell is declared
    // before the group and so is destroyed after it, which matters because the group's work may
    // still use it.
    RecordingShell shell;
    base::TaskGroup group;
    base::Error err =
        OpenHostFile(base::Context::Background(), group, shell.Shell(), c.path, c.action);
    // The group ends before the calls are read, so the record is complete by then.
    group.Close();
    EXPECT_EQ(err ? err.message() : "", c.want_err) << c.name;
    std::vector<std::string> want;
    if (!c.want_call.empty()) want.push_back(c.want_call);
    EXPECT_EQ(shell.Calls(), want) << c.name;
  }
}

// The shell hangs until its context ends, so the call can return only through a time limit.
TEST_F(DesktopPathsTest, ADesktopThatDoesNotAnswerTimesOut) {
  RecordingShell shell;
  shell.hang = true;
  base::TaskGroup group;
  // Much shorter than the limit OpenHostFile sets itself; the limit nearer in time has to win.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  base::Error err = OpenHostFile(ctx, group, shell.Shell(), Path("proj/src/main.c"), "reveal");
  // Fails if the caller's 200 ms are ignored and the call waits for the full kHostFileLimit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHostFileLimit);
  cancel();
  EXPECT_EQ(err.message(), kFileManagerTimeoutText);
  group.Close();  // ends the hanging call
}

// ---- The route -----------------------------------------------------------------------

// The guest desktop file service as the route's neighbour: answers claims
// from a table and records every request.
struct GuestFiles {
  std::mutex mu;
  std::map<std::string, std::string> claims;  // request id -> reply
  std::vector<std::string> requests;          // "<owner> <path> <body>"
  std::string fail;                           // a failure of every request

  void Install(Neighbours& n, std::vector<std::string> projects) {
    // Takes the first four characters of the id: "0f8fad5b-..." gives "desk-0f8f". The tests find
    // this owner again in the recorded requests.
    n.areas.desktop_file_owner = [](const std::string& id) { return "desk-" + id.substr(0, 4); };
    n.areas.guest_files_for_desktop = [this](const base::Context&, const std::string& owner,
                                             std::string_view target, std::string_view method,
                                             std::string_view path,
                                             const std::string& body) -> base::Result<std::string> {
      std::lock_guard lock(mu);
      EXPECT_EQ(target, "desktop");
      EXPECT_EQ(method, "POST");
      // Recorded before the failure is looked at, so a request that is made to fail appears in the
      // list as well.
      requests.push_back(owner + " " + std::string(path) + " " + body);
      if (!fail.empty()) return base::Fail(fail);
      // A completion gets the same answer whatever the claims table holds, so a test needs to set
      // up the claim alone.
      if (path == "/open-complete") return std::string(R"({"ok":true})");
      auto id = nlohmann::json::parse(body).at("id").get<std::string>();
      auto it = claims.find(id);
      // An id without an entry counts as handled already, so an empty table makes a handled reply
      // the default.
      return it == claims.end() ? std::string(R"({"handled":true})") : it->second;
    };
    n.areas.project_paths = [projects] { return projects; };
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu);
    return requests;
  }
};

// Runs the route in a service whose guest side is the recording GuestFiles, with one project
// folder and one Downloads folder on disk.
class DesktopRouteTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    full_ = NewServer(false, false);
    // The environment folder comes before its Downloads folder, as mkdir needs. The tests expect
    // the service to find its Downloads folder at this place.
    for (const char* d : {"proj", "environment", "environment/Downloads"}) {
      ASSERT_EQ(::mkdir((dir_ + "/" + d).c_str(), 0700), 0) << d;
    }
    platform::testing::WriteFile(dir_ + "/proj/a.txt", "a\n", 0644);
    platform::testing::WriteFile(dir_ + "/environment/Downloads/d.bin", "d", 0600);
    auto n = std::make_shared<Neighbours>();
    guest_.Install(*n, {dir_ + "/proj"});
    full_->neighbours = n;
    // Without this the route answers 409, as the "not ready" case below shows.
    full_->ready = true;
  }
  web::ResponseRecorder Post(const std::string& body) {
    return Send(*full_, "POST", "/api/input/files/desktop/open", body);
  }
  // Builds the guest's reply to a claim, with kID and a path and action of the test's choice;
  // "open" is the default.
  std::string Claim(const std::string& path, const std::string& action = "open") {
    return nlohmann::ordered_json{{"id", kID}, {"path", path}, {"action", action}}.dump();
  }
  // ordered_json keeps the keys in the order written here. The recorded requests are compared as
  // strings, so the order counts, and so does the error key, which is present even when empty.
  static std::string Body(const std::string& stage, const std::string& error = "") {
    return nlohmann::ordered_json{{"id", kID}, {"stage", stage}, {"error", error}}.dump();
  }
  // The completion the route sends for a refused claim.
  static std::string Completion(const std::string& error) {
    return "desk-0f8f /open-complete " +
           nlohmann::ordered_json{{"id", kID}, {"stage", "complete"}, {"error", error}}.dump();
  }

  std::unique_ptr<Server> full_;
  GuestFiles guest_;
};

// The action in the guest's reply is not the last word: a file in Downloads comes back as "reveal"
// though the guest said "open", and the Downloads folder as "open" though it said "reveal".
// Project files keep the guest's action. A refusal has to reach both the caller and, as a
// completion, the guest.
TEST_F(DesktopRouteTest, ClaimsAreResolvedOnTheHost) {
  struct Case {
    std::string name;
    std::string claim;  // the guest's reply
    int status;
    std::string want;  // the reply body (JSON) or refusal text
  } cases[] = {
      {"a project file", Claim(dir_ + "/proj/a.txt"), 200,
       nlohmann::ordered_json{{"id", kID}, {"path", dir_ + "/proj/a.txt"}, {"action", "open"}}
           .dump()},
      {"a project file to reveal", Claim(dir_ + "/proj/a.txt", "reveal"), 200,
       nlohmann::ordered_json{{"id", kID}, {"path", dir_ + "/proj/a.txt"}, {"action", "reveal"}}
           .dump()},
      {"a download is revealed", Claim(dir_ + "/environment/Downloads/d.bin"), 200,
       nlohmann::ordered_json{
           {"id", kID}, {"path", dir_ + "/environment/Downloads/d.bin"}, {"action", "reveal"}}
           .dump()},
      {"the Downloads folder is opened", Claim(dir_ + "/environment/Downloads", "reveal"), 200,
       nlohmann::ordered_json{
           {"id", kID}, {"path", dir_ + "/environment/Downloads"}, {"action", "open"}}
           .dump()},
      {"the guest's own error", R"({"error":"客机找不到文件"})", 400, "客机找不到文件"},
      {"another action", Claim(dir_ + "/proj/a.txt", "run"), 400, std::string(kBadOpenActionText)},
      {"an action of another type", R"({"id":"x","path":"/p","action":7})", 400,
       std::string(kBadOpenActionText)},
      {"outside every project", Claim("/etc/passwd"), 400, std::string(kNotInProjectText)},
      {"a relative path", Claim("proj/a.txt"), 400, std::string(kBadGuestPathText)},
      {"a bad download id",
       nlohmann::ordered_json{{"path", "/x"}, {"action", "open"}, {"download_id", "nope"}}.dump(),
       400, std::string(kBadDownloadIDText)},
  };
  for (const Case& c : cases) {
    // The cases share one id, so each replaces the reply of the one before.
    guest_.claims[kID] = c.claim;
    // The list grows over all cases, so this is the index of the case's first request. The first
    // case has before = 0 and ends with one request; the second starts at index 1.
    const size_t before = guest_.Requests().size();
    auto w = Post(Body("claim"));
    EXPECT_EQ(w.status(), c.status) << c.name;
    // Trailing newlines are cut off so that one comparison serves both the JSON replies and the
    // plain refusal texts.
    std::string body = w.body();
    while (!body.empty() && body.back() == '\n') body.pop_back();
    EXPECT_EQ(body, c.want) << c.name;
    auto requests = guest_.Requests();
    // ASSERT, because the next check reads the element at index before, which would be out of
    // range in a list that had not grown.
    ASSERT_GT(requests.size(), before) << c.name;
    EXPECT_EQ(requests[before], "desk-0f8f /open-claim " + Body("claim")) << c.name;
    // A refused claim is completed at once with the refusal; a resolved one
    // is left for the command to complete.
    if (c.status == 200) {
      EXPECT_EQ(requests.size(), before + 1) << c.name;
    } else {
      // Exactly one more request than a resolved claim, and the index before + 1 is read only once
      // the size is known to fit.
      ASSERT_EQ(requests.size(), before + 2) << c.name;
      EXPECT_EQ(requests[before + 1], Completion(c.want)) << c.name;
    }
  }
}

// In both stages the guest's answer goes back to the caller with a newline added, and the route
// adds no request of its own.
TEST_F(DesktopRouteTest, HandledClaimsAndCompletionsPassTheGuestReplyOn) {
  guest_.claims.clear();  // every claim is handled
  auto handled = Post(Body("claim"));
  EXPECT_EQ(handled.status(), 200);
  EXPECT_EQ(handled.body(), "{\"handled\":true}\n");
  // The completion carries an error text, which has to arrive at the guest unchanged; the reply is
  // still the guest's ok.
  auto done = Post(Body("complete", "本机文件管理器响应超时，请稍后重试"));
  EXPECT_EQ(done.status(), 200);
  EXPECT_EQ(done.body(), "{\"ok\":true}\n");
  // The full list is compared, so a completion sent after the handled claim would show up as a
  // third request.
  EXPECT_EQ(guest_.Requests(),
            (std::vector<std::string>{"desk-0f8f /open-claim " + Body("claim"),
                                      Completion("本机文件管理器响应超时，请稍后重试")}));
}

// Most of these bodies are turned down before the guest is asked; the last part covers a guest
// service that fails by itself.
TEST_F(DesktopRouteTest, Refusals) {
  struct Case {
    std::string name;
    std::string body;
    bool ready;
    int status;
    std::string want;
  } cases[] = {
      {"a request id with braces",
       nlohmann::ordered_json{{"id", "{" + std::string(kID) + "}"}, {"stage", "claim"}}.dump(),
       true, 400, std::string(kBadOpenBodyText)},
      {"another stage", nlohmann::ordered_json{{"id", kID}, {"stage", "open"}}.dump(), true, 400,
       std::string(kBadOpenBodyText)},
      {"not ready", Body("claim"), false, 409, std::string(kEnvironmentNotReady)},
  };
  for (const Case& c : cases) {
    // Set for each case, so that a refused body meets a ready service and the 409 comes from the
    // missing readiness alone.
    full_->ready = c.ready;
    auto w = Post(c.body);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.want + "\n") << c.name;
  }
  // The last case left this false, and the posts below could then be refused for that instead of
  // for their bodies.
  full_->ready = true;
  // readJSON's own refusals: an unknown key and a value of the wrong type.
  EXPECT_EQ(Post(R"({"id":"x","stage":"claim","extra":1})").status(), 400);
  EXPECT_EQ(Post(R"({"id":7,"stage":"claim"})").status(), 400);
  // Has to stand before the failing claim below, since GuestFiles records that one too.
  EXPECT_TRUE(guest_.Requests().empty()) << "no refused body reaches the guest";

  // The guest's own failure text is passed on, with status 400 and a final newline.
  guest_.fail = "桌面文件服务不可用";
  auto w = Post(Body("claim"));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "桌面文件服务不可用\n");
}

TEST_F(DesktopRouteTest, WithoutTheGuestFileServiceTheRouteSaysSo) {
  // A new Neighbours with no hook filled in, while the service stays ready, so the refusal is
  // about the file service and nothing else.
  full_->neighbours = std::make_shared<Neighbours>();
  auto w = Post(Body("claim"));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), NotBuiltText("本机文件选择") + "\n");
}

// ---- The command --------------------------------------------------------------------

class DesktopCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Run();
    Context("local", "local");
    // An unset and an empty TMPDIR both lead to /tmp.
    const char* tmp = std::getenv("TMPDIR");
    file_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tolv-dfile-XXXXXX";
    // mkstemp writes the final name over the XXXXXX in file_ itself and creates the file. It has
    // to exist, because OpenHostFile checks it with stat; being empty and without execute bits, it
    // is opened and not revealed.
    int fd = ::mkstemp(file_.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  void TearDown() override { ::unlink(file_.c_str()); }

  // Sets which connection the controller reports. A test may call it again to change the mode for
  // its next run, as the table of outcomes does.
  void Context(const std::string& mode, const std::string& id) {
    fake_.On("/api/client/context",
             testing::Answer(200, nlohmann::ordered_json{{"mode", mode},
                                                         {"connection_id", id},
                                                         {"connection", {{"state", "connected"}}}}
                                      .dump()));
  }
  // The given status and body apply to the claim alone; a completion gets an ok reply, so these
  // tests look at how the claim is handled.
  void Route(int claim_status, std::string claim_body) {
    fake_.On(
        "/api/input/files/desktop/open",
        [claim_status, claim_body](web::ResponseWriter& w, web::Request&, const std::string& body) {
          auto stage = nlohmann::json::parse(body).at("stage").get<std::string>();
          w.header().Set("Content-Type", "application/json");
          if (stage == "claim") {
            w.WriteHeader(claim_status);
            (void)w.Write(claim_body);
          } else {
            (void)w.Write("{\"ok\":true}");
          }
        });
  }
  base::Result<std::string> Run(const std::string& connection, const std::string& request = kID) {
    DesktopFileOptions o;
    // Only the folder of this path is used, to find the controller; the file itself is not read by
    // the command.
    o.config_path = fake_.dir() + "/config.json";
    o.connection_id = connection;
    o.request_id = request;
    // Replaces the system's shell, so a test run opens nothing on the real desktop and the calls
    // can be counted.
    o.shell = shell_.Shell();
    return DesktopFileForConnection(o);
  }
  // The bodies the command posted to the route.
  std::vector<std::string> Posted() {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) {
      if (r.path != "/api/input/files/desktop/open") continue;
      out.push_back(r.body);
      // Checked for each post on each call: the route must be told which connection is meant, and
      // the origin must be the one in the controller's record.
      EXPECT_EQ(r.header.Get("X-Tolv-Connection"), "local");
      EXPECT_EQ(r.header.Get("Origin"), fake_.record.origin);
    }
    return out;
  }
  static std::string Body(const std::string& stage, const std::string& error = "") {
    return nlohmann::ordered_json{{"id", kID}, {"stage", stage}, {"error", error}}.dump();
  }

  testing::FakeController fake_;
  RecordingShell shell_;
  std::string file_;
};

// The full path of a good claim: one claim, one open call with the claimed path, and one
// completion whose empty error means success.
TEST_F(DesktopCommandTest, OpensTheClaimedFileAndCompletes) {
  Route(200, nlohmann::ordered_json{{"id", kID}, {"path", file_}, {"action", "open"}}.dump());
  auto out = Run("local");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, R"({"ok":true})");
  EXPECT_EQ(shell_.Calls(), std::vector<std::string>{"open " + file_});
  EXPECT_EQ(Posted(), (std::vector<std::string>{Body("claim"), Body("complete")}));
}

// Shows when a completion follows. A claim that was decoded and is not handled must be completed
// with the same error the command returns, or the guest would not learn of it. A refusal, a broken
// reply or a handled claim ends after the first post. In the remote case /x need not exist, since
// the mode is looked at before the path.
TEST_F(DesktopCommandTest, OutcomesThatAreNotAnOpen) {
  struct Case {
    std::string name;
    std::string mode;
    int status;
    // What the route answers to the claim. The last case has 65537 bytes, one more than 64 KiB
    // (65536).
    std::string claim;
    std::string want_err;  // "" for {"handled":true}
    bool completed;        // whether a completion follows
  } cases[] = {
      {"handled", "local", 200, R"({"handled":true})", "", false},
      {"remote", "remote", 200,
       nlohmann::ordered_json{{"id", kID}, {"path", "/x"}, {"action", "open"}}.dump(),
       std::string(kRemoteFileText), true},
      {"another id", "local", 200,
       nlohmann::ordered_json{
           {"id", "aaaaaaaa-d9cb-469f-a165-70867728950e"}, {"path", "/x"}, {"action", "open"}}
           .dump(),
       std::string(kBadOpenReplyText), true},
      {"a relative path", "local", 200,
       nlohmann::ordered_json{{"id", kID}, {"path", "x"}, {"action", "open"}}.dump(),
       std::string(kBadOpenReplyText), true},
      {"an unknown action", "local", 200,
       nlohmann::ordered_json{{"id", kID}, {"path", "/x"}, {"action", "run"}}.dump(),
       std::string(kBadOpenReplyText), true},
      {"the route's refusal", "local", 400, "  只能打开 Tolv 项目目录中的文件和文件夹\n",
       std::string(kNotInProjectText), false},
      {"an empty refusal", "local", 409, " \n", std::string(kOpenRequestGoneText), false},
      {"a reply that does not decode", "local", 200, "[1,2", std::string(kBadFileReplyText), false},
      {"a reply over 64 KiB", "local", 200, std::string(65537, ' '), std::string(kBadFileReplyText),
       false},
  };
  for (const Case& c : cases) {
    Context(c.mode, "local");
    Route(c.status, c.claim);
    // The posts add up over the cases, so the checks below count from here: one more for the claim
    // alone, two more when a completion follows.
    const size_t before = Posted().size();
    auto out = Run("local");
    if (c.want_err.empty()) {
      ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
      EXPECT_EQ(*out, R"({"handled":true})") << c.name;
    } else {
      ASSERT_FALSE(out.has_value()) << c.name << " gave " << *out;
      EXPECT_EQ(out.error().message(), c.want_err) << c.name;
    }
    auto posted = Posted();
    ASSERT_EQ(posted.size(), before + (c.completed ? 2 : 1)) << c.name;
    EXPECT_EQ(posted[before], Body("claim")) << c.name;
    if (c.completed) {
      EXPECT_EQ(posted[before + 1], Body("complete", c.want_err)) << c.name;
    }
  }
  // The shell is shared by all cases, so one check at the end covers every one of them.
  EXPECT_TRUE(shell_.Calls().empty()) << "nothing was opened";
}

// Braces, left-out hyphens, an empty id and a cut-off id are all refused before the command
// connects, so the controller sees no request of any kind, not even the one for a session.
TEST_F(DesktopCommandTest, RequestIDsAreCheckedBeforeAnyRequest) {
  // A claim would succeed with this reply, so the refusals below can't come from the route.
  Route(200, R"({"handled":true})");
  for (const std::string bad : {"{0f8fad5b-d9cb-469f-a165-70867728950e}",
                                "0f8fad5bd9cb469fa16570867728950e", "", "0f8fad5b"}) {
    auto out = Run("local", bad);
    ASSERT_FALSE(out.has_value()) << bad;
    EXPECT_EQ(out.error().message(), kBadRequestIDText) << bad;
  }
  EXPECT_TRUE(fake_.requests().empty());
  // Upper-case hex digits are accepted: this id passes the check and gets as far as the route's
  // reply.
  auto upper = Run("local", "0F8FAD5B-D9CB-469F-A165-70867728950E");
  ASSERT_TRUE(upper.has_value()) << upper.error().message();
  EXPECT_EQ(*upper, R"({"handled":true})");
}

// The controller reports the connection "local" while the command was started for "gen-2". Binding
// fails before the claim, so the request is left for whoever holds the right connection.
TEST_F(DesktopCommandTest, AConnectionThatChangedIsRefused) {
  Route(200, R"({"handled":true})");
  auto out = Run("gen-2");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "连接已经切换，请在当前主机重新选择文件");
  // Looks at the posts to the open route alone, because the requests that find out about the
  // connection have been made by then.
  EXPECT_TRUE(Posted().empty());
}

}  // namespace
}  // namespace tolv::workbench
