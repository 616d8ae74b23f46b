/*
 * Runs tolv-client once and turns its output into either a JSON value or an error text fit to
 * show. The executable and config path come from the recorded serve child, or else from a search.
 * Two threads drain standard output and standard error while the calling thread waits for the
 * exit; a stop pipe ends them early, and finish joins them on each way out once they run. The
 * reply then depends on the captured output first, the exit code next, and standard error last.
 */
#include "shell/src/sidecar/client_command.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::shell {
namespace {

// Reads the whole of fd, but at most limit + 1 bytes, and says how it went.
// A stop (stop_fd readable) ends it without a result.

std::optional<std::expected<std::string, std::string>> ReadStdoutCapped(int fd, int stop_fd,
                                                                        size_t limit) {
  std::string data;
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("读取QuillBox后台输出失败：" + std::string(std::strerror(errno)));
    }
    // Tested before the data, so a stop wins over pending output. Closing the write end shows up
    // as a hang-up here; no byte needs to be sent.
    if (fds[1].revents != 0) return std::nullopt;
    // data never exceeds limit at this point, so want is at least 1 and a read of 0 really means
    // the end. With limit 100 and 100 bytes held, one more byte is asked for: getting it proves
    // the output too long, while the end accepts exactly 100.
    size_t want = std::min(sizeof buf, limit + 1 - data.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected("读取QuillBox后台输出失败：" + std::string(std::strerror(errno)));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > limit) return std::unexpected(std::string("QuillBox后台响应超过允许大小。"));
  }
}

}  // namespace

// Tries the output as one JSON text, then returns the first line that parses by itself. For "note"
// followed by a line {"ok":true}, the whole and the first line fail and the object is returned.
// Empty output gives nullopt.
std::optional<nlohmann::ordered_json> ParseReplyJson(std::string_view output) {
  // text owns the bytes that trimmed and line point into, so it has to live until the function
  // returns.
  std::string text = base::ToValidUTF8(output);
  std::string_view trimmed = base::TrimSpace(text);
  // The false turns exceptions off: bad input yields a discarded value instead.
  auto whole = nlohmann::ordered_json::parse(trimmed, nullptr, false);
  if (!whole.is_discarded()) return whole;
  while (!trimmed.empty()) {
    size_t nl = trimmed.find('\n');
    std::string_view line = trimmed.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::TrimSpace(line);
    if (!line.empty()) {
      auto v = nlohmann::ordered_json::parse(line, nullptr, false);
      if (!v.is_discarded()) return v;
    }
    if (nl == std::string_view::npos) break;
    trimmed.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::expected<nlohmann::ordered_json, std::string> RunClientCommand(
    SidecarState& manager, const ClientSearch& search, const std::vector<std::string>& args,
    std::chrono::milliseconds timeout) {
  using Reply = std::expected<nlohmann::ordered_json, std::string>;
  std::string executable, config_path;
  bool recorded = false;
  // Both paths are copied and the lock is released at the end of this block, so other users of the
  // state do not wait for the command.
  if (auto state = manager.LockState()) {
    if (const auto& serve = (*state)->serve) {
      executable = serve->binary_path;
      config_path = serve->config_path;
      recorded = true;
    }
  }
  if (!recorded) {
    auto located = LocateTolvClient(search);
    if (!located) return Reply(std::unexpect, std::string(kClientMissingText));
    executable = *located;
    config_path = manager.DefaultConfigPath();
  }

  proc::Command cmd;
  cmd.name = executable;
  cmd.args = args;
  SetTolvConfigEnv(cmd.env, config_path);
  // With a null input, a command that reads standard input meets its end at once instead of
  // waiting.
  cmd.in = proc::Input::Null();
  cmd.out = proc::Sink::Pipe();
  cmd.err = proc::Sink::Pipe();
  auto started = proc::Start(base::Context::Background(), std::move(cmd));
  if (!started)
    return Reply(std::unexpect, "无法执行 tolv-client 操作：" + started.error().message());
  std::unique_ptr<proc::Child> child = std::move(*started);
  if (!child->out().valid())
    return Reply(std::unexpect, std::string("无法读取 tolv-client 输出。"));

  // Close-on-exec matters: a process started meanwhile by another thread could otherwise inherit
  // stop[1], and closing it here would no longer wake the readers.
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    return Reply(std::unexpect, "无法执行 tolv-client 操作：" + std::string(std::strerror(errno)));
  }
  // The readers own the pipe ends from here; they end at the end of the
  // output or when this run closes stop[1].
  proc::PipeEnd out = std::move(child->out());
  proc::PipeEnd err = std::move(child->err());
  std::mutex out_mu;
  std::condition_variable out_cv;
  std::optional<std::expected<std::string, std::string>> out_result;
  // The reader runs alongside the wait below, because a child that fills its pipe blocks and would
  // not exit. The thread uses locals by reference and must be joined before they go, so from here
  // on each return passes through finish.
  std::thread out_thread([&] {
    auto r = ReadStdoutCapped(out.fd(), stop[0], kClientOutputLimit);
    out.Close();  // a child writing on past the cap meets a closed pipe
    if (!r) return;
    std::lock_guard lock(out_mu);
    out_result = std::move(*r);
    out_cv.notify_all();
  });
  StderrBuffer stderr_buf;
  base::Signal err_done;
  std::thread err_thread;
  if (err.valid()) {
    err_thread = std::thread([&] {
      CollectStderr(err.fd(), stop[0], stderr_buf);
      err_done.notify();
    });
  } else {
    // Without a standard error pipe the signal is set at once, so the wait for it further down
    // costs no time.
    err_done.notify();
  }
  // The order counts: closing the write end wakes both readers, the joins wait for them, and only
  // then is stop[0] closed. Closed earlier, its number could be reused while a reader still polls
  // it.
  auto finish = [&](Reply reply) {
    ::close(stop[1]);
    out_thread.join();
    if (err_thread.joinable()) err_thread.join();
    ::close(stop[0]);
    return reply;
  };

  base::Error waited = child->WaitFor(timeout);
  if (base::Is(waited, base::ErrDeadlineExceeded())) {
    child->Kill();
    child.reset();  // reaps it
    return finish(Reply(std::unexpect, std::string("QuillBox本机桥接操作超时，请稍后重试。")));
  }
  // The status is taken before reset destroys the child object that holds it.
  const int code = child->status().code;
  child.reset();

  std::optional<std::expected<std::string, std::string>> output;
  {
    std::unique_lock lock(out_mu);
    // The exit can come before the reader has stored its result, and a process the child started
    // may hold the output open, so the wait is bounded to 3 seconds.
    out_cv.wait_for(lock, std::chrono::seconds(3), [&] { return out_result.has_value(); });
    output = out_result;
  }
  if (!output) return finish(Reply(std::unexpect, std::string("读取 tolv-client 响应超时。")));
  // A read failure or oversized output is reported whatever the exit code says.
  if (!*output) return finish(Reply(std::unexpect, output->error()));

  std::optional<nlohmann::ordered_json> value = ParseReplyJson(**output);
  if (code == 0) {
    if (!value)
      return finish(Reply(std::unexpect, std::string("QuillBox后台未返回有效状态，请重试。")));
    return finish(Reply(std::move(*value)));
  }
  if (value && value->is_object()) {
    auto it = value->find("message");
    // "error" is looked up only when there is no "message" member: {"error":"disk full"} with a
    // nonzero exit yields "disk full".
    if (it == value->end()) it = value->find("error");
    if (it != value->end() && it->is_string()) {
      std::string_view text = base::TrimSpace(it->get_ref<const std::string&>());
      if (!text.empty()) return finish(Reply(std::unexpect, std::string(text)));
    }
  }
  // The collector holds all of standard error once that stream ended, which
  // happens with the child's exit unless something it started keeps it.
  err_done.wait_for(std::chrono::seconds(1));
  // Standard error is used only after the JSON reply gave no text; if it is empty too, the fixed
  // sentence below is returned.
  if (std::string text = stderr_buf.Text(); !text.empty()) {
    return finish(Reply(std::unexpect, std::move(text)));
  }
  return finish(Reply(std::unexpect, std::string("QuillBox后台未能完成该操作，请稍后重试。")));
}

}  // namespace tolv::shell
