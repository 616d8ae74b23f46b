// A raw HTTP/1.1 client over a TCP socket for the package's tests: it sends
// bytes exactly as given and parses replies strictly, so tests see what the
// server put on the wire. Every read gives up after a generous time so that
// a broken server fails a test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/web/http.h"

namespace tolv::web::testing {

struct Reply {
  std::string proto;
  int status = 0;
  Header header;
  std::string body;
  std::vector<std::string> chunks;  // the chunks as they arrived, when chunked
  Header trailer;                   // the fields after the last chunk, when chunked
};

class RawClient {
 public:
  explicit RawClient(int port, int timeout_seconds = 30) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{timeout_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  bool Send(std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until the buffer holds `marker`; everything before and including
  // it is returned.
  std::optional<std::string> ReadUntil(std::string_view marker) {
    for (;;) {
      size_t at = buf_.find(marker);
      if (at != std::string::npos) {
        std::string out = buf_.substr(0, at + marker.size());
        buf_.erase(0, at + marker.size());
        return out;
      }
      if (!Fill()) return std::nullopt;
    }
  }

  std::optional<std::string> ReadExactly(size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // Everything until the server closes.
  std::string ReadToEOF() {
    while (Fill()) {
    }
    std::string out;
    out.swap(buf_);
    return out;
  }

  // True when the server has closed the connection with nothing more sent.
  bool AtEOF() {
    if (!buf_.empty()) return false;
    return !Fill() && buf_.empty();
  }

  // The status line and header of the next reply.
  std::optional<Reply> ReadHead() {
    auto head = ReadUntil("\r\n\r\n");
    if (!head) return std::nullopt;
    Reply r;
    std::string_view h = *head;
    size_t eol = h.find("\r\n");
    std::string_view line = h.substr(0, eol);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    r.proto = std::string(line.substr(0, sp));
    r.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    h.remove_prefix(eol + 2);
    while (!h.empty()) {
      eol = h.find("\r\n");
      std::string_view field = h.substr(0, eol);
      h.remove_prefix(eol + 2);
      if (field.empty()) break;
      size_t colon = field.find(':');
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.header.Add(field.substr(0, colon), std::string(value));
    }
    return r;
  }

  // The next chunk of a chunked body; "" for the last one, after which the
  // trailer fields that follow it are read into trailer().
  std::optional<std::string> ReadChunk() {
    auto size_line = ReadUntil("\r\n");
    if (!size_line) return std::nullopt;
    size_t n = std::strtoul(size_line->c_str(), nullptr, 16);
    if (n == 0) {
      trailer_ = Header();
      for (;;) {
        auto field = ReadUntil("\r\n");
        if (!field) return std::nullopt;
        if (*field == "\r\n") return std::string();
        std::string_view f(*field);
        f.remove_suffix(2);
        const size_t colon = f.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        std::string_view value = f.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        trailer_.Add(f.substr(0, colon), std::string(value));
      }
    }
    auto data = ReadExactly(n + 2);
    if (!data || data->substr(n) != "\r\n") return std::nullopt;
    return data->substr(0, n);
  }

  // The trailer fields of the last chunked body read to its end.
  const Header& trailer() const { return trailer_; }

  // A whole reply; `head_request` for replies to HEAD, which have no body.
  std::optional<Reply> ReadReply(bool head_request = false) {
    auto r = ReadHead();
    if (!r) return std::nullopt;
    if (head_request || r->status == 204 || r->status == 304 ||
        (r->status >= 100 && r->status < 200)) {
      return r;
    }
    if (r->header.Get("Transfer-Encoding") == "chunked") {
      for (;;) {
        auto chunk = ReadChunk();
        if (!chunk) return std::nullopt;
        if (chunk->empty()) break;
        r->body += *chunk;
        r->chunks.push_back(*chunk);
      }
      r->trailer = trailer_;
      return r;
    }
    if (r->header.Has("Content-Length")) {
      auto body = ReadExactly(std::strtoul(r->header.Get("Content-Length").c_str(), nullptr, 10));
      if (!body) return std::nullopt;
      r->body = *body;
      return r;
    }
    r->body = ReadToEOF();
    return r;
  }

  // Sends a request and reads its reply.
  std::optional<Reply> RoundTrip(std::string_view request, bool head_request = false) {
    if (!Send(request)) return std::nullopt;
    return ReadReply(head_request);
  }

 private:
  bool Fill() {
    if (fd_ < 0) return false;
    char tmp[16384];
    ssize_t n;
    do {
      n = ::recv(fd_, tmp, sizeof tmp, 0);
    } while (n < 0 && errno == EINTR);  // a signal (a child's end) is no end of input
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
  Header trailer_;  // of the last chunked body read
};

}  // namespace tolv::web::testing
