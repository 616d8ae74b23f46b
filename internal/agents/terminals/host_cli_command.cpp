/*
 * Attaches the local terminal to a WebSocket stream: typed input goes out as binary messages,
 * window sizes as JSON text, and program output and the exit code come back. RunHostCLI connects,
 * opens a session and dials before it touches the terminal, so a refused attempt leaves the
 * terminal's modes alone. After that a reader thread writes the output while the calling thread
 * polls the input. The two share the socket and two atomics, one for the stream's end and one for
 * the exit status.
 */
#include "internal/agents/terminals/host_cli_command.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "internal/foundation/base/cleanup.h"
#include "internal/hosts/controller/controller_client.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/agents/terminals/host_cli.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/websocket.h"

namespace tolv::agents::terminals {

namespace {

std::atomic<bool> g_resized{false};

// Only stores a flag, because allocating or writing to the socket is not allowed in a signal
// handler; the input loop does the sending.
void OnResize(int) { g_resized.store(true); }

// A write may take part of the data, so the view shrinks by what went out (10 bytes with 4 taken
// leaves 6) and the loop goes on; an interrupted call is repeated, any other error gives false.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The window size of the terminal at fd as the resize message, or "".
std::string ResizeMessage(int fd) {
  struct winsize ws {};
  // A size of 0 columns or rows is treated like a failed call; callers skip the empty message.
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return "";
  json::Value m = {{"type", "resize"}, {"cols", ws.ws_col}, {"rows", ws.ws_row}};
  return m.dump();
}

}  // namespace

std::string HostCLIRefusal(int status) {
  switch (status) {
    case 400:
      return "项目未授权或已不可用";
    case 401:
      return "请从 Tolv 应用重新打开工作台";
    case 403:
      return "Local CLI authentication required";
    case 409:
      return "环境尚未就绪或正在执行其他操作，请稍后重试";
    default:
      return "无法连接主机命令行（HTTP " + std::to_string(status) + "）";
  }
}

base::Result<int> RunHostCLI(const HostCLIOptions& o) {
  auto connected = hosts::controller::ConnectController(platform::DirOf(o.config_path));
  if (!connected) return base::Fail(connected.error());
  hosts::controller::ControllerClient& c = **connected;
  const base::Context ctx = base::Context::Background();
  auto session = hosts::controller::OpenSession(c, ctx);
  if (!session || session->status != 200)
    return base::Fail(std::string("无法打开工作台会话，请确认 Tolv 服务正在运行"));

  std::vector<std::pair<std::string, std::string>> query = {{"kind", o.kind}};
  if (!o.workspace.empty()) query.emplace_back("workspace", o.workspace);
  web::DialOptions options;
  options.header.Set("Origin", c.origin);
  options.header.Set("X-Tolv-Local-CLI", agents::terminals::HostCLIProof(c.record.token));
  auto dialed = web::DialWebSocket(ctx, c.http(), c.origin + "/api/host-cli?" + url::EncodeQuery(query),
                                   options);
  if (!dialed) {
    if (const auto* refused = base::As<web::HandshakeError>(dialed.error()))
      return base::Fail(HostCLIRefusal(refused->status()));
    return base::Fail(dialed.error());
  }
  std::shared_ptr<web::WebSocket> ws = std::move(*dialed);

  // A terminal takes every key as it is typed, for the length of the run.
  struct termios saved {};
  const bool tty = ::isatty(o.in) == 1 && ::tcgetattr(o.in, &saved) == 0;
  // Registered before raw mode is set, so that each return from here on gives the user's terminal
  // its saved modes back.
  base::ScopeExit restore([&] {
    if (tty) (void)::tcsetattr(o.in, TCSAFLUSH, &saved);
  });
  if (tty) {
    struct termios raw = saved;
    ::cfmakeraw(&raw);
    (void)::tcsetattr(o.in, TCSAFLUSH, &raw);
  }
  struct sigaction previous {};
  struct sigaction on_resize {};
  on_resize.sa_handler = OnResize;
  ::sigemptyset(&on_resize.sa_mask);
  const bool watch = tty && ::sigaction(SIGWINCH, &on_resize, &previous) == 0;
  base::ScopeExit unwatch([&] {
    if (watch) (void)::sigaction(SIGWINCH, &previous, nullptr);
  });
  if (tty) {
    const std::string size = ResizeMessage(o.in);
    if (!size.empty()) (void)ws->WriteMessage(web::MessageType::kText, size);
  }

  // Output and the exit status arrive on a thread of their own; the
  // stream's end ends the input loop.
  std::atomic<bool> ended{false};
  // Stays 1 unless an exit message brings an integer code: 0 to 255 is kept, while 300 or -1
  // becomes 1.
  std::atomic<int> status{1};
  std::thread reader([&] {
    for (;;) {
      auto m = ws->ReadMessage();
      if (!m) break;
      if (m->type == web::MessageType::kBinary) {
        if (!WriteAll(o.out, m->data)) break;
        continue;
      }
      // With exceptions off, malformed text parses to a discarded value, which is_object rejects,
      // so the message is ignored.
      json::Value v = json::Value::parse(m->data, nullptr, false);
      if (v.is_object() && v.value("type", "") == "exit" && v["code"].is_number_integer()) {
        const int64_t code = v["code"].get<int64_t>();
        status.store(code >= 0 && code <= 255 ? static_cast<int>(code) : 1);
      }
    }
    ended.store(true);
  });

  bool input_open = true;
  char buf[4096];
  while (!ended.load()) {
    // The flag is cleared before the size is read, so a resize that arrives during the sending
    // raises it again for the next pass.
    if (g_resized.exchange(false)) {
      const std::string size = ResizeMessage(o.in);
      if (!size.empty()) (void)ws->WriteMessage(web::MessageType::kText, size);
    }
    if (!input_open) {
      // With the input closed, polling no descriptors is a 200 ms pause: the loop neither spins
      // nor reads again, yet still notices resizes and the stream's end.
      struct pollfd none {};
      (void)::poll(&none, 0, 200);
      continue;
    }
    struct pollfd p {o.in, POLLIN, 0};
    // The timeout bounds how long a quiet keyboard can delay noticing that the reader has set
    // ended.
    const int ready = ::poll(&p, 1, 200);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(o.in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The end of the input is the end of the terminal's input too.
      (void)ws->WriteMessage(web::MessageType::kBinary, std::string("\x04"));
      input_open = false;
      continue;
    }
    if (ws->WriteMessage(web::MessageType::kBinary, std::string(buf, static_cast<size_t>(n))))
      break;
  }
  // Closed before the join, since the reader may still be waiting in ReadMessage when the loop
  // left through a poll or write error.
  ws->CloseNow();
  reader.join();
  return status.load();
}

}  // namespace tolv::agents::terminals
