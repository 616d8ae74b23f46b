#include "shell/src/captcha/receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>
#include <utility>

#include "internal/foundation/base/text.h"
#include "shell/src/captcha/form.h"
#include "shell/src/captcha/session.h"

namespace tolv::shell {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLine11 = "POST /callback HTTP/1.1";
constexpr std::string_view kLine10 = "POST /callback HTTP/1.0";

bool SetBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  int want = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return want == flags || ::fcntl(fd, F_SETFL, want) == 0;
}

void SetTimeouts(int fd) {
  timeval tv{};
  tv.tv_sec = kReceiverSocketTimeout.count() / 1000;
  tv.tv_usec = (kReceiverSocketTimeout.count() % 1000) * 1000;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool LoopbackPeer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

// Decimal digits with one optional leading "+", within 1..8192.
std::optional<size_t> ContentLength(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  size_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
    if (n > kReceiverMaxBody) return std::nullopt;  // also stops any overflow
  }
  if (n < 1) return std::nullopt;
  return n;
}

struct Request {
  std::map<std::string, std::string> headers;
  std::string body;
};

// Reads one request within the time allowed; nullopt refuses it.
std::optional<Request> ReadRequest(int fd, Clock::time_point accepted, const CaptchaSession& s) {
  std::string buf;
  char chunk[kReceiverReadChunk];
  auto read_more = [&]() -> bool {
    if (s.stopping() || Clock::now() - accepted > kReceiverRequestTime) return false;
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;  // end of stream, time-out or error
    }
  };

  size_t head_end = std::string::npos;
  for (;;) {
    if (!read_more()) return std::nullopt;
    size_t at = buf.find("\r\n\r\n");
    if (at != std::string::npos) {
      head_end = at + 4;
      break;
    }
    if (buf.size() >= kReceiverMaxBuffered) return std::nullopt;
  }
  if (head_end > kReceiverMaxHead) return std::nullopt;
  std::string_view head(buf.data(), head_end);
  if (!base::ValidUTF8(head)) return std::nullopt;
  auto headers = ParseCallbackHead(head);
  if (!headers || headers->empty() || headers->contains("transfer-encoding")) return std::nullopt;
  auto cl = headers->find("content-length");
  if (cl == headers->end()) return std::nullopt;
  auto length = ContentLength(cl->second);
  if (!length) return std::nullopt;
  while (buf.size() < head_end + *length) {
    if (!read_more()) return std::nullopt;
  }
  std::string body = buf.substr(head_end, *length);
  if (!base::ValidUTF8(body)) return std::nullopt;
  return Request{std::move(*headers), std::move(body)};
}

// The proof of a valid form for this session, or nullopt.
std::optional<CaptchaJson> ProofOf(const FormPairs& form, const CaptchaSession& s) {
  static const std::set<std::string, std::less<>> kNames = {
      "state", "turnstileToken", "tencentCaptchaTicket", "tencentCaptchaRandstr"};
  std::map<std::string, std::string, std::less<>> fields;
  for (const auto& [name, value] : form) {
    if (!kNames.contains(name)) return std::nullopt;
    if (!fields.emplace(name, value).second) return std::nullopt;
  }
  auto state = fields.find("state");
  if (state == fields.end() || state->second != s.state) return std::nullopt;
  auto token = [&](std::string_view name) -> std::optional<std::string> {
    auto it = fields.find(name);
    if (it == fields.end() || it->second.size() > kReceiverMaxToken ||
        base::TrimSpace(it->second).empty()) {
      return std::nullopt;
    }
    return it->second;
  };
  CaptchaJson proof = CaptchaJson::object();
  if (s.provider == "tencent") {
    if (fields.size() != 3) return std::nullopt;
    auto ticket = token("tencentCaptchaTicket");
    auto randstr = token("tencentCaptchaRandstr");
    if (!ticket || !randstr) return std::nullopt;
    proof["tencentCaptchaTicket"] = *ticket;
    proof["tencentCaptchaRandstr"] = *randstr;
    return proof;
  }
  if (s.provider == "turnstile") {
    if (fields.size() != 2) return std::nullopt;
    auto t = token("turnstileToken");
    if (!t) return std::nullopt;
    proof["turnstileToken"] = *t;
    return proof;
  }
  return std::nullopt;
}

// Checks the request against the session under its lock and, when it is the
// valid submission, stores the proof. True for success.
bool Submit(const Request& req, uint16_t port, CaptchaSession& s) {
  auto guard = s.mu.Lock();
  if (!guard || s.status != "pending" || s.Expired()) return false;
  auto header = [&](const char* name) -> const std::string* {
    auto it = req.headers.find(name);
    return it == req.headers.end() ? nullptr : &it->second;
  };
  const std::string* host = header("host");
  if (host == nullptr || *host != "127.0.0.1:" + std::to_string(port)) return false;
  const std::string* origin = header("origin");
  if (origin == nullptr || *origin != s.origin) return false;
  const std::string* type = header("content-type");
  if (type == nullptr) return false;
  std::string_view media = std::string_view(*type).substr(0, type->find(';'));
  if (base::TrimSpace(media) != "application/x-www-form-urlencoded") return false;
  auto proof = ProofOf(FormDecode(req.body), s);
  if (!proof) return false;
  s.result = std::move(*proof);
  s.status = "complete";
  return true;
}

void WriteAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// Ends the connection after the reply. Closing a socket that still holds
// unread bytes (a body that was refused unread) sends a reset that can
// destroy the reply before the peer reads it, so the rest of the request
// is read and dropped first, briefly and within a byte limit.
void Linger(int fd) {
  (void)::shutdown(fd, SHUT_WR);
  auto until = Clock::now() + std::chrono::milliseconds(250);
  size_t drained = 0;
  char buf[kReceiverReadChunk];
  while (drained < 65536) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    drained += static_cast<size_t>(n);
  }
}

void Serve(platform::UniqueFd conn, uint16_t port, CaptchaSession& s) {
  if (!SetBlocking(conn.get(), true)) return;  // closed without a reply
  SetTimeouts(conn.get());
  auto accepted = Clock::now();
  auto request = ReadRequest(conn.get(), accepted, s);
  bool ok = request && Submit(*request, port, s);
  WriteAll(conn.get(), CallbackReply(ok));
  Linger(conn.get());
}

}  // namespace

base::Result<LoopbackListener> OpenLoopbackListener() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail("无法启动本机验证码接收器。");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 128) != 0) {
    return base::Fail("无法启动本机验证码接收器。");
  }
  if (!SetBlocking(fd.get(), false)) return base::Fail("无法设置本机验证码接收器。");
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0 ||
      bound.sin_family != AF_INET) {
    return base::Fail("无法读取本机端口。");
  }
  return LoopbackListener{std::move(fd), ntohs(bound.sin_port)};
}

std::optional<std::map<std::string, std::string>> ParseCallbackHead(std::string_view head) {
  std::map<std::string, std::string> headers;
  size_t pos = 0;
  bool first = true;
  while (pos <= head.size()) {
    size_t end = head.find("\r\n", pos);
    std::string_view piece =
        head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (first) {
      if (piece != kLine11 && piece != kLine10) return std::nullopt;
      first = false;
    } else if (!piece.empty()) {
      size_t colon = piece.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string_view name = piece.substr(0, colon);
      if (name.empty() || base::TrimSpace(name).size() != name.size()) return std::nullopt;
      std::string key = base::AsciiLower(name);
      std::string value(base::TrimSpace(piece.substr(colon + 1)));
      if (!headers.emplace(std::move(key), std::move(value)).second) return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  if (first) return std::nullopt;
  return headers;
}

std::string CallbackReply(bool success) {
  std::string body =
      "<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\">"
      "<title>QuillBox验证回传</title><h1>";
  body += success ? kReceiverSuccessText : kReceiverRefusalText;
  body += "</h1></html>";
  std::string out = success ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n";
  out += "Content-Type: text/html; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "Referrer-Policy: no-referrer\r\n";
  out += "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

void RunCallbackReceiver(platform::UniqueFd listener, uint16_t port, CaptchaSession& session) {
  for (;;) {
    if (session.stopping()) break;
    {
      auto guard = session.mu.Lock();
      if (!guard || session.status != "pending") break;
      if (session.Expired()) {
        session.status = "expired";
        break;
      }
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // No connection waiting; an interrupted call or a connection reset
      // before it was taken are no reason to stop listening.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        std::this_thread::sleep_for(kReceiverPoll);
        continue;
      }
      break;
    }
    platform::UniqueFd conn(fd);
    if (!LoopbackPeer(peer)) continue;  // closed without a reply
    Serve(std::move(conn), port, session);
  }
  listener.reset();
}

}  // namespace tolv::shell
