#include "internal/hosts/remote/exec.h"

#include <memory>
#include <mutex>

#include "internal/foundation/proc/proc.h"

namespace tolv::hosts::remote {

const base::Error& ErrOutputTooLarge() {
  return base::Sentinel<ErrOutputTooLarge>("SSH response exceeds limit");
}

base::Error LimitedOutput::Write(std::string_view data) {
  if (overflowed_ || data.size() > limit_ - data_.size()) {
    overflowed_ = true;
    return ErrOutputTooLarge();
  }
  data_.append(data);
  return {};
}

std::string RemoteExitError::message() const {
  if (code_ < 0) return "remote command exited without exit status";
  return "remote command exited with status " + std::to_string(code_);
}

base::Error RemoteExit(int code) { return base::Error(std::make_shared<RemoteExitError>(code)); }

int ExitStatusOf(const base::Error& err) {
  const auto* e = base::As<base::ExitStatusError>(err);
  return e == nullptr ? -1 : e->exit_code();
}

base::Result<std::string> LocalShell::Run(const base::Context& ctx, std::string_view command,
                                          InputSource* input) {
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  struct Shared {
    std::mutex mu;
    LimitedOutput out;
  };
  auto shared = std::make_shared<Shared>();

  proc::Command cmd;
  std::vector<std::string> words = options_.prefix;
  words.insert(words.end(), {"bash", "-c", std::string(command)});
  cmd.name = words.front();
  cmd.args.assign(words.begin() + 1, words.end());
  cmd.env = options_.env;
  cmd.in = input != nullptr ? proc::Input::Pipe() : proc::Input::Null();
  // Output past the limit stops the command, as a remote session whose
  // output cannot be taken any more would end.
  auto cancel_run = cancel;
  cmd.out = proc::Sink::To([shared, cancel_run](std::string_view data) {
    std::lock_guard lock(shared->mu);
    if (shared->out.Write(data)) cancel_run();
  });
  cmd.err = options_.stderr_sink ? proc::Sink::To(options_.stderr_sink) : proc::Sink::Null();

  auto child = proc::Start(run_ctx, std::move(cmd));
  if (!child) {
    cancel();
    return base::Fail(child.error());
  }
  base::Error input_err;
  if (input != nullptr) {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      auto n = input->Read(buf.data(), buf.size());
      if (!n) {
        input_err = n.error();
        break;
      }
      if (*n == 0) break;
      // A command that stops reading its input early is not a failure of
      // the input: its exit status tells what happened.
      if ((*child)->in().WriteAll(std::string_view(buf.data(), *n))) break;
    }
    (*child)->in().Close();
    // An input that broke off must not pass for a complete one.
    if (input_err) cancel();
  }
  base::Error wait_err = (*child)->Wait();
  cancel();
  std::lock_guard lock(shared->mu);
  if (shared->out.overflowed()) return base::Fail(ErrOutputTooLarge());
  if (input_err) return base::Fail(input_err);
  if (wait_err) {
    if (ctx.done()) return base::Fail(base::WithCause(ctx.err().message(), ctx.err()));
    return base::Fail(wait_err);
  }
  return shared->out.Take();
}

}  // namespace tolv::hosts::remote
