#include "internal/agents/agentcli/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/agents/agentops/rules.h"
#include "internal/agents/agentcli/transport.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/pipe_signal_guard.h"

namespace tolv::agents::agentcli {

namespace {

using agentops::MakeError;

struct Lines {
  std::mutex mu;  // one line at a time on standard output
  int fd;
  base::Error Write(std::string line) {
    line += '\n';
    std::lock_guard lock(mu);
    web::PipeSignalGuard guard;
    std::string_view s = line;
    while (!s.empty()) {
      ssize_t n = ::write(fd, s.data(), s.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EPIPE) guard.Consume();
        return base::Errno(errno);
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
};

std::string MessageLine(const web::Message& m) {
  json::Value v = json::Value::object();
  if (m.type == web::MessageType::kText) {
    v["type"] = "text";
    v["data"] = m.data;
  } else {
    v["type"] = "binary";
    v["data"] = json::Base64Encode(reinterpret_cast<const uint8_t*>(m.data.data()), m.data.size());
  }
  return agentops::OrderedText(v);
}

// One frame line: the message to send, or nothing for a line that is no
// valid frame.
std::optional<web::Message> ParseFrame(std::string_view line) {
  auto v = json::Parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  auto type = v->find("type");
  auto data = v->find("data");
  if (type == v->end() || !type->is_string() || data == v->end() || !data->is_string()) {
    return std::nullopt;
  }
  web::Message m;
  if (*type == "text") {
    m.type = web::MessageType::kText;
    m.data = data->get<std::string>();
    return m;
  }
  if (*type == "binary") {
    auto bytes = json::Base64Decode(data->get<std::string>());
    if (!bytes) return std::nullopt;
    m.type = web::MessageType::kBinary;
    m.data.assign(bytes->begin(), bytes->end());
    return m;
  }
  return std::nullopt;
}

}  // namespace

base::Error Bridge(const base::Context& ctx, web::WebSocket& ws, int in_fd, int out_fd) {
  Lines out{{}, out_fd};
  ws.CloseWhenDone(ctx);
  if (base::Error err = out.Write(R"({"protocol":1,"status":"connected"})")) return err;

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return base::Errno(errno);
  std::atomic<bool> closing{false};
  std::atomic<bool> invalid{false};
  base::Signal input_done;  // the one-place report of the input task

  std::thread input([&] {
    std::string pending;
    char buf[65536];
    auto send = [&](std::string_view line) -> bool {
      if (line.empty()) return true;
      std::optional<web::Message> m = ParseFrame(line);
      if (!m) {
        invalid = true;
        ws.CloseNow();
        return false;
      }
      // A send that takes longer than its limit closes the socket.
      auto [limit, stop] = base::WithTimeout(base::Context::Background(), kSocketSendTimeout);
      auto unwatch = base::AfterFuncJoined(limit, [&ws] { ws.CloseNow(); });
      base::Error err = ws.WriteMessage(m->type, m->data);
      unwatch();
      stop();
      if (err) {
        ws.CloseNow();
        return false;
      }
      return true;
    };
    while (!closing) {
      pollfd fds[2] = {{in_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;  // the bridge is closing
      ssize_t n = ::read(in_fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (n == 0) {
        // The end of the input keeps the socket: the agent may still
        // receive until the service ends it. A last line without its
        // newline is a frame too.
        if (!pending.empty()) send(pending);
        break;
      }
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      bool ok = true;
      for (size_t nl; ok && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(pending.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ok = send(line);
      }
      pending.erase(0, start);
      if (!ok) break;
      if (pending.size() > static_cast<size_t>(kSocketMessageLimit) * 2) {
        invalid = true;
        ws.CloseNow();
        break;
      }
    }
    input_done.notify();
  });

  base::Error result;
  while (true) {
    auto msg = ws.ReadMessage();
    if (!msg) {
      if (ctx.done()) break;
      const auto* close = base::As<web::CloseError>(msg.error());
      if (close != nullptr && (close->code() == web::kCloseNormal ||
                               close->code() == web::kCloseGoingAway)) {
        break;
      }
      result = MakeError("connection_closed",
                         "WebSocket closed; inspect the original session before reconnecting",
                         "status");
      break;
    }
    if (base::Error err = out.Write(MessageLine(*msg))) {
      if (!ctx.done()) result = err;
      break;
    }
  }
  closing = true;
  char b = 1;
  (void)!::write(wake[1], &b, 1);
  input_done.wait();
  input.join();
  ::close(wake[0]);
  ::close(wake[1]);
  if (invalid) {
    result = agentops::InvalidInput("Invalid NDJSON WebSocket input; the failed input was not executed");
  }
  ws.CloseNow();
  return result;
}

base::Error Socket(const base::Context& ctx, const std::string& config_path,
                   const std::string& scope, const std::string& connection,
                   const std::string& path, int in_fd, int out_fd) {
  if (!path.starts_with("/api/") || path.find_first_of("\r\n\\#") != std::string::npos ||
      path.find("://") != std::string::npos) {
    return agentops::InvalidInput("Use a relative /api/ WebSocket path", "routes");
  }
  auto c = ConnectTarget(ctx, config_path, scope, connection);
  if (!c) return c.error();
  hosts::controller::ControllerClient& client = **c;
  if (scope == "desktop") {
    client.CloseIdle();
    return agentops::InvalidInput("Use local or selected scope for a workload WebSocket",
                               "client.context");
  }
  if (scope == "client" && connection.empty()) {
    client.CloseIdle();
    return agentops::InvalidInput("Client sockets require an explicit connection generation",
                               "client.context");
  }
  web::DialOptions opts;
  opts.header.Set("Origin", client.origin);
  opts.header.Set("X-Tolv-Connection", connection.empty() ? "local" : connection);
  opts.read_limit = kSocketMessageLimit;
  // No overall limit: the socket lives as long as the service keeps it.
  web::Client http = client.WithTimeout(std::chrono::nanoseconds(0));
  std::string url = client.origin + path;
  if (url.starts_with("http://")) url = "ws://" + url.substr(7);
  auto ws = web::DialWebSocket(ctx, http, url, opts);
  if (!ws) {
    client.CloseIdle();
    if (const auto* refused = base::As<web::HandshakeError>(ws.error())) {
      return MakeError(agentops::ResponseErrorRecord(refused->status(),
                                                  refused->header().Get("X-Tolv-Recovery")));
    }
    return MakeError("connection_failed", "WebSocket connection failed", "status");
  }
  base::Error err = Bridge(ctx, **ws, in_fd, out_fd);
  client.CloseIdle();
  return err;
}

}  // namespace tolv::agents::agentcli
