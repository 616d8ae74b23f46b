// The desktops tests' shared fixture: a recording core whose guest
// link is a fake ssh that keeps each run's arguments and input.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/desktop/claudedesktop/claudedesktop.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/test_request.h"

namespace tolv::desktop::claudedesktop::testing {

using platform::testing::ReadFile;
using platform::testing::WriteFile;

// The fixture's desktop_key hands this out unless locked_ is set, and tests compare it with what a
// run received on its standard input.
inline constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// A scheduler that only counts what is scheduled.
class CountingScheduler final : public display::Scheduler {
 public:
  // The function is dropped without being run, and the returned canceller does nothing, so the
  // count does not go down when a caller cancels.
  std::function<void()> Schedule(std::chrono::nanoseconds, std::function<void()>) override {
    ++scheduled;
    return [] {};
  }
  std::atomic<int> scheduled{0};
};

// One run of the fake ssh: its arguments and its standard input.
struct SSHRun {
  std::vector<std::string> args;
  std::string input;
};

// bash -n and shellcheck of one shell file. SC1091: the sourced guest
// libraries do not exist here; SC2317: functions called only from traps
// look unreachable.
inline void ExpectShellChecks(const std::string& path) {
  SCOPED_TRACE(path);
  auto n = proc::Run(base::Context::Background(), proc::Command{"bash", {"-n", path}});
  // The error is read only on failure. Both checks are EXPECTs, so shellcheck still runs when bash
  // finds a syntax error.
  EXPECT_TRUE(n) << (n ? "" : n.error().message());
  auto sc = proc::Run(base::Context::Background(),
                      proc::Command{"shellcheck", {"-s", "bash", "-e", "SC1091,SC2317", path}});
  EXPECT_TRUE(sc) << (sc ? "" : sc.error().message());
}

// The body of the here-document that the quoted marker opens in program;
// empty when there is none.
inline std::string HereDocument(const std::string& program, const std::string& marker) {
  const std::string open = "<<'" + marker + "'\n";
  size_t start = program.find(open);
  if (start == std::string::npos) return "";
  start += open.size();
  // The closing marker must stand alone on its line, and the + 1 keeps the newline before it. With
  // marker E, the program "<<'E'\na\nb\nE\n" gives "a\nb\n". A here-document with no lines has no
  // newline left to match before its marker, so it gives empty text as well.
  const size_t end = program.find("\n" + marker + "\n", start);
  return end == std::string::npos ? "" : program.substr(start, end - start + 1);
}

class DesktopsFixture : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    // Each run keeps its arguments and input; behaviour-N says what run N
    // does: ok (the default), fail or sleep.
    WriteFile(Path("ssh"),
              "#!/bin/bash\n"
              "n=$(( $(cat \"$FAKE_DIR/count\" 2>/dev/null || echo 0) + 1 ))\n"
              "echo \"$n\" >\"$FAKE_DIR/count\"\n"
              "d=\"$FAKE_DIR/run-$n\"; mkdir -p \"$d\"\n"
              "printf '%s\\n' \"$@\" >\"$d/args\"\n"
              "cat >\"$d/stdin\"\n"
              "case \"$(cat \"$FAKE_DIR/behaviour-$n\" 2>/dev/null || echo ok)\" in\n"
              "  fail) echo 'helper said no' >&2; exit 3 ;;\n"
              "  notready) echo '专属网络尚未就绪'; exit 1 ;;\n"
              "  sleep) exec sleep 30 ;;\n"
              "  lines) cat \"$FAKE_DIR/lines-$n\" ;;\n"
              "  waitfor) while [ ! -e \"$FAKE_DIR/go-$n\" ]; do sleep 0.02; done ;;\n"
              "  *) echo \"ran $n\" ;;\n"
              "esac\n",
              0755);
    core_.mu = &mu_;
    core_.closing_locked = [this] { return closing_; };
    core_.install_tls12_compat_locked = [this] { return tls12_; };
    core_.lifetime = [] { return base::Context::Background(); };
    core_.vm_running = [this](const base::Context&) { return running_.load(); };
    core_.is_managed_host = [this] { return managed_; };
    // The script is recorded before the reply is looked at, so a call that is made to fail still
    // appears in guest_calls_.
    core_.guest = [this](const base::Context&, const std::string& script) -> base::Result<std::string> {
      std::lock_guard lock(record_mu_);
      guest_calls_.push_back(script);
      if (!guest_reply_) return base::Fail(guest_reply_.error());
      return *guest_reply_;
    };
    core_.ssh_target = [] { return base::Result<std::string>(std::string("tolv-guest")); };
    core_.ssh_command = [this](const std::vector<std::string>& args) -> base::Result<proc::Command> {
      proc::Command c;
      c.name = Path("ssh");
      c.args = args;
      // The fake ssh finds its counter, behaviour files and run folders through this variable.
      c.env = {"FAKE_DIR=" + dir_};
      return c;
    };
    core_.wrap_as_work_user = [](const std::string& line) { return line; };
    // The body runs right here and not in the background, so job_error_ is set by the time the
    // route returns. The response is 200 even when the body fails, so a test must look at
    // job_error_ for the outcome.
    core_.launch_request = [this](web::ResponseWriter& w, web::Request&, std::string_view kind,
                                  std::function<base::Error()> body) {
      kinds_.push_back(std::string(kind));
      job_error_ = body();
      web::Error(w, "job ran", 200);
    };
    core_.set_message = [this](std::string_view text) { messages_.push_back(std::string(text)); };
    core_.job_output = [this] {
      return Writer([this](std::string_view data) {
        std::lock_guard lock(record_mu_);
        job_log_ += data;
      });
    };
    core_.desktop_key = [this]() -> base::Result<crypto::SecureBytes> {
      if (locked_) return base::Fail(std::string("请先登录 Tolv，再打开 Claude Desktop"));
      return crypto::SecureBytes::FromString(kKey);
    };
    core_.log = [this](std::string_view level, std::string_view source, std::string_view message) {
      std::lock_guard lock(record_mu_);
      logs_.push_back(std::string(level) + "/" + std::string(source) + ": " + std::string(message));
    };
  }

  // The Claude accounts as an in-memory list: each change that says it
  // changed the list is kept and counted as a save.
  void UseAccountList() {
    core_.with_accounts = [this](const std::function<base::Result<bool>(
                                     accounts::claudeaccounts::ClaudeAccountList&)>& f) -> base::Error {
      // The callback works on a copy. If it returns an error or false, list_ stays as it was and
      // no save is counted, even if the copy was altered.
      accounts::claudeaccounts::ClaudeAccountList copy = list_;
      auto changed = f(copy);
      if (!changed) return changed.error();
      if (*changed) {
        list_ = copy;
        ++saves_;
      }
      return {};
    };
  }

  // Set the functions of core_ before this call. Flags such as running_ and closing_ may still
  // change afterwards, because the functions read them when they are called.
  Desktops& Make() {
    desktops_ = std::make_unique<Desktops>(core_);
    return *desktops_;
  }

  web::ResponseRecorder Call(void (Desktops::*route)(web::ResponseWriter&, web::Request&),
                             std::string method, std::string body = "",
                             std::string action = "") {
    // Make must have run first, since the route is called through desktops_. An empty action
    // leaves the path value unset.
    web::testing::RequestWithBody req(std::move(method), std::move(body));
    if (!action.empty()) req.r.SetPathValue("action", action);
    web::ResponseRecorder w;
    (desktops_.get()->*route)(w, req.r);
    return w;
  }

  // The fake ssh writes the counter on its first run. atoi turns empty text into 0, which stands
  // for no runs.
  int Runs() { return std::atoi(ReadFile(Path("count")).c_str()); }
  SSHRun Run(int n) {
    SSHRun r;
    std::string args = ReadFile(Path("run-" + std::to_string(n) + "/args"));
    size_t start = 0;
    // The script ends each argument with a newline, so "-T\nhost\n" becomes two arguments. An
    // argument that itself contains a newline comes back split, and a run without arguments comes
    // back as one empty string.
    for (size_t nl; (nl = args.find('\n', start)) != std::string::npos; start = nl + 1) {
      r.args.push_back(args.substr(start, nl - start));
    }
    r.input = ReadFile(Path("run-" + std::to_string(n) + "/stdin"));
    return r;
  }
  // Write this before run n starts. The script reads it only after saving its arguments and input,
  // so a failing run is recorded too. The behaviour lines also needs a lines-N file, and waitfor
  // blocks until a go-N file exists.
  void Behaviour(int n, std::string_view what) {
    WriteFile(Path("behaviour-" + std::to_string(n)), std::string(what), 0644);
  }

  // This is the core's own lock. The update holds it while calling closing_locked and
  // install_tls12_compat_locked, so those two functions must not take it.
  std::mutex mu_;
  // Kept apart from mu_, so that recording does not depend on whether the caller holds the core's
  // lock.
  std::mutex record_mu_;
  bool closing_ = false;
  bool tls12_ = false;
  bool managed_ = false;
  bool locked_ = false;
  std::atomic<bool> running_{false};
  // The default is a success with empty output. Assign an error to make guest calls fail.
  base::Result<std::string> guest_reply_ = std::string();
  std::vector<std::string> guest_calls_;
  std::vector<std::string> kinds_;
  base::Error job_error_;
  std::vector<std::string> messages_;
  std::string job_log_;
  std::vector<std::string> logs_;
  accounts::claudeaccounts::ClaudeAccountList list_;
  int saves_ = 0;
  Core core_;
  // Declared last and so destroyed first, while the mutexes and flags that the core's functions
  // reach still exist.
  std::unique_ptr<Desktops> desktops_;
};

}  // namespace tolv::desktop::claudedesktop::testing
