#include "internal/tools/hosttools/guest_runner.h"

#include <cstdlib>
#include <mutex>

#include "internal/foundation/base/text.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::tools::hosttools {
namespace {

constexpr size_t kErrTail = 64 * 1024;

// Runs cmd with the request's input and limits, keeping both outputs.
base::Result<GuestCommandResult> RunCaptured(const base::Context& ctx, proc::Command cmd,
                                             const GuestCommand& req) {
  auto [run_ctx, cancel] = base::WithTimeout(ctx, req.limit);
  struct Captured {
    std::mutex mu;
    std::string out;
    proc::TailBuffer err{kErrTail};
    bool over = false;
  };
  auto captured = std::make_shared<Captured>();
  base::CancelFunc stop = cancel;
  const size_t out_limit = req.out_limit;
  cmd.in = proc::Input::Data(req.input);
  cmd.out = proc::Sink::To([captured, stop, out_limit](std::string_view data) {
    std::lock_guard lock(captured->mu);
    if (captured->over) return;
    if (captured->out.size() + data.size() > out_limit) {
      captured->over = true;
      captured->out.clear();
      stop();
      return;
    }
    captured->out.append(data);
  });
  cmd.err = proc::Sink::To([captured](std::string_view data) {
    std::lock_guard lock(captured->mu);
    captured->err.Append(data);
  });
  auto child = proc::Start(run_ctx, std::move(cmd));
  if (!child) {
    cancel();
    return base::Fail(child.error());
  }
  base::Error waited = (*child)->Wait();
  const proc::ExitStatus status = (*child)->status();
  const base::Error ended = run_ctx.err();
  cancel();
  std::lock_guard lock(captured->mu);
  if (captured->over) return base::Fail(ErrGuestOutputTooLarge());
  if (ended) return base::Fail(ctx.err() ? ctx.err() : ended);
  if (waited && !(*child)->exited()) return base::Fail(waited);
  GuestCommandResult result;
  result.exit_code = status.code;
  result.out = std::move(captured->out);
  result.err = captured->err.str();
  return result;
}

class SSHGuestRunner final : public GuestRunner {
 public:
  SSHGuestRunner(GuestLink link, std::function<std::string(const std::string&)> wrap)
      : link_(std::move(link)), wrap_(std::move(wrap)) {}

  base::Result<GuestCommandResult> Run(const base::Context& ctx, const GuestCommand& req) override {
    auto cmd = Process(req.argv);
    if (!cmd) return base::Fail(cmd.error());
    return RunCaptured(ctx, std::move(*cmd), req);
  }

  base::Result<proc::Command> Process(const std::vector<std::string>& argv) override {
    if (!link_.ssh_command || !link_.ssh_target) return base::Fail(base::Error::New("environment is not running"));
    if (argv.empty()) return base::Fail(base::Error::New("empty guest command"));
    auto target = link_.ssh_target();
    if (!target) return base::Fail(target.error());
    std::string line;
    for (const std::string& word : argv) {
      if (!line.empty()) line += ' ';
      line += base::ShellQuote(word);
    }
    return link_.ssh_command({"-T", *target, "--", wrap_ ? wrap_(line) : line});
  }

 private:
  GuestLink link_;
  std::function<std::string(const std::string&)> wrap_;
};

class LocalGuestRunner final : public GuestRunner {
 public:
  LocalGuestRunner(std::string home, std::string user) : home_(std::move(home)), user_(std::move(user)) {}

  base::Result<GuestCommandResult> Run(const base::Context& ctx, const GuestCommand& req) override {
    auto cmd = Process(req.argv);
    if (!cmd) return base::Fail(cmd.error());
    return RunCaptured(ctx, std::move(*cmd), req);
  }

  base::Result<proc::Command> Process(const std::vector<std::string>& argv) override {
    if (argv.empty()) return base::Fail(base::Error::New("empty guest command"));
    proc::Command cmd;
    cmd.name = argv[0];
    cmd.args.assign(argv.begin() + 1, argv.end());
    cmd.env_mode = proc::EnvMode::Replace;
    const char* path = std::getenv("PATH");
    cmd.env = {"HOME=" + home_, "USER=" + user_, "LOGNAME=" + user_, "SHELL=/bin/sh",
               std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "LANG=C.UTF-8"};
    cmd.dir = home_;
    return cmd;
  }

 private:
  std::string home_;
  std::string user_;
};

}  // namespace

base::Result<proc::Command> GuestRunner::Process(const std::vector<std::string>&) {
  return base::Fail(base::Error::New("this guest runner starts no long-running process"));
}

const base::Error& ErrGuestOutputTooLarge() {
  static const base::Error e = base::Error::New("guest command output exceeds its limit");
  return e;
}

std::shared_ptr<GuestRunner> NewSSHGuestRunner(GuestLink link,
                                               std::function<std::string(const std::string&)> wrap_as_work_user) {
  return std::make_shared<SSHGuestRunner>(std::move(link), std::move(wrap_as_work_user));
}

std::shared_ptr<GuestRunner> NewLocalGuestRunner(std::string home, std::string user) {
  return std::make_shared<LocalGuestRunner>(std::move(home), std::move(user));
}

}  // namespace tolv::tools::hosttools
