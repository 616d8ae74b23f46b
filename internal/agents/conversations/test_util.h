// A scripted service for the conversation tests: known project folders, an
// account that can lock, a guest channel whose replies the test gives, a
// terminal table of summaries, and a guest reached by running the SSH
// command's guest command locally in bash (with fake Claude Code on the
// login shell's PATH).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/agents/conversations/area.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/web/http.h"

namespace tolv::agents::conversations::testing {

using platform::testing::ReadFile;

// Gives the conversation tests an area that runs without a real guest, account or terminal. The
// fixture hands the area a Core whose callbacks answer from the fixture's own members, record what
// they were asked and, for the guest command, start a local bash. A test sets those members, calls
// the area through its methods or a route handler, then compares the recorded calls and the record
// files. The callbacks may run on the area's tasks, so the scripted state is shared under mu_,
// with atomics for plain counters.
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A POST of a JSON body to a route of the record id, answered by handler.
inline web::ResponseRecorder PostToRoute(
    const std::function<void(web::ResponseWriter&, web::Request&)>& handler,
    const std::string& target, const std::string& id, const std::string& body) {
  // The request points at the local body b, so the handler must finish with the body before it
  // returns; a handler that kept the request for later would read a dead object.
  web::Request r;
  r.method = "POST";
  r.target = r.path = target;
  r.SetPathValue("id", id);
  web::StringBody b(body);
  r.header.Set("Content-Type", "application/json");
  r.content_length = static_cast<int64_t>(body.size());
  r.body = &b;
  r.ctx = base::Context::Background();
  web::ResponseRecorder w;
  handler(w, r);
  return w;
}

// The area is built on first use, so a test can script the fixture first. Most members are read at
// the moment of a callback and can change during a test; the two time limits are copied when the
// Core is made.
class ConversationTest : public ::testing::Test {
 public:
  struct ChannelCall {
    std::string action;
    json::Value request;
  };

 protected:

  void SetUp() override {
    // The three folders are the projects the area knows; another path is refused by
    // project_workspace.
    for (const char* name : {"a", "b", "c"}) {
      const std::string dir = root_.path() + "/" + name;
      std::filesystem::create_directory(dir);
      folders_.push_back(dir);
    }
    auto [life, end_life] = base::WithCancel(base::Context::Background());
    lifetime_ = life;
    end_lifetime_ = end_life;
    Unlock();
  }
  void TearDown() override {
    // The area goes first, while the lifetime context and the members its callbacks use still
    // exist.
    area_.reset();
    end_lifetime_();
  }

  void Unlock() {
    std::lock_guard lock(mu_);
    // A cancelled context stays done, so unlocking again needs a fresh epoch rather than the old
    // one.
    auto [epoch, end] = base::WithCancel(base::Context::Background());
    epoch_ = epoch;
    end_epoch_ = end;
  }
  void LockAccount() {
    std::lock_guard lock(mu_);
    // Contexts already handed out by access end here, and dropping the epoch makes later calls of
    // access return nothing.
    if (end_epoch_) end_epoch_();
    epoch_.reset();
  }

  Core MakeCore() {
    Core c;
    c.config_dir = config_.path();
    c.op = &op_;
    c.authorized = [this](const base::Context& ctx) {
      // Whether the caller holds the account's lock, asked from another
      // thread (a std::mutex cannot be asked by its owner).
      const bool held = std::async(std::launch::async, [this] {
                          // A failed try_lock means that some thread holds the account's lock. The
                          // probe runs before mu_ is taken, and the caller waits for its answer,
                          // so the lock state cannot change through the caller meanwhile.
                          if (!account_mu_.try_lock()) return true;
                          account_mu_.unlock();
                          return false;
                        }).get();
      std::lock_guard lock(mu_);
      authorized_held_.push_back(held);
      // Authorised means an unlocked account whose epoch has not ended and a caller whose own
      // context is still live.
      return epoch_ && !epoch_->done() && !ctx.done();
    };
    c.hold_account = [this] { return std::unique_lock<std::mutex>(account_mu_); };
    c.access = [this]() -> std::optional<base::Context> {
      std::lock_guard lock(mu_);
      return epoch_;
    };
    c.project_workspace = [this](const std::string& f) -> base::Result<std::string> {
      for (const std::string& known : folders_)
        if (known == f) return f;
      return base::Fail(std::string("项目未授权或已不可用"));
    };
    c.additional_directories =
        [this](const std::string& f) -> base::Result<std::vector<std::string>> {
      std::lock_guard lock(mu_);
      // A folder without an entry gets an empty list, so a test names just the folders that have
      // extra directories.
      return extra_dirs_[f];
    };
    c.workspaces = [this] { return folders_; };
    c.guest_path = [](const std::string& f) { return f; };
    c.ssh_target = []() -> base::Result<std::string> { return std::string("vuvu-standin"); };
    c.ssh_command = [this](const std::vector<std::string>& args) -> base::Result<proc::Command> {
      {
        std::lock_guard lock(mu_);
        ssh_args_.push_back(args);
      }
      // The guest command runs here, in a bash with this test's home.
      proc::Command cmd;
      cmd.name = "/bin/bash";
      // The guest command is the last SSH argument, as MobileRunner builds it; the options and the
      // target before it are recorded in ssh_args_ but not run.
      cmd.args = {"-c", args.back()};
      cmd.env = {"HOME=" + home_.path(), "FAKE_CLAUDE_DIR=" + claude_dir_.path()};
      return cmd;
    };
    c.wrap_as_work_user = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      ++wrapped_;
      return line;
    };
    c.route_account_command = [this](const base::Context&, const std::string& account,
                                      const std::string& line) -> base::Result<std::string> {
      std::lock_guard lock(mu_);
      routed_.push_back(account);
      return line;
    };
    c.claude_command = [this] {
      std::lock_guard lock(mu_);
      return claude_command_;
    };
    c.channel = [this](const base::Context& ctx, const std::string& action,
                       const std::string& input) {
      ChannelCall call{action, json::Value()};
      // Input that is not JSON leaves the request null, and the call is still recorded.
      if (auto v = json::Parse(input)) call.request = *v;
      std::function<ChannelAttempt(const base::Context&, const ChannelCall&)> reply;
      {
        std::lock_guard lock(mu_);
        channel_calls_.push_back(call);
        // The reply is copied under mu_ and called after its release, so a scripted reply may
        // block or call helpers such as Calls, which take mu_ themselves.
        reply = channel_reply_;
      }
      if (reply) return reply(ctx, call);
      return ChannelAttempt{0, "{\"ok\":true}", {}, false};
    };
    c.install_channel = [this](const base::Context&) {
      installs_.fetch_add(1);
      return base::Error();
    };
    c.terminal_summaries = [this] {
      std::lock_guard lock(mu_);
      return terminals_;
    };
    c.terminal_conversation = [this](const std::string& id) -> std::optional<std::string> {
      std::lock_guard lock(mu_);
      for (const json::Value& t : terminals_)
        if (t["id"] == id) return t["cli_session_id"].get<std::string>();
      return std::nullopt;
    };
    // A terminal of the table shows the pause it is told.
    c.pause_terminal = [this](const std::string& id, const std::string& record, bool paused) {
      std::lock_guard lock(mu_);
      // The pause is recorded even when no terminal matches; the table changes only where both the
      // terminal id and the record id agree.
      pauses_.push_back({id, paused});
      for (json::Value& t : terminals_)
        if (t["id"] == id && t["cli_session_id"] == record) t["paused"] = paused;
    };
    c.remove_terminal = [this](const std::string& id) {
      std::lock_guard lock(mu_);
      removed_.push_back(id);
      std::erase_if(terminals_, [&](const json::Value& t) { return t["id"] == id; });
    };
    // A terminal of the table, already ended for its start-up task.
    c.open_terminal = [this](const base::Context&, const Record& r,
                             const std::vector<std::string>& args)
        -> base::Result<OpenedTerminal> {
      std::lock_guard lock(mu_);
      // A scripted open error returns before anything is recorded, so a refused open leaves no
      // arguments and no terminal behind.
      if (!open_error_.empty()) return base::Fail(open_error_);
      opened_args_.push_back(args);
      // Numbered after the push: the first open gives "term-1", the second "term-2". The list of
      // opens does not shrink when a terminal is removed, so ids are not reused.
      const std::string id = "term-" + std::to_string(opened_args_.size());
      terminals_.push_back(json::Value{{"id", id}, {"title", "Claude"}, {"cli_session_id", r.id}});
      auto startup = std::make_shared<StartupTerminal>();
      startup->history = [] { return std::string(); };
      startup->enqueue = [](const base::Context&, const std::string&) { return base::Error(); };
      startup->ended = [] { return true; };
      startup->finish_startup = [this] { startups_finished_.fetch_add(1); };
      opened_accounts_.push_back(r.account.ID);
      return OpenedTerminal{id, startup, open_account_};
    };
    c.default_switch_policy = [this] {
      std::lock_guard lock(mu_);
      return default_policy_;
    };
    c.begin_activity = [this](const base::Context& parent) -> base::Result<Activity> {
      // Counts activities begun and not yet ended; a test can expect zero once its turns are over.
      activities_.fetch_add(1);
      return Activity{parent, [this] { activities_.fetch_sub(1); }};
    };
    c.lifetime = [this] { return lifetime_; };
    // Copied here, unlike the scripted members: changing approval_wait_ or channel_attempt_ after
    // the first call of area() has no effect on that area.
    c.approval_wait = approval_wait_;
    c.channel_attempt = channel_attempt_;
    return c;
  }

  // The guest channel's calls of one action, in order.
  std::vector<ChannelCall> Calls(const std::string& action) {
    std::lock_guard lock(mu_);
    std::vector<ChannelCall> out;
    for (const ChannelCall& c : channel_calls_)
      if (c.action == action) out.push_back(c);
    return out;
  }

  Area& area() {
    if (!area_) area_ = std::make_unique<Area>(MakeCore());
    return *area_;
  }

  // A record in the folder, written as the store would.
  Record NewRecord(const std::string& id, const std::string& workspace) {
    // The Claude session id is the same for each record made here; a test that needs to tell
    // sessions apart sets its own cli_id.
    Record r;
    r.id = id;
    r.workspace = workspace;
    r.title = "对话";
    r.cli_id = "11111111-2222-4333-8444-555555555555";
    r.updated_at = "2026-01-01T00:00:00Z";
    return r;
  }
  void Put(const Record& r) {
    // A failed write ends Put but not the calling test, which goes on with the failure recorded.
    ASSERT_FALSE(records::WritePrivate(RecordPath(r.id), r));
  }
  std::string RecordPath(const std::string& id) {
    return config_.path() + "/mobile-cli-sessions/" + id + ".json";
  }
  json::Value FileJSON(const std::string& id) {
    // Null when the file does not parse.
    auto v = json::Parse(ReadFile(RecordPath(id)));
    return v ? *v : json::Value();
  }

  platform::testing::TempDir config_{"conversations-config"};
  platform::testing::TempDir root_{"conversations-root"};
  platform::testing::TempDir home_{"conversations-home"};
  platform::testing::TempDir claude_dir_{"conversations-claude"};
  std::vector<std::string> folders_;
  // Handed to the area by pointer. While another thread holds it, SubmitMobileTurn returns busy
  // instead of waiting.
  std::mutex op_;
  std::mutex account_mu_;  // the workbench account's lock
  std::mutex mu_;  // guards the members below it
  // Empty while the account is locked.
  std::optional<base::Context> epoch_;
  std::vector<bool> authorized_held_;  // per authorisation check: the account's lock was held
  base::CancelFunc end_epoch_;
  std::map<std::string, std::vector<std::string>> extra_dirs_;
  std::vector<std::vector<std::string>> ssh_args_;
  int wrapped_ = 0;
  std::vector<std::string> routed_;
  std::string claude_command_ = "claude";
  std::vector<ChannelCall> channel_calls_;
  std::function<ChannelAttempt(const base::Context&, const ChannelCall&)> channel_reply_;
  std::vector<json::Value> terminals_;
  std::vector<std::string> removed_;
  // Each pause a terminal was told: its id and the pause.
  std::vector<std::pair<std::string, bool>> pauses_;
  std::vector<std::vector<std::string>> opened_args_;
  std::string open_error_;
  // The account an opened terminal runs with, and the account each open
  // named.
  AccountSelection open_account_;
  std::vector<std::string> opened_accounts_;
  std::string default_policy_;
  std::atomic<int> startups_finished_{0};
  std::atomic<int> installs_{0};
  std::atomic<int> activities_{0};
  base::Context lifetime_;
  base::CancelFunc end_lifetime_;
  // Ten minutes, so an approval does not time out in a test by accident; a test of the timeout
  // shortens it before area() is first called.
  std::chrono::milliseconds approval_wait_{600000};
  std::chrono::milliseconds channel_attempt_{15000};
  // Declared last and so destroyed first, before the locks and lists that the callbacks reach
  // through this.
  std::unique_ptr<Area> area_;
};

}  // namespace tolv::agents::conversations::testing
