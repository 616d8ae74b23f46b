// Desktop file open end to end: the real tolv-client desktop-file command
// against a full-mode service, whose guest desktop file service is a
// stand-in. The file is opened by the real gio with a recorder as the
// default application, and revealed by a stand-in file manager on a private
// session bus.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/hosts/controller/control_files.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/web/mux.h"  // Server's members need it complete
#include "internal/foundation/web/test_client.h"
#include "internal/service/assembly/assembly.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/serve.h"
#include "tests/fixtures/desktop_recorder.h"
#include "tests/fixtures/fake_desktop_files.h"
#include "tests/fixtures/recording_neighbours/recording_neighbours.h"
#include "tests/fixtures/session_bus.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;

// Runs the workbench service on a thread of the test process, forwards its guest file calls to a
// fake HTTP service, and starts the real client command as a child process for each request. One
// suite object owns the service, session bus, file manager and project tree, and the tests share
// it, so record files and call lists grow from test to test and checks compare against a value
// read before the run. A test stores the claim the fake will hand out, runs the command, then
// checks exit code, output, what was opened or shown, and the completion sent back to the guest
// side.
constexpr char kID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The same id as kID with its letters in upper case. Claims are stored under kID only, so a
// request in this spelling is expected to find none.
constexpr char kUpperID[] = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// The environment runtime of the service: absent in every way except that
// the test may mark the environment ready.
class ReadyRuntime : public guest::environment::Runtime {
 public:
  void MarkReady() { host_->SetReady(true, {}); }
};

using platform::testing::ReadFile;

// The inner block closes the stream before chmod, so the bytes are on file when the mode is set.
// chmod, unlike the mode given at creation, is not narrowed by the umask. A failed ASSERT returns
// from this helper only and the caller goes on.
void WriteWithMode(const std::string& path, const std::string& bytes, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Nothing is percent-encoded, so this fits only paths without characters that a URI must escape;
// names added to the test tree have to keep to that.
std::string FileURI(const std::string& path) { return "file://" + path; }

struct DesktopOutcome {
  // Stays -1 when the command could not be started, which differs from the 0 and 1 that the tests
  // expect.
  int code = -1;
  std::string out;
};

class DesktopFileE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_ = new Suite(); }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }

  struct Suite {
    platform::testing::TempDir temp{"tolv-dfile"};
    std::string root;
    std::string profile;
    std::string proj;
    std::string env;
    std::unique_ptr<testing::FakeDesktopFiles> files;
    std::unique_ptr<testing::SessionBus> bus;
    std::unique_ptr<proc::Child> file_manager;
    std::shared_ptr<ReadyRuntime> runtime = std::make_shared<ReadyRuntime>();
    // The future comes from std::async, so destroying it blocks until Serve returns. A service
    // that still runs has to be told to stop first, as the destructor does.
    std::future<base::Error> served;
    std::vector<std::string> desktop_env;
    // Set only as the last step of the constructor. An early return leaves it false, SetUp then
    // fails each test, and the destructor still clears up whatever was made before the return.
    bool ok = false;

    Suite() {
      if (!temp) return;
      root = temp.path();
      profile = root + "/cfg";
      proj = root + "/proj";
      env = profile + "/environment";
      // mkdir makes one level at a time, so each parent stands before its children in this list.
      for (const std::string& d : {profile, proj, proj + "/src", root + "/outside", env,
                                   env + "/Downloads", root + "/bus"}) {
        if (::mkdir(d.c_str(), 0700) != 0) return;
      }
      // These files differ in what makes them runnable: tool.txt has plain text but the execute
      // bit, run.txt lacks the bit but begins with "#!", and start.desktop is a launcher.
      // notes.txt has none of these and is the one that may be opened.
      WriteWithMode(proj + "/src/notes.txt", "notes\n", 0644);
      WriteWithMode(proj + "/tool.txt", "plain words\n", 0755);
      WriteWithMode(proj + "/run.txt", "#!/bin/sh\necho hi\n", 0644);
      WriteWithMode(proj + "/start.desktop", "[Desktop Entry]\nType=Application\nExec=true\n",
                    0644);
      WriteWithMode(root + "/outside/secret.txt", "secret\n", 0600);
      WriteWithMode(env + "/Downloads/report.txt", "downloaded\n", 0600);
      // Makes proj/escape/secret.txt a path that lies in the project by its spelling but outside
      // it once the link is followed.
      if (::symlink((root + "/outside").c_str(), (proj + "/escape").c_str()) != 0) return;

      // The default application of text files and folders: a recorder.
      desktop_env = testing::WriteRecorderDesktop(root);
      if (desktop_env.empty()) return;

      auto f = testing::FakeDesktopFiles::Start();
      if (!f) return;
      files = std::move(*f);
      auto b = testing::SessionBus::Start(root + "/bus");
      if (!b) return;
      bus = std::move(*b);
      auto fm = bus->StartService(proc::Command{.name = TOLV_FAKE_FILE_MANAGER_PATH,
                                                .args = {"--record", root + "/shown.jsonl"}});
      if (!fm) return;
      file_manager = std::move(*fm);

      // A full-mode service with an open account, this runtime, one project
      // and the stand-in as the guest desktop's file service.
      auto options = std::make_shared<testing::RecordingOptions>();
      auto neighbours = testing::RecordingNeighbours(options, runtime);
      // The client share is listed as a project path beside the real project. Its refusal in the
      // tests therefore cannot come from the folder being unknown.
      testing::DoubleOf<testing::FakeProjects>(neighbours->projects).paths = [p = proj] {
        return std::vector<std::string>{"/run/client-projects/shared", p};
      };
      auto& guest_files = testing::DoubleOf<testing::FakeGuestFiles>(neighbours->guest_files);
      guest_files.owner = [](const std::string&) { return std::string("desktop-7"); };
      // The address is copied into the function, so a call from the service's thread does not
      // reach into the suite object. The call goes on to the fake over HTTP with the desktop name
      // that owner gave.
      guest_files.send = [url = files->url()](const base::Context& ctx, const std::string& desktop,
                                              std::string_view, std::string_view method,
                                              std::string_view path, const std::string& body) {
        return testing::PostGuestFiles(url, ctx, desktop, method, path, body);
      };
      service::workbench::ServeOptions opts;
      opts.config_path = profile + "/config.json";
      opts.client_only = false;
      opts.neighbours = neighbours;
      opts.installs = service::assembly::Installs();
      // Serve blocks for the life of the service, so it needs a thread of its own; launch::async
      // rules out a deferred call, which would not run until someone waited. The doubles are set
      // up before this point because the service may use them from here on. The thread holds its
      // own copy of the options.
      served = std::async(std::launch::async, [opts] { return service::workbench::Serve(opts); });
      if (!WaitServing()) return;
      // Marked only after the health check has answered, when the service has taken up the
      // runtime.
      runtime->MarkReady();
      ok = true;
    }

    ~Suite() {
      // The future is not valid when the constructor returned before starting the service; waiting
      // on it then would be an error.
      if (served.valid()) {
        // The service runs in this process, so the signal goes to the test itself and relies on
        // the service catching it. It is not sent once Serve has returned, when nothing may be
        // left to catch it.
        if (served.wait_for(0s) != std::future_status::ready) ::kill(::getpid(), SIGTERM);
        served.wait();
      }
      if (file_manager) {
        (void)file_manager->Kill();
        (void)file_manager->Wait();
      }
      // The bus goes after the file manager that is connected to it, and the fake guest service
      // goes after the service that calls it.
      bus.reset();
      files.reset();
      eventlog::ClearDefault();
      (void)temp.Remove();
    }

    // Polls every 20 ms for up to 60 s. It gives up at once when Serve has already returned, so a
    // service that fails to start does not cost the full minute.
    bool WaitServing() {
      const auto give_up = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < give_up) {
        if (served.wait_for(0s) == std::future_status::ready) return false;
        hosts::controller::ControlFile f;
        // ReadPrivate gives an error or nothing, so "!" means the file was read. Until the service
        // has written it, the loop just tries again; the port is known only from this file.
        if (!records::ReadPrivate(profile + "/control.json", f, 1 << 16)) {
          web::testing::RawClient c(f.port, 5);
          const std::string host = f.origin.substr(f.origin.find("://") + 3);
          auto reply = c.RoundTrip("GET /healthz HTTP/1.1\r\nHost: " + host +
                                   "\r\nConnection: close\r\n\r\n");
          if (reply && reply->status == 200) return true;
        }
        std::this_thread::sleep_for(20ms);
      }
      return false;
    }
  };

  void SetUp() override {
    ASSERT_TRUE(suite_ != nullptr && suite_->ok) << "the suite set-up failed";
  }

  // Runs tolv-client desktop-file for the request with the desktop of the
  // suite (or another session bus).
  DesktopOutcome Run(const std::string& request, const std::string& bus_env = "") {
    std::string out;
    proc::Command cmd;
    cmd.name = TOLV_CLIENT_PATH;
    cmd.args = {"desktop-file", "--json", "--connection", "local", request};
    cmd.env = suite_->desktop_env;
    cmd.env.insert(cmd.env.end(), {"TOLV_CONFIG=" + suite_->profile + "/config.json",
                                   "XDG_RUNTIME_DIR=" + suite_->root,
                                   bus_env.empty() ? suite_->bus->env() : bus_env});
    // The sink writes into a local string by reference, so the string has to outlive the child.
    cmd.out = proc::Sink::To([&out](std::string_view d) { out.append(d); });
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
    DesktopOutcome o;
    auto child = proc::Start(ctx, std::move(cmd));
    if (!child) return o;
    (void)(*child)->Wait();
    o.code = (*child)->status().code;
    o.out = out;
    return o;
  }

  // Output is compared byte for byte, so this gives the compact form with the line end:
  // {"message":"x","status":"error"} and a newline.
  static std::string Failure(const std::string& text) {
    return nlohmann::ordered_json{{"message", text}, {"status", "error"}}.dump() + "\n";
  }
  // The id inside the claim is kID, so it has to be stored under kID too.
  static std::string Claim(const std::string& path, const std::string& action = "open") {
    return nlohmann::ordered_json{{"id", kID}, {"path", path}, {"action", action}}.dump();
  }
  // The lines the recorder got, and the items the file manager was shown.
  static std::string Opened() { return ReadFile(suite_->root + "/opened.txt"); }
  static std::string Shown() { return ReadFile(suite_->root + "/shown.jsonl"); }
  // Waits a little for gio's application to write (gio does not wait for it).
  static std::string OpenedEventually(const std::string& want) {
    for (int i = 0; i < 200 && Opened().find(want) == std::string::npos; ++i) {
      std::this_thread::sleep_for(25ms);
    }
    return Opened();
  }

  static Suite* suite_;
};

DesktopFileE2E::Suite* DesktopFileE2E::suite_ = nullptr;

TEST_F(DesktopFileE2E, RequestIDs) {
  const size_t claims = suite_->files->Claims().size();
  // Both are the same UUID as kID, once in braces and once without hyphens; only the hyphenated
  // form is accepted.
  for (const std::string bad :
       {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5bd9cb469fa16570867728950e"}) {
    DesktopOutcome o = Run(bad);
    EXPECT_EQ(o.code, 1) << bad;
    EXPECT_EQ(o.out, Failure("文件打开标识无效")) << bad;
  }
  EXPECT_EQ(suite_->files->Claims().size(), claims) << "no request was sent";

  // Upper-case hex passes; an id the guest no longer has is handled, and
  // nothing is completed.
  const size_t completions = suite_->files->Completions().size();
  DesktopOutcome o = Run(kUpperID);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "{\"handled\":true}\n");
  auto after = suite_->files->Claims();
  ASSERT_EQ(after.size(), claims + 1);
  // The id reaches the guest side as it was typed, without being turned to lower case.
  EXPECT_EQ(after.back().id, kUpperID);
  EXPECT_EQ(after.back().desktop, "desktop-7");
  EXPECT_EQ(suite_->files->Completions().size(), completions);
}

TEST_F(DesktopFileE2E, OpensAndRevealsOnThisComputer) {
  const std::string& proj = suite_->proj;
  const std::string& env = suite_->env;
  // Exactly one of opened and shown is set in each case. The claim's action does not settle the
  // outcome alone: a download with "open" is revealed, the Downloads folder with "reveal" is
  // opened, and runnable files with "open" are only revealed.
  struct Case {
    std::string name;
    std::string claim;
    std::string opened;  // the path the recorder gets, or ""
    std::string shown;   // the path the file manager is shown, or ""
  } cases[] = {
      {"a project file", Claim(proj + "/src/notes.txt"), proj + "/src/notes.txt", ""},
      {"a project file to reveal", Claim(proj + "/src/notes.txt", "reveal"), "",
       proj + "/src/notes.txt"},
      {"a download is revealed", Claim(env + "/Downloads/report.txt"), "",
       env + "/Downloads/report.txt"},
      {"the Downloads folder is opened", Claim(env + "/Downloads", "reveal"), env + "/Downloads",
       ""},
      {"an executable file", Claim(proj + "/tool.txt"), "", proj + "/tool.txt"},
      {"a script", Claim(proj + "/run.txt"), "", proj + "/run.txt"},
      {"a desktop launcher", Claim(proj + "/start.desktop"), "", proj + "/start.desktop"},
  };
  for (const Case& c : cases) {
    const std::string opened_before = Opened();
    const std::string shown_before = Shown();
    const size_t completions = suite_->files->Completions().size();
    suite_->files->SetClaim(kID, c.claim);
    DesktopOutcome o = Run(kID);
    EXPECT_EQ(o.code, 0) << c.name << ": " << o.out;
    EXPECT_EQ(o.out, "{\"ok\":true}\n") << c.name;
    if (!c.opened.empty()) {
      // The recorder appends one line for each path, so the expected text is the earlier content
      // plus this path. A second or different line makes the comparison fail.
      EXPECT_EQ(OpenedEventually(opened_before + c.opened + "\n"), opened_before + c.opened + "\n")
          << c.name;
    }
    if (!c.shown.empty()) {
      // Only the text added by this run is parsed. Exceptions are off, so no line, a broken line
      // or two lines all give a value that is not an object. No wait is needed as with gio,
      // because the command waits for the file manager's answer.
      std::string line = Shown().substr(shown_before.size());
      auto shown = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(shown.is_object()) << c.name << ": " << line;
      EXPECT_EQ(shown["uris"], nlohmann::json::array({FileURI(c.shown)})) << c.name;
    }
    auto done = suite_->files->Completions();
    ASSERT_EQ(done.size(), completions + 1) << c.name;
    EXPECT_EQ(done.back().id, kID) << c.name;
    EXPECT_EQ(done.back().error, "") << c.name;
  }
  // Nothing executable ever reached the default application.
  std::this_thread::sleep_for(200ms);
  // Searches the whole recording, not just the part since a snapshot, so it covers every run of
  // the suite so far.
  for (const char* never : {"/tool.txt", "/run.txt", "/start.desktop"}) {
    EXPECT_EQ(Opened().find(never), std::string::npos) << never;
  }
}

TEST_F(DesktopFileE2E, GuestPathsThatAreRefused) {
  const std::string& proj = suite_->proj;
  // The '..', '.', doubled and trailing slash paths would all lead to existing items if they were
  // tidied up, so it is their spelling that is refused. The link passes that check and fails on
  // where it leads; the share fails with a text of its own.
  struct Case {
    std::string name;
    std::string path;
    std::string want;
  } cases[] = {
      {"a '..' element", proj + "/src/../src/notes.txt", "文件位置无效"},
      {"a '.' element", proj + "/./src/notes.txt", "文件位置无效"},
      {"a doubled slash", proj + "//src/notes.txt", "文件位置无效"},
      {"a trailing slash", proj + "/src/", "文件位置无效"},
      {"a relative path", "proj/src/notes.txt", "文件位置无效"},
      {"a link out of the project", proj + "/escape/secret.txt",
       "文件指向 Tolv 项目目录之外，无法打开"},
      {"a client folder share", "/run/client-projects/shared/a.txt",
       "只能打开 Tolv 项目目录中的文件和文件夹"},
  };
  const std::string opened_before = Opened();
  for (const Case& c : cases) {
    const size_t completions = suite_->files->Completions().size();
    suite_->files->SetClaim(kID, Claim(c.path));
    DesktopOutcome o = Run(kID);
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_EQ(o.out, Failure(c.want)) << c.name;
    // The service completed the refused claim with its text.
    auto done = suite_->files->Completions();
    ASSERT_EQ(done.size(), completions + 1) << c.name;
    EXPECT_EQ(done.back().error, c.want) << c.name;
  }
  EXPECT_EQ(Opened(), opened_before);
}

// The answer is held for 15 s and the run has to take at least 10 s but less than 15 s, so the
// command must end on its own limit. The bus and its record have their own folder, which keeps the
// suite's file manager out of the result.
TEST_F(DesktopFileE2E, AFileManagerThatDoesNotAnswer) {
  // A second desktop whose file manager holds its answer past the limit.
  const std::string dir = suite_->root + "/slow-bus";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  auto bus = testing::SessionBus::Start(dir);
  ASSERT_TRUE(bus.has_value()) << bus.error().message();
  auto fm = (*bus)->StartService(
      proc::Command{.name = TOLV_FAKE_FILE_MANAGER_PATH,
                    .args = {"--record", dir + "/shown.jsonl", "--delay-ms", "15000"}});
  ASSERT_TRUE(fm.has_value()) << fm.error().message();

  const size_t completions = suite_->files->Completions().size();
  suite_->files->SetClaim(kID, Claim(suite_->proj + "/src/notes.txt", "reveal"));
  const auto start = std::chrono::steady_clock::now();
  // Only the session bus differs from the other runs; the service, config and claim store are the
  // suite's.
  DesktopOutcome o = Run(kID, (*bus)->env());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, Failure("本机文件管理器响应超时，请稍后重试"));
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 15s) << "the command did not wait for the file manager's late answer";
  auto done = suite_->files->Completions();
  ASSERT_EQ(done.size(), completions + 1);
  EXPECT_EQ(done.back().error, "本机文件管理器响应超时，请稍后重试");
  // The request did reach the file manager, so the failure is a late answer and not a lost call.
  EXPECT_NE(ReadFile(dir + "/shown.jsonl").find(FileURI(suite_->proj + "/src/notes.txt")),
            std::string::npos);
  (void)(*fm)->Kill();
  (void)(*fm)->Wait();
}

}  // namespace
}  // namespace tolv
