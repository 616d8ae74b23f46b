// Reading a child's output pipes: the standard-error collector, the ready
// line reader and the line splitter both use.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "internal/foundation/base/text.h"
#include "internal/foundation/url/url.h"
#include "shell/src/sidecar/sidecar.h"

namespace tolv::shell {
namespace {

constexpr size_t kReadBuffer = 8192;
// A line longer than this is cut: the child's own output must not make the
// shell hold an unbounded amount of memory.
constexpr size_t kMaxLine = 1 << 20;

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (base::DecodeRune(s, i, &len) < 0) return false;
    i += len;
  }
  return true;
}

// Reads one chunk, waiting on fd and stop_fd. 0 at the end of the stream or
// at a stop, -1 at a read error.
ssize_t ReadChunk(int fd, int stop_fd, char* buf, size_t n) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int r = ::poll(fds, stop_fd >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (stop_fd >= 0 && fds[1].revents != 0) return 0;
    ssize_t got = ::read(fd, buf, n);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got;
  }
}

// Calls on_line for each line (without its "\n" or "\r\n") while it returns
// true; a last line without a line feed counts too. Gives up on the lines at
// a read error or a line that is not valid UTF-8 (on_line gets nullopt
// then, and at the end of the stream). After that it keeps reading and
// throwing away until the end of the stream or a stop.
void ForEachLine(int fd, int stop_fd,
                 const std::function<bool(std::optional<std::string_view>)>& on_line) {
  std::string pending;
  bool in_use = true;
  bool overlong = false;
  char buf[kReadBuffer];
  for (;;) {
    ssize_t n = ReadChunk(fd, stop_fd, buf, sizeof buf);
    if (n <= 0) {
      if (!in_use) return;
      if (n == 0 && !pending.empty() && ValidUTF8(pending) && !on_line(pending)) return;
      on_line(std::nullopt);
      return;
    }
    if (!in_use) continue;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (in_use && !chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!overlong) {
        size_t room = kMaxLine - pending.size();
        pending.append(part.substr(0, room));
        if (part.size() > room) overlong = true;
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      std::string_view line = pending;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!ValidUTF8(line)) {
        on_line(std::nullopt);
        in_use = false;
      } else if (!on_line(line)) {
        in_use = false;
      }
      pending.clear();
      overlong = false;
    }
  }
}

int64_t IntegerIn(const nlohmann::json& v, int64_t limit) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u < static_cast<uint64_t>(limit) ? static_cast<int64_t>(u) : -1;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    return i >= 0 && i < limit ? i : -1;
  }
  return -1;
}

// The URL in the form a browser would serialise it: IPv4 hosts in dotted
// form, the scheme's default port left out, "/" for an empty path.
std::optional<url::URL> NormaliseURL(std::string_view text) {
  auto u = url::Parse(text);
  if (!u) return std::nullopt;
  in_addr addr{};
  if (!u->host.empty() && u->host.find(':') == std::string::npos &&
      ::inet_aton(u->host.c_str(), &addr) != 0) {
    char dotted[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &addr, dotted, sizeof dotted)) u->host = dotted;
  }
  if (!u->port.empty() && std::stoi(u->port) == url::DefaultPort(u->scheme)) u->port.clear();
  if (u->path.empty()) u->path = "/";
  return *u;
}

}  // namespace

void CollectStderr(int fd, int stop_fd, StderrBuffer& buf) {
  ForEachLine(fd, stop_fd, [&](std::optional<std::string_view> line) {
    if (!line) return false;
    buf.AddLine(*line);
    return true;
  });
}

std::optional<ReadyResult> CheckReadyLine(std::string_view raw, uint32_t child_pid) {
  std::string_view line = base::TrimSpace(raw);
  if (line.empty()) return std::nullopt;
  auto doc = nlohmann::json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto status = doc.find("status");
  if (status == doc.end() || !status->is_string()) return std::nullopt;
  const std::string& word = status->get_ref<const std::string&>();
  if (word.size() != 5) return std::nullopt;
  auto fail = [](std::string_view text) { return ReadyResult(std::unexpect, std::string(text)); };
  if (word == "error") {
    auto message = doc.find("message");
    if (message != doc.end() && message->is_string()) return fail(message->get<std::string>());
    return fail("tolv-client 启动失败。");
  }
  if (word != "ready") return std::nullopt;

  auto url_it = doc.find("url");
  if (url_it == doc.end() || !url_it->is_string() ||
      base::TrimSpace(url_it->get_ref<const std::string&>()).empty()) {
    return fail("tolv-client 未返回本地工作台 URL。");
  }
  auto u = NormaliseURL(base::TrimSpace(url_it->get_ref<const std::string&>()));
  if (!u) return fail("tolv-client 返回了无效的 URL。");
  if (u->scheme != "http" || u->host != "127.0.0.1") {
    return fail("出于安全限制，本地工作台仅允许绑定 127.0.0.1 回环地址。");
  }
  int64_t port = -1;
  if (auto p = doc.find("port"); p != doc.end()) port = IntegerIn(*p, 65536);
  if (port < 0 && !u->port.empty()) port = std::stoi(u->port);
  if (port <= 0) return fail("tolv-client 未返回有效的本地监听端口。");
  auto id = doc.find("connection_id");
  if (id == doc.end() || !id->is_string() ||
      base::TrimSpace(id->get_ref<const std::string&>()).empty()) {
    return fail("tolv-client 未返回有效的 connection_id。");
  }
  int64_t pid = -1;
  if (auto p = doc.find("pid"); p != doc.end()) pid = IntegerIn(*p, int64_t{1} << 32);
  ServeReady ready;
  ready.url = u->String();
  ready.connection_id = std::string(base::TrimSpace(id->get_ref<const std::string&>()));
  ready.pid = pid >= 0 ? static_cast<uint32_t>(pid) : child_pid;
  ready.port = static_cast<uint16_t>(port);
  return ready;
}

void ReadReadyLine(int fd, int stop_fd, uint32_t child_pid,
                   const std::function<void(ReadyResult)>& send) {
  bool sent = false;
  ForEachLine(fd, stop_fd, [&](std::optional<std::string_view> line) {
    if (sent) return false;
    if (!line) {
      sent = true;
      send(std::unexpected(std::string("tolv-client 未返回就绪状态即已退出。")));
      return false;
    }
    auto result = CheckReadyLine(*line, child_pid);
    if (!result) return true;
    sent = true;
    send(std::move(*result));
    return false;
  });
}

void StderrBuffer::AddLine(std::string_view line) {
  auto guard = mu_.Lock();
  if (!guard) return;
  if (text_.size() > 2048) {
    text_.clear();
  } else if (!text_.empty()) {
    text_ += '\n';
  }
  text_ += base::TrimSpace(line);
}

std::string StderrBuffer::Text() {
  auto guard = mu_.Lock();
  if (!guard) return {};
  return text_;
}

}  // namespace tolv::shell
