#include "internal/desktop/display/stream.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/foundation/base/blocking_queue.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/base/kernel_pipe.h"
#include "internal/foundation/web/fd_conn.h"
#include "internal/foundation/web/websocket.h"
#include "internal/foundation/web/websocket_upgrade.h"

namespace tolv::desktop::display {

namespace {

constexpr std::string_view kSSHFailed = "无法连接应用画面";
// The bytes of page messages the writer gathers into one write at most
// (a message larger than that goes alone).
constexpr int64_t kWriteBatch = int64_t{1} << 20;

// What the tasks of one stream share.
struct Stream {
  explicit Stream(std::function<void()> cleanup_action) : cleanup(std::move(cleanup_action)) {}
  std::function<void()> cleanup;
  std::once_flag cleaned;
  std::shared_ptr<web::WebSocket> ws;
  base::BlockingQueue<std::string> queue{kStreamQueueChunks};
  std::atomic<int64_t> pending{0};

  void Cleanup() {
    std::call_once(cleaned, [this] {
      if (cleanup) cleanup();
    });
  }
  // The closing step: the network connection, then the guest side.
  void Close() {
    if (ws) ws->CloseNow();
    Cleanup();
  }
};

}  // namespace

GuestSide ConnGuestSide(std::shared_ptr<web::Conn> conn, std::function<void()> also_on_cleanup) {
  GuestSide side;
  side.read = [conn](char* buf, size_t n) { return conn->Read(buf, n); };
  side.write = [conn](std::span<const std::string_view> parts) -> base::Error {
    auto n = conn->WriteV(parts);
    return n ? base::Error() : n.error();
  };
  side.cleanup = [conn, also = std::move(also_on_cleanup)] {
    if (also) also();
    (void)conn->Close();
  };
  return side;
}

void StreamVNC(const StreamCore& core, web::ResponseWriter& w, web::Request& r, GuestSide guest) {
  auto s = std::make_shared<Stream>(std::move(guest.cleanup));
  auto upgraded = web::UpgradeWithCompression(core.origin, w, r, false, kStreamReadLimit);
  if (!upgraded) {
    s->Cleanup();
    return;
  }
  s->ws = std::move(*upgraded);
  s->ws->SetReadLimit(kStreamReadLimit);
  web::StartWebSocketKeepalive(r.ctx, s->ws.get(), web::kWebSocketKeepalive);
  // The request's end closes the stream; the queue too, so that a page
  // message waiting for room stops waiting.
  std::function<bool()> unwatch = base::AfterFunc(r.ctx, [s] {
    s->Close();
    s->queue.Close();
  });

  auto log = [&core](std::string_view message) {
    if (core.log) core.log("warn", kTransportSource, message);
  };

  // The writer takes what is queued, up to about a pipe's width, and sends
  // it in one gathered write: one system call for a burst of page messages
  // rather than one each. A batch in hand still counts as pending, so the
  // bound keeps the queue's own room for a fast stream under the limit.
  std::thread writer([s, write = std::move(guest.write)] {
    std::vector<std::string> batch;
    std::vector<std::string_view> parts;
    while (std::optional<std::string> first = s->queue.Recv()) {
      batch.clear();
      int64_t bytes = static_cast<int64_t>(first->size());
      batch.push_back(std::move(*first));
      // The only receiver: a queue that is not empty gives an item at once.
      while (bytes < kWriteBatch && !s->queue.Empty()) {
        std::optional<std::string> next = s->queue.Recv();
        if (!next) break;
        bytes += static_cast<int64_t>(next->size());
        batch.push_back(std::move(*next));
      }
      parts.assign(batch.begin(), batch.end());
      if (base::Error err = write(parts)) break;
      s->pending.fetch_sub(bytes);
    }
    s->Close();
  });
  std::thread reader([s, read = std::move(guest.read)] {
    std::string buf(kStreamBuffer, '\0');
    for (;;) {
      auto n = read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      (void)s->ws->SetWriteDeadline(base::Clock::now() + kStreamSendLimit);
      if (s->ws->WriteMessage(web::MessageType::kBinary, std::string_view(buf.data(), *n))) break;
    }
    s->ws->CloseNow();
  });

  for (;;) {
    auto m = s->ws->ReadMessage();
    if (!m) break;
    if (m->type != web::MessageType::kBinary) continue;
    const auto size = static_cast<int64_t>(m->data.size());
    if (s->pending.fetch_add(size) + size > kStreamPendingLimit) {
      log("input byte limit reached");
      break;
    }
    using Sent = base::BlockingQueue<std::string>::SendResult;
    const Sent sent = s->queue.SendFor(std::move(m->data), kStreamEnqueueWait);
    if (sent == Sent::kSent) continue;
    if (sent == Sent::kTimedOut && !r.ctx.done()) log("input stalled: bounded queue did not drain");
    break;
  }
  unwatch();
  s->Close();
  s->queue.Close();
  reader.join();
  writer.join();
}

void StreamVNCOverSSH(const StreamCore& core, web::ResponseWriter& w, web::Request& r,
                      const std::vector<std::string>& ssh_args) {
  auto [ctx, cancel] = base::WithCancel(r.ctx);
  base::Result<proc::Command> cmd = core.ssh_command
                                        ? core.ssh_command(ssh_args)
                                        : base::Fail(std::string("environment is not running"));
  if (!cmd) {
    cancel();
    return web::Error(w, kSSHFailed, 502);
  }
  cmd->in = proc::Input::Pipe();
  cmd->out = proc::Sink::Pipe();
  cmd->wait_delay = kStreamSSHWaitDelay;
  auto child = proc::Start(ctx, std::move(*cmd));
  if (!child) {
    cancel();
    return web::Error(w, kSSHFailed, 502);
  }
  proc::Child* c = child->get();
  // Wide pipes: ssh and the pumps each move up to a megabyte per wake-up
  // instead of the kernel's default 64 KiB.
  base::WidenPipe(c->out().fd());
  base::WidenPipe(c->in().fd());
  // The pipes as one connection whose Close ends a read or write in
  // progress at once.
  auto pipes = web::NewFdConn(c->out().Release(), c->in().Release());
  if (!pipes) {
    cancel();
    (void)c->Wait();
    return web::Error(w, kSSHFailed, 502);
  }
  std::shared_ptr<web::Conn> conn = std::move(*pipes);
  StreamVNC(core, w, r, ConnGuestSide(conn, cancel));
  cancel();
  (void)conn->Close();
  (void)c->Wait();
}

}  // namespace tolv::desktop::display
