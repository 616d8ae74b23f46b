#include "shell/src/captcha/receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/foundation/platform/fd.h"
#include "shell/src/captcha/session.h"

namespace tolv::shell {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr std::string_view kOrigin = "https://verify.lanternmoth.example";

const std::string kState = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A monotonic clock that tests move by hand.
struct TestClock {
  std::shared_ptr<std::atomic<int64_t>> offset_ms = std::make_shared<std::atomic<int64_t>>(0);
  MonoClock fn() const {
    return [o = offset_ms] {
      return std::chrono::steady_clock::now() + std::chrono::milliseconds(o->load());
    };
  }
  void Advance(std::chrono::seconds s) { *offset_ms += std::chrono::milliseconds(s).count(); }
};

platform::UniqueFd Connect(uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the receiver may close early; its reply tells
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything the peer sends until it closes (at most 10 s).
std::string ReadAll(int fd) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string Exchange(uint16_t port, std::string_view request) {
  platform::UniqueFd fd = Connect(port);
  if (!fd) return "<connect failed>";
  SendAll(fd.get(), request);
  return ReadAll(fd.get());
}

// True once connecting to the port is refused (within 3 s).
bool PortCloses(uint16_t port) {
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Connect(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct Req {
  std::string line = "POST /callback HTTP/1.1";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Render() const {
    std::string out = line + "\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    return out + "\r\n" + body;
  }
  Req& Set(const std::string& name, std::optional<std::string> value) {
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      if (it->first == name) {
        if (value) {
          it->second = *value;
        } else {
          headers.erase(it);
        }
        return *this;
      }
    }
    if (value) headers.emplace_back(name, *value);
    return *this;
  }
  Req& Body(std::string b) {
    body = std::move(b);
    return Set("Content-Length", std::to_string(body.size()));
  }
};

class ReceiverTest : public ::testing::Test {
 protected:
  void Start(const std::string& provider) {
    session_ = std::make_shared<CaptchaSession>(
        CaptchaSession::Init{"8f2c1e0a-4b7d-4c9e-9a1b-2c3d4e5f6a7b", "", std::string(kOrigin),
                             kState, provider, clock_.fn()});
    auto listener = OpenLoopbackListener();
    ASSERT_TRUE(listener) << listener.error().message();
    port_ = listener->port;
    ASSERT_FALSE(session_->StartReceiver(std::move(listener->fd), port_, {}));
  }

  Req Valid(const std::string& body) const {
    Req r;
    r.Set("Host", "127.0.0.1:" + std::to_string(port_));
    r.Set("Origin", std::string(kOrigin));
    r.Set("Content-Type", "application/x-www-form-urlencoded");
    r.Body(body);
    return r;
  }
  std::string Turnstile(const std::string& token) const {
    return "state=" + kState + "&turnstileToken=" + token;
  }

  std::string Status() {
    auto g = session_->mu.Lock();
    return g ? session_->status : "<broken>";
  }
  std::optional<Json> Result() {
    auto g = session_->mu.Lock();
    return session_->result;
  }

  TestClock clock_;
  std::shared_ptr<CaptchaSession> session_;
  uint16_t port_ = 0;
};

TEST(CallbackReply, ExactBytes) {
  const std::string ok_body =
      "<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\"><title>QuillBox验证回传</title>"
      "<h1>人机验证已回传。请返回QuillBox桌面客户端，客户端将自动继续登录。可以关闭此页面。</h1></"
      "html>";
  const std::string bad_body =
      "<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\"><title>QuillBox验证回传</title>"
      "<h1>验证回传无效或已过期。请回到QuillBox桌面客户端重新发起登录。</h1></html>";
  auto head = [](const std::string& status, size_t length) {
    return "HTTP/1.1 " + status +
           "\r\n"
           "Content-Type: text/html; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(length) +
           "\r\n"
           "Cache-Control: no-store\r\n"
           "Referrer-Policy: no-referrer\r\n"
           "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "Connection: close\r\n\r\n";
  };
  EXPECT_EQ(CallbackReply(true), head("200 OK", ok_body.size()) + ok_body);
  EXPECT_EQ(CallbackReply(false), head("400 Bad Request", bad_body.size()) + bad_body);
}

TEST(CallbackHead, ParseTable) {
  using Headers = std::map<std::string, std::string>;
  struct Case {
    std::string head;
    std::optional<Headers> want;
  };
  const Case cases[] = {
      {"POST /callback HTTP/1.1\r\nHost: a\r\nX-Y:  b c \r\n\r\n",
       Headers{{"host", "a"}, {"x-y", "b c"}}},
      {"POST /callback HTTP/1.0\r\nA:\r\n\r\n", Headers{{"a", ""}}},
      {"POST /callback HTTP/1.1\r\n\r\n", Headers{}},
      {"POST /callback?x=1 HTTP/1.1\r\nA: b\r\n\r\n", std::nullopt},
      {"post /callback HTTP/1.1\r\nA: b\r\n\r\n", std::nullopt},
      {"POST /callback HTTP/2.0\r\nA: b\r\n\r\n", std::nullopt},
      {"POST  /callback HTTP/1.1\r\nA: b\r\n\r\n", std::nullopt},
      {"POST /callback HTTP/1.1\r\nno colon\r\n\r\n", std::nullopt},
      {"POST /callback HTTP/1.1\r\n: empty name\r\n\r\n", std::nullopt},
      {"POST /callback HTTP/1.1\r\nA : b\r\n\r\n", std::nullopt},
      {"POST /callback HTTP/1.1\r\n A: b\r\n\r\n", std::nullopt},
      {"POST /callback HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(ParseCallbackHead(c.head), c.want);
  }
}

TEST_F(ReceiverTest, RefusalsLeaveTheSessionPendingUntilAValidPost) {
  Start("turnstile");
  const std::string body = Turnstile("tok");
  const std::string port = std::to_string(port_);
  struct Case {
    const char* what;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"GET",
       [&] {
         Req r = Valid(body);
         r.line = "GET /callback HTTP/1.1";
         return r.Render();
       }()},
      {"other path",
       [&] {
         Req r = Valid(body);
         r.line = "POST /other HTTP/1.1";
         return r.Render();
       }()},
      {"query",
       [&] {
         Req r = Valid(body);
         r.line = "POST /callback?a=1 HTTP/1.1";
         return r.Render();
       }()},
      {"host localhost", Valid(body).Set("Host", "localhost:" + port).Render()},
      {"host without port", Valid(body).Set("Host", "127.0.0.1").Render()},
      {"no host", Valid(body).Set("Host", std::nullopt).Render()},
      {"origin with slash", Valid(body).Set("Origin", std::string(kOrigin) + "/").Render()},
      {"origin upper case",
       Valid(body).Set("Origin", "https://VERIFY.lanternmoth.example").Render()},
      {"other origin", Valid(body).Set("Origin", "https://verify2.lanternmoth.example").Render()},
      {"no origin", Valid(body).Set("Origin", std::nullopt).Render()},
      {"type upper case",
       Valid(body).Set("Content-Type", "APPLICATION/X-WWW-FORM-URLENCODED").Render()},
      {"type json", Valid(body).Set("Content-Type", "application/json").Render()},
      {"no type", Valid(body).Set("Content-Type", std::nullopt).Render()},
      {"length 0", Valid("").Render()},
      {"length 8193", Valid(body + "&" + std::string(8192 - body.size(), 'x')).Render()},
      {"no length", Valid(body).Set("Content-Length", std::nullopt).Render()},
      {"length sign only", Valid(body).Set("Content-Length", "+").Render()},
      {"length negative", Valid(body).Set("Content-Length", "-5").Render()},
      {"length with letter", Valid(body).Set("Content-Length", "1a").Render()},
      {"length overflow", Valid(body).Set("Content-Length", "99999999999999999999999").Render()},
      {"chunked", Valid(body).Set("Transfer-Encoding", "chunked").Render()},
      {"duplicate header", Valid(body).Set("host", "127.0.0.1:" + port).Render()},
      {"head over 8192", Valid(body).Set("X-Pad", std::string(8200, 'p')).Render()},
      {"no end of head", "POST /callback HTTP/1.1\r\nX-Pad: " + std::string(16384, 'p')},
      {"head not UTF-8", Valid(body).Set("X-Bin", "\xff\xfe").Render()},
      {"body not UTF-8", Valid(body + "\xff").Render()},
      {"wrong state", Valid("state=" + std::string(64, 'f') + "&turnstileToken=tok").Render()},
      {"no state", Valid("turnstileToken=tok").Render()},
      {"state twice", Valid(body + "&state=" + kState).Render()},
      {"extra field", Valid(body + "&other=1").Render()},
      {"tencent fields too",
       Valid(body + "&tencentCaptchaTicket=t&tencentCaptchaRandstr=r").Render()},
      {"tencent fields only",
       Valid("state=" + kState + "&tencentCaptchaTicket=t&tencentCaptchaRandstr=r").Render()},
      {"token of 4097 bytes", Valid(Turnstile(std::string(4097, 'k'))).Render()},
      {"token of spaces", Valid(Turnstile("+++")).Render()},
      {"empty token", Valid(Turnstile("")).Render()},
      {"body cut short",
       Valid(body).Set("Content-Length", std::to_string(body.size() + 5)).Render()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Exchange(port_, c.request), CallbackReply(false));
    EXPECT_EQ(Status(), "pending");
  }
  EXPECT_FALSE(Result());

  // A valid post still succeeds on the same port: a token of exactly 4096
  // bytes, a content type with parameters, a "+" before the length, bytes
  // past the body ignored, and HTTP/1.0 answered as 1.1.
  std::string token = " " + std::string(4094, 'k') + " ";
  Req ok = Valid("state=" + kState + "&turnstileToken=%20" + std::string(4094, 'k') + "+");
  ok.line = "POST /callback HTTP/1.0";
  ok.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  ok.Set("Content-Length", "+" + std::to_string(ok.body.size()));
  EXPECT_EQ(Exchange(port_, ok.Render() + "trailing"), CallbackReply(true));
  EXPECT_EQ(Status(), "complete");
  EXPECT_EQ(Result(), (Json{{"turnstileToken", token}}));
  EXPECT_TRUE(PortCloses(port_));
}

TEST_F(ReceiverTest, TencentProofInOrderAndUntrimmed) {
  Start("tencent");
  // A turnstile form does not fit a tencent session.
  EXPECT_EQ(Exchange(port_, Valid(Turnstile("t")).Render()), CallbackReply(false));
  EXPECT_EQ(Exchange(port_, Valid("tencentCaptchaRandstr=%20r%20&state=" + kState +
                                  "&tencentCaptchaTicket=t%2B1")
                                .Render()),
            CallbackReply(true));
  auto proof = Result();
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->dump(), R"({"tencentCaptchaTicket":"t+1","tencentCaptchaRandstr":" r "})");
  EXPECT_TRUE(PortCloses(port_));
}

TEST_F(ReceiverTest, HeadInPiecesWithinTheTimeIsAccepted) {
  Start("turnstile");
  std::string request = Valid(Turnstile("tok")).Render();
  platform::UniqueFd fd = Connect(port_);
  ASSERT_TRUE(fd);
  for (size_t i = 0; i < request.size(); i += 40) {
    SendAll(fd.get(), std::string_view(request).substr(i, 40));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ReadAll(fd.get()), CallbackReply(true));
  EXPECT_EQ(Status(), "complete");
}

TEST_F(ReceiverTest, ARequestThatStallsIsRefused) {
  Start("turnstile");
  std::string request = Valid(Turnstile("tok")).Render();
  platform::UniqueFd fd = Connect(port_);
  ASSERT_TRUE(fd);
  // Each piece comes within a read's 2 s, but the read after the third
  // begins more than 3 s after the accept.
  SendAll(fd.get(), request.substr(0, 30));
  std::this_thread::sleep_for(1800ms);
  SendAll(fd.get(), request.substr(30, 10));
  std::this_thread::sleep_for(1800ms);
  SendAll(fd.get(), request.substr(40, 10));
  std::this_thread::sleep_for(100ms);
  SendAll(fd.get(), request.substr(50));
  EXPECT_EQ(ReadAll(fd.get()), CallbackReply(false));
  EXPECT_EQ(Status(), "pending");
  // The receiver goes on.
  EXPECT_EQ(Exchange(port_, request), CallbackReply(true));
}

TEST_F(ReceiverTest, APostBeingReadWhenTheSessionEndsIsRefusedAndThePortCloses) {
  for (const char* ending : {"cancelled", "expired"}) {
    SCOPED_TRACE(ending);
    Start("turnstile");
    std::string request = Valid(Turnstile("tok")).Render();
    platform::UniqueFd fd = Connect(port_);
    ASSERT_TRUE(fd);
    SendAll(fd.get(), request.substr(0, 20));
    std::this_thread::sleep_for(100ms);
    if (std::string_view(ending) == "cancelled") {
      MarkCaptchaCancelled(*session_);
    } else {
      clock_.Advance(std::chrono::seconds(300));
    }
    SendAll(fd.get(), request.substr(20));
    EXPECT_EQ(ReadAll(fd.get()), CallbackReply(false));
    EXPECT_TRUE(PortCloses(port_));
    EXPECT_EQ(Status(), ending);  // the receiver marks the expiry itself
    EXPECT_FALSE(Result());
    session_.reset();
  }
}

TEST_F(ReceiverTest, ExpiryWhileIdleEndsTheReceiver) {
  Start("turnstile");
  clock_.Advance(std::chrono::seconds(299));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(Status(), "pending");
  EXPECT_TRUE(Connect(port_));
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(PortCloses(port_));
  EXPECT_EQ(Status(), "expired");
}

TEST_F(ReceiverTest, ABrokenSessionLockEndsTheReceiver) {
  Start("turnstile");
  try {
    auto g = session_->mu.Lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_TRUE(PortCloses(port_));
}

TEST_F(ReceiverTest, DestroyingTheSessionStopsAndJoinsItsReceiver) {
  Start("turnstile");
  uint16_t port = port_;
  auto begun = std::chrono::steady_clock::now();
  session_.reset();  // still pending: the receiver stops for the destruction
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  EXPECT_FALSE(Connect(port));
}

TEST(LoopbackListener, BindsTheLoopbackWithoutBlocking) {
  auto l = OpenLoopbackListener();
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_NE(l->port, 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(l->fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(::accept(l->fd.get(), nullptr, nullptr), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace
}  // namespace tolv::shell
