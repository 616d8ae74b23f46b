/*
 * Runs a command whose standard input and output become a connection to the guest browser, and
 * turns its error output into a readable cause when it fails. DialGuestBrowser starts the child
 * and wraps its pipes in an SSHConnection, whose watcher thread waits for the exit, classifies the
 * collected error text and records the result. A read or write that meets the end of the pipes
 * waits for that verdict, so its caller gets the cause instead of a bare end of stream.
 * BrowserTransportError later puts the cause into the message for the user.
 */
#include "internal/browser/browser/ssh_transport.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>

#include "internal/foundation/base/exit_error.h"
#include "internal/foundation/base/net_error.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/fd_conn.h"

namespace tolv::browser::browser {

namespace {

constexpr std::string_view kRetryNext =
    "请确认环境已启动并运行正常后重新连接浏览器；持续失败时在设置中导出诊断包。";

// One cause and the texts that reveal it. The needles must be lower case, because they are
// searched for in lowered text.
struct SSHRow {
  std::string_view kind;
  std::array<std::string_view, 4> needles;  // empty entries end the list
  std::string_view reason;
  std::string_view next;
};

// Tested in this order; the first row with a matching text wins.
constexpr std::array<SSHRow, 9> kSSHRows{{
    {"forward",
     {"open failed", "stdio forwarding failed", "administratively prohibited"},
     "环境已连接，但浏览器组件没有接受转发，可能仍在启动或已停止",
     "请等待环境启动完成后重新连接浏览器；持续失败时重启环境。"},
    {"host_key",
     {"host key verification failed", "remote host identification has changed"},
     "环境的 SSH 主机密钥校验未通过",
     "请在设置中重新检测环境；持续失败时导出诊断包。"},
    {"config",
     {"can't open user config file", "bad owner or permissions on", "bad configuration option",
      "terminating,"},
     "环境的 SSH 配置缺失或无效",
     "请在设置中重新检测或修复环境；持续失败时导出诊断包。"},
    {"auth",
     {"permission denied", "too many authentication failures",
      "no supported authentication methods"},
     "环境拒绝了 SSH 认证",
     "请在设置中重新检测环境或重启环境；持续失败时导出诊断包。"},
    {"refused", {"connection refused"}, "环境的 SSH 端口拒绝连接，环境可能未运行或仍在启动",
     kRetryNext},
    {"timeout", {"timed out"}, "连接环境的 SSH 超时", kRetryNext},
    {"unreachable",
     {"no route to host", "network is unreachable", "could not resolve hostname"},
     "无法到达环境的 SSH 地址",
     kRetryNext},
    {"handshake", {"kex_exchange_identification", "banner exchange"},
     "环境的 SSH 在建立连接时断开", kRetryNext},
    {"interrupted", {"connection closed by", "connection reset", "broken pipe"},
     "浏览器与环境之间的 SSH 连接已中断",
     "请重新连接浏览器，核对刚才的操作是否已完成后再重试。"},
}};

// The kind becomes the end of the code: "auth" gives "browser.ssh.auth", the code that Fail logs
// and BrowserTransportError passes on.
base::Error MakeSSHFailure(std::string_view kind, std::string_view reason,
                           std::string_view next) {
  return base::Error(std::make_shared<SSHFailure>("browser.ssh." + std::string(kind),
                                                  std::string(reason), std::string(next)));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Errors that come from the caller's side or from a time limit and say nothing about why the child
// ended.
bool IsCancelOrDeadline(const base::Error& err) {
  return base::Is(err, base::ErrCanceled()) || base::Is(err, base::ErrDeadlineExceeded()) ||
         base::IsNetTimeout(err);
}

// How long a read at the end of the output waits for the child to exit on
// its own before the child is killed.
constexpr auto kExitGrace = std::chrono::seconds(1);
// How long the child's error output is still copied after it exited.
constexpr auto kPipeGrace = std::chrono::seconds(2);

// One forwarded connection. Lock order: mu_ alone.
class SSHConnection : public web::WrappedConn {
 public:
  SSHConnection(std::unique_ptr<web::Conn> inner, base::CancelFunc cancel,
                std::shared_ptr<SSHStderr> stderr_out)
      : WrappedConn(std::move(inner)), cancel_(std::move(cancel)), stderr_(std::move(stderr_out)) {}
  // Close cancels the process context so that the child's Wait can end; the join then keeps the
  // members alive until the watcher, which uses them through this, is done.
  ~SSHConnection() override {
    (void)Close();
    if (watcher_.joinable()) watcher_.join();
  }

  // Waits for the child in a task of the connection and records how it
  // ended.
  void Watch(std::unique_ptr<proc::Child> child) {
    watcher_ = std::thread([this, child = std::move(child)]() mutable {
      base::Error waited = child->Wait();
      // Cancelled after a natural exit too, which releases the context.
      cancel_();
      // The error text is read only after Wait has returned, when the child can add nothing more,
      // and the failure is recorded before exited_ is set. A thread woken by exited_ therefore
      // finds the verdict already in failure_.
      Fail(ClassifyBrowserSSH(stderr_->String(), waited));
      child.reset();
      std::lock_guard lock(mu_);
      exited_ = true;
      exit_cv_.notify_all();
    });
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    auto r = inner().Read(buf, n);
    // Data is passed on at once. Zero bytes or another error may mean that the child is ending,
    // and only then is it worth waiting for its exit.
    if (r && *r > 0) return r;
    if (!r && (IsCancelOrDeadline(r.error()) || base::Is(r.error(), base::ErrClosed())))
      return r;
    AwaitExit();
    // An end of stream without an error also becomes a failure if one was recorded; otherwise the
    // original result is returned.
    base::Error explained = Explain(r ? base::Error() : r.error());
    if (explained) return base::Fail(explained);
    return r;
  }
  base::Result<size_t> Write(std::string_view data) override {
    auto r = inner().Write(data);
    if (r) return r;
    // Cancellation, timeouts and a closed connection skip the wait, though a failure already
    // recorded still takes the place of the error.
    if (!IsCancelOrDeadline(r.error()) && !base::Is(r.error(), base::ErrClosed())) AwaitExit();
    return base::Fail(Explain(r.error()));
  }
  base::Error Close() override {
    std::call_once(once_, [this] {
      {
        std::lock_guard lock(mu_);
        // Set before cancel_(), so that the exit brought about by this close is not recorded as a
        // failure.
        closed_ = true;
      }
      cancel_();
    });
    // Outside call_once, so each call passes on the result of the inner Close.
    return inner().Close();
  }
  // A fixed text, since the connection runs over pipes and has no network address of its own.
  std::string RemoteAddr() const override { return "127.0.0.1:18500"; }

  // Records a classified failure unless the service closed the connection
  // first; a recorded one is logged once.
  void Fail(const base::Error& failure) {
    if (!failure) return;
    // The failure must hold an SSHFailure, because f is used below without a test;
    // ClassifyBrowserSSH returns either that or nothing.
    const auto* f = base::As<SSHFailure>(failure);
    bool stored = false;
    {
      std::lock_guard lock(mu_);
      // The first failure wins, and later ones are dropped. Logging happens after the lock is
      // released.
      if (!closed_ && !failure_) {
        failure_ = failure;
        stored = true;
      }
    }
    if (stored) eventlog::Log("warn", "browser", "ssh transport failed code=" + f->code());
  }

  // The recorded failure in place of err, when there is one.
  base::Error Explain(const base::Error& err) {
    std::lock_guard lock(mu_);
    if (failure_) return failure_;
    return err;
  }

 private:
  // The output ended: the child has kExitGrace to exit before it is killed.
  void AwaitExit() {
    std::unique_lock lock(mu_);
    // The predicate covers a child that exited before the wait began, whose notification has
    // already gone by.
    if (exit_cv_.wait_for(lock, kExitGrace, [this] { return exited_; })) return;
    // The mutex is free during cancel_(), and the watcher needs it to record the failure and set
    // exited_. The second wait has no limit, so the caller goes on only once the watcher has
    // finished with the child.
    lock.unlock();
    cancel_();
    lock.lock();
    exit_cv_.wait(lock, [this] { return exited_; });
  }

  base::CancelFunc cancel_;
  std::shared_ptr<SSHStderr> stderr_;
  std::once_flag once_;
  std::mutex mu_;  // guards closed_, failure_, exited_
  std::condition_variable exit_cv_;
  bool closed_ = false;
  bool exited_ = false;
  base::Error failure_;
  std::thread watcher_;
};

}  // namespace

// Keeps the beginning of the output up to the limit and drops the rest, but reports all bytes as
// taken, so a long output does not look like a short write.
size_t SSHStderr::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (data_.size() < kSSHStderrLimit)
    data_.append(data.substr(0, kSSHStderrLimit - data_.size()));
  return data.size();
}

std::string SSHStderr::String() const {
  std::lock_guard lock(mu_);
  return data_;
}

base::Error ClassifyBrowserSSH(std::string_view stderr_text, const base::Error& wait_error) {
  if (!wait_error) return {};
  const auto* exited = base::As<base::ExitStatusError>(wait_error);
  // Only a positive exit code is explained. Other wait errors and a zero or negative code give no
  // failure, and the caller keeps its own error.
  if (exited == nullptr || exited->exit_code() <= 0) return {};
  const std::string lower = Lower(stderr_text);
  // Row order decides when several texts match: "open failed: connect failed: Connection refused"
  // is reported as "forward", not "refused", as the tunnel itself was up. Likewise "Connection
  // timed out during banner exchange" becomes "timeout", not "handshake".
  for (const SSHRow& row : kSSHRows) {
    for (std::string_view needle : row.needles) {
      if (!needle.empty() && lower.find(needle) != std::string::npos)
        return MakeSSHFailure(row.kind, row.reason, row.next);
    }
  }
  // ssh uses 255 for its own errors, so without a known text it still counts as an SSH failure.
  // Other codes stay unclassified.
  if (exited->exit_code() == 255)
    return MakeSSHFailure("failed", "SSH 连接异常结束，未返回可识别的原因", kRetryNext);
  return {};
}

base::Error BrowserTransportError(std::string_view operation, const base::Error& cause,
                                  std::string_view next) {
  if (!cause) return {};
  // Cancellations and timeouts skip the coded form and are wrapped as they are, as are causes
  // without an SSHFailure.
  if (!IsCancelOrDeadline(cause)) {
    if (const auto* f = base::As<SSHFailure>(cause))
      return usererror::Coded(operation, f->reason(), f->next(), f->code(), cause);
  }
  return usererror::Wrap(operation, cause, next);
}

base::Result<std::unique_ptr<web::Conn>> DialGuestBrowser(const base::Context& dial,
                                                          const base::Context& life,
                                                          proc::Command cmd) {
  if (dial.done()) return base::Fail(dial.err());
  // The process outlives the dial: it lives as long as its connection.
  auto [process_ctx, cancel] = base::WithCancel(life);
  // Shared by the output callback and the connection, so the buffer lives as long as either still
  // needs it.
  auto stderr_out = std::make_shared<SSHStderr>();
  cmd.in = proc::Input::Pipe();
  cmd.out = proc::Sink::Pipe();
  cmd.err = proc::Sink::To([stderr_out](std::string_view data) { stderr_out->Write(data); });
  cmd.wait_delay = kPipeGrace;
  auto child = proc::Start(process_ctx, std::move(cmd));
  if (!child) {
    cancel();
    return base::Fail(child.error());
  }
  // Release takes the descriptors from the child object, so they can pass to the connection. The
  // connection reads from the child's output and writes to its input, hence the order (out, in).
  const int in = (*child)->in().Release();
  const int out = (*child)->out().Release();
  auto pipes = web::NewFdConn(out, in);
  if (!pipes) {
    // Cancelling first lets Wait return; the wait then reaps the child, as no watcher exists yet
    // to do it.
    cancel();
    (void)(*child)->Wait();
    return base::Fail(pipes.error());
  }
  auto conn = std::make_unique<SSHConnection>(std::move(*pipes), cancel, stderr_out);
  conn->Watch(std::move(*child));
  if (dial.done()) return base::Fail(dial.err());  // the connection closes as it goes
  return std::unique_ptr<web::Conn>(std::move(conn));
}

}  // namespace tolv::browser::browser
