// Desktop file open in process: the path rules and the safety rule of this
// computer.
#include "internal/files/fileopen/desktop_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/browser/browser/saved_download.h"
#include "internal/files/fileopen/test_util.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::files::fileopen {
namespace {

using namespace std::chrono_literals;
using platform::testing::TempDirTest;
using platform::testing::WriteFile;
using testing::kID;
using testing::RecordingShell;

// A project folder and an environment folder with Downloads, and things
// around them that paths try to reach.
class DesktopPathsTest : public TempDirTest {
 protected:
  void SetUp() override {
    // The base class goes first because Path needs its temporary folder.
    TempDirTest::SetUp();
    // Parents stand before their children, as mkdir creates a single level.
    for (const char* d :
         {"proj", "proj/src", "other", "outside", "env", "env/Downloads", "env/Downloads/album"}) {
      ASSERT_EQ(::mkdir(Path(d).c_str(), 0700), 0) << d;
    }
    WriteFile(Path("proj/src/main.c"), "int main;\n", 0644);
    WriteFile(Path("other/notes.md"), "notes\n", 0644);
    WriteFile(Path("outside/secret.txt"), "secret\n", 0600);
    WriteFile(Path("env/Downloads/report.pdf"), "%PDF", 0600);
    // One link leaves the project and the next stays within it, so the tests can tell a rule about
    // where a link ends from a ban on links.
    ASSERT_EQ(::symlink(Path("outside").c_str(), Path("proj/escape").c_str()), 0);
    ASSERT_EQ(::symlink(Path("proj/src").c_str(), Path("proj/inner").c_str()), 0);
    // The same escape for Downloads, this time as a link to a file instead of a folder.
    ASSERT_EQ(::symlink(Path("outside/secret.txt").c_str(), Path("env/Downloads/leak").c_str()), 0);
    // Opening a pipe for reading waits for a writer, so code that opened the path before looking
    // at its type would hang here.
    ASSERT_EQ(::mkfifo(Path("proj/pipe").c_str(), 0600), 0);
    // The client share stands in the middle on purpose: files in "other" are found only if the
    // skipped root does not end the search.
    roots_ = {Path("proj"), std::string(kClientProjectsRoot) + "/shared", Path("other")};
  }
  std::vector<std::string> roots_;
};

TEST_F(DesktopPathsTest, ProjectPaths) {
  // A path that fails the form check, one outside the roots and one that is inside but unusable
  // have different texts, so the expected text shows how far the search got. A missing file inside
  // a project is reported as gone, not as outside the projects.
  struct Case {
    std::string name;
    std::string guest;
    std::string want_path;  // when it resolves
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
  // The prefix row checks that roots match by whole elements: "proj" is a textual prefix of
  // "project-x/a" but does not hold it.
  for (const Case& c : cases) {
    auto got = ResolveProjectFilePath(c.guest, roots_);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      // The result is the resolved path: proj/inner/main.c comes back as proj/src/main.c.
      EXPECT_EQ(*got, c.want_path) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.want_err) << c.name;
    }
  }
}

TEST_F(DesktopPathsTest, DownloadsFolder) {
  // The environment directory reached through a link: the configured and the
  // resolved Downloads folder both count.
  ASSERT_EQ(::symlink(Path("env").c_str(), Path("env-link").c_str()), 0);
  // There are three outcomes: not matched, which leaves the path to other rules; matched with a
  // path; and matched with an error, which is final. An unmatched row therefore expects neither
  // path nor error.
  struct Case {
    std::string name;
    std::string env;
    std::string guest;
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
  for (const Case& c : cases) {
    RootMatch m = ResolveDownloadDirFilePath(c.guest, c.env);
    EXPECT_EQ(m.matched, c.matched) << c.name;
    // Either form of a linked folder gives the resolved one: env-link/Downloads/report.pdf becomes
    // env/Downloads/report.pdf.
    EXPECT_EQ(m.path, c.want_path) << c.name;
    // An unset error is compared as an empty text.
    EXPECT_EQ(m.err ? m.err.message() : "", c.want_err) << c.name;
  }
  // The PDF has no x bit and no script start, yet it is revealed: the download rule is stricter
  // than the one for project files.
  auto file = SafeDownloadOpenTarget(Path("env/Downloads/report.pdf"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->action, "reveal");
  // Opening a folder shows it in the file manager, so "open" is right here.
  auto folder = SafeDownloadOpenTarget(Path("env/Downloads/album"));
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->action, "open");
  auto gone = SafeDownloadOpenTarget(Path("env/Downloads/gone"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), kFileGoneText);
}

TEST_F(DesktopPathsTest, SavedDownloads) {
  const std::string profile = Path("profile");
  ASSERT_EQ(::mkdir(profile.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path("saved").c_str(), 0700), 0);
  WriteFile(Path("saved/kept.zip"), "zip", 0600);
  // The call returns an error that is empty on success, hence ASSERT_FALSE.
  ASSERT_FALSE(browser::browser::RememberDownload(
      profile, false, browser::browser::SavedDownload{"", kID, "kept.zip", Path("saved/kept.zip"), ""}));
  const std::string env = Path("env");
  // The guest path names another existing file than the record does, so the returned path tells
  // which of the two rules decided.
  const std::string guest = Path("env/Downloads/report.pdf");

  // Still the file that was saved: revealed at its recorded place.
  auto kept = ResolveDesktopDownloadOpen(profile, env, kID, guest, false);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  // The record wins although the guest path would resolve as well.
  EXPECT_EQ(kept->path, Path("saved/kept.zip"));
  EXPECT_EQ(kept->action, "reveal");

  // Replaced by a link: not revealed; the guest path decides instead.
  ASSERT_EQ(::unlink(Path("saved/kept.zip").c_str()), 0);
  // The name is the recorded one, but following it would now lead to a file that was never saved.
  ASSERT_EQ(::symlink(Path("outside/secret.txt").c_str(), Path("saved/kept.zip").c_str()), 0);
  auto replaced = ResolveDesktopDownloadOpen(profile, env, kID, guest, false);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
  // The answer is the guest's report, neither the link nor what it points to.
  EXPECT_EQ(replaced->path, Path("env/Downloads/report.pdf"));
  // With the directory flag its real folder is opened.
  auto dir = ResolveDesktopDownloadOpen(profile, env, kID, Path("nowhere/x"), true);
  // The guest path matches nothing here, so the folder can only have come from the record.
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(dir->path, Path("saved"));
  EXPECT_EQ(dir->action, "open");

  // The folder replaced by a link: not opened, and nothing else matches.
  ASSERT_EQ(::unlink(Path("saved/kept.zip").c_str()), 0);
  // rmdir needs an empty folder, so the link inside had to go first.
  ASSERT_EQ(::rmdir(Path("saved").c_str()), 0);
  // The recorded folder's name now leads to "outside", a place the user never chose.
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("saved").c_str()), 0);
  auto linked = ResolveDesktopDownloadOpen(profile, env, kID, Path("nowhere/x"), true);
  ASSERT_FALSE(linked.has_value());
  // With the record rejected and the guest path outside Downloads, the last rule has nothing to
  // offer and the file counts as gone.
  EXPECT_EQ(linked.error().message(), kFileGoneText);

  // The guest path would resolve, so this shows that a malformed id is refused outright instead of
  // falling back to it.
  auto bad = ResolveDesktopDownloadOpen(profile, env, "{" + std::string(kID) + "}", guest, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), kBadDownloadIDText);
}

TEST_F(DesktopPathsTest, ExecutableFilesAreRevealedInsteadOfOpened) {
  // The rows vary one sign at a time: plain words with an x bit for the owner, group or others,
  // then mode 0644 with a telling start or name. In the ELF rows the text is split after \x7f
  // because the E would otherwise be read as part of the hex escape.
  struct Case {
    std::string name;
    std::string bytes;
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
  // The near misses matter as much as the hits: an empty file and a lone "#" are too short for a
  // script start, \x7fEL lacks the last magic byte, and desktop.txt merely begins with the word.
  for (const Case& c : cases) {
    WriteFile(Path("proj/" + c.name), c.bytes, c.mode);
    EXPECT_EQ(RevealInsteadOfOpen(Path("proj/" + c.name)), c.reveal) << c.name;
  }
  // The folder has mode 0700, so its x bit would trigger the rule if it were not limited to
  // regular files.
  EXPECT_FALSE(RevealInsteadOfOpen(Path("proj/src"))) << "a folder";
}

TEST_F(DesktopPathsTest, OpenHostFileChoosesTheSafeCall) {
  // Mode 0644 leaves the "#!" start as the sole reason for revealing this file.
  WriteFile(Path("proj/run.sh"), "#!/bin/sh\n", 0644);
  // The action asked for and the call expected are separate columns, because opening run.sh must
  // end as a reveal.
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
    // A new recorder for each row keeps its calls apart from those of earlier rows.
    RecordingShell shell;
    base::TaskGroup group;
    base::Error err =
        OpenHostFile(base::Context::Background(), group, shell.Shell(), c.path, c.action);
    // Closing the group before the calls are compared makes sure that no task is still running.
    group.Close();
    EXPECT_EQ(err ? err.message() : "", c.want_err) << c.name;
    std::vector<std::string> want;
    // A refused row expects no call at all: the missing file and the pipe are turned down before
    // the desktop is asked.
    if (!c.want_call.empty()) want.push_back(c.want_call);
    EXPECT_EQ(shell.Calls(), want) << c.name;
  }
}

TEST_F(DesktopPathsTest, ADesktopThatDoesNotAnswerTimesOut) {
  RecordingShell shell;
  // The recorder now leaves the call unanswered, so only a deadline can end the wait.
  shell.hang = true;
  base::TaskGroup group;
  // The caller's 200 ms is far below the function's own limit of 10 seconds.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  base::Error err = OpenHostFile(ctx, group, shell.Shell(), Path("proj/src/main.c"), "reveal");
  // Returning in under 10 seconds shows that the caller's deadline ended the wait, not the
  // built-in limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHostFileLimit);
  cancel();
  // An expired deadline reaches the user as the file manager's timeout text, not as a bare context
  // error.
  EXPECT_EQ(err.message(), kFileManagerTimeoutText);
  group.Close();  // ends the hanging call
}

}  // namespace
}  // namespace tolv::files::fileopen
