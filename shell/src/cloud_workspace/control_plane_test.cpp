/*
 * Checks the control-plane client from its address rules up to whole exchanges over loopback. The
 * helper tests walk tables of inputs and expected results. The request tests talk to a
 * ScriptedControlPlane, whose queued replies and request log show both directions, or to a RawPeer
 * when the reply has to be broken or late. Every test that sends makes its own client, so
 * connections are not shared between tests. User texts are compared in full, so a change of
 * wording in the client has to be made here too.
 */
#include "shell/src/cloud_workspace/control_plane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/base/sync.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/socket.h"
#include "shell/src/app/config.h"
#include "shell/src/app/settings.h"
#include "shell/src/cloud_workspace/test_control_plane.h"

namespace tolv::shell {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::PlaneReply;
using testing::ScriptedControlPlane;

// A raw HTTP peer on 127.0.0.1 for replies a real server would not send: it
// reads one request head per connection, writes the given bytes, waits
// until released (or the test ends) and closes.
class RawPeer {
 public:
  explicit RawPeer(std::string reply, bool hold_open = false)
      : reply_(std::move(reply)), hold_open_(hold_open) {
    // Port 0 lets the system pick a free port, which url() then reports.
    auto l = web::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    // Started last, because the loop reads the listener and the reply through this.
    thread_ = std::thread([this] {
      for (;;) {
        auto sock = listener_->Accept();
        // The loop's only way out: Accept fails once the destructor has closed the listener.
        if (!sock) return;
        web::SocketConn conn(std::shared_ptr<web::Socket>(std::move(*sock)), "");
        std::string head;
        char buf[4096];
        // The head may arrive in several pieces, so they are gathered until the blank line that
        // ends it. If the client stops early, the loop breaks and the reply is still attempted.
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto got = conn.Read(buf, sizeof buf);
          if (!got || *got == 0) break;
          head.append(buf, *got);
        }
        (void)conn.Write(reply_);
        // Keeps the connection silent but open, so the client meets its own deadline and not an
        // end of stream. The 30 seconds only cap the wait; the destructor's notify ends it sooner.
        if (hold_open_) release_.wait_for(30s);
        conn.Close();
      }
    });
  }
  // The order matters. The signal frees a held connection, closing the listener ends the accept
  // loop, and only then can join return. Destroying a thread that was not joined would terminate
  // the program.
  ~RawPeer() {
    release_.notify();
    listener_->Close();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_->port()); }

 private:
  // Empty means the peer sends nothing at all, not even a status line.
  std::string reply_;
  bool hold_open_;
  base::Signal release_;
  std::unique_ptr<web::Listener> listener_;
  // Declared last, so the members the thread uses are constructed before it.
  std::thread thread_;
};

// A fresh client per test: no pooled connection crosses tests.
web::Client NewClient() { return web::Client({.transport = std::make_shared<web::Transport>()}); }

// A GET without a body, with defaults for what most tests leave alone. The bearer token is not
// added to the secrets: a test that wants it masked has to list it there as well.
ControlPlaneResult<Json> Get(web::Client& http, const std::string& base, std::string_view path,
                             std::vector<std::string> secrets = {},
                             std::optional<std::string> bearer = std::nullopt,
                             std::chrono::milliseconds timeout = kControlPlaneTimeout) {
  return ControlPlaneRequest(bearer, secrets, base, path, std::nullopt, http, HttpMethod::kGet,
                             timeout);
}

// Covers when a leading v1/ is dropped. /api/v1/x keeps its v1 because it does not stand first,
// and the /av1 base keeps the path whole because the match includes the slash. A path of slashes
// alone still leaves one slash after the base.
TEST(ControlPlaneUrl, JoinsBaseAndPath) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"https://cp.example/v1", "/v1/auth/x", "https://cp.example/v1/auth/x"},
      {"https://cp.example", "/api/v1/auth/refresh", "https://cp.example/api/v1/auth/refresh"},
      {"https://cp.example/v1", "/api/v1/x", "https://cp.example/v1/api/v1/x"},
      {"https://cp.example", "///", "https://cp.example/"},
      {"https://cp.example/base", "auth", "https://cp.example/base/auth"},
      {"https://cp.example/av1", "/v1/x", "https://cp.example/av1/v1/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinControlPlaneUrl(c.base, c.path), c.want) << c.base << " + " << c.path;
  }
}

TEST(ControlPlaneUrl, CheckAcceptsHttpsAndLoopbackHttpOnly) {
  const std::string kHttps =
      "远程服务器地址必须使用 HTTPS（仅本机 127.0.0.1 / localhost 允许 HTTP）。";
  struct Case {
    std::string text;
    std::string want;  // the URL, or the text of the refusal
    bool ok;
  };
  const Case cases[] = {
      {"  https://cp.example/api/  ", "https://cp.example/api", true},
      {"https://cp.example/", "https://cp.example", true},
      {"https://cp.example", "https://cp.example", true},
      {"https://cp.example/v1///", "https://cp.example/v1", true},
      {"https://CP.Example:443/x", "https://cp.example/x", true},
      {"https://cp.example:8443", "https://cp.example:8443", true},
      {"http://localhost:8080/", "http://localhost:8080", true},
      {"http://LocalHost", "http://localhost", true},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9", true},
      {"http://127.255.3.4", "http://127.255.3.4", true},
      {"http://[::1]:7000", "http://[::1]:7000", true},
      {"http://10.0.0.1", kHttps, false},
      {"http://128.0.0.1", kHttps, false},
      {"http://[::2]", kHttps, false},
      {"http://cp.example", kHttps, false},
      {"http://localhost.example", kHttps, false},
      {"   ", "服务器地址不能为空。", false},
      {"", "服务器地址不能为空。", false},
      {"not a url", "服务器地址格式不正确。", false},
      {"https://", "服务器地址格式不正确。", false},
      {"ftp://cp.example", "服务器地址只支持 http:// 或 https://。", false},
      {"https://user@cp.example", "服务器地址不能包含用户名或密码。", false},
      {"https://user:pw@cp.example", "服务器地址不能包含用户名或密码。", false},
      {"https://cp.example/?", "服务器地址不能包含查询参数或片段。", false},
      {"https://cp.example/?a=1", "服务器地址不能包含查询参数或片段。", false},
      {"https://cp.example/#top", "服务器地址不能包含查询参数或片段。", false},
      {"https://cp.example/#", "服务器地址不能包含查询参数或片段。", false},
  };
  for (const auto& c : cases) {
    auto got = CheckControlPlaneUrl(c.text);
    // Has to stop the test on a mismatch, because the next line reads the value or the error
    // according to c.ok, and reading the wrong side is undefined.
    ASSERT_EQ(got.has_value(), c.ok) << c.text << " -> " << (got ? *got : got.error());
    EXPECT_EQ(c.ok ? *got : got.error(), c.want) << c.text;
  }
}

TEST(ControlPlaneUrl, DefaultComesFromTheEnvironmentOrTheBuild) {
  {
    // nullopt stands for a variable that is not set, so a value on the developer's machine cannot
    // decide the result.
    platform::testing::ScopedEnv env("QUILLBOX_CONTROL_PLANE_URL", std::nullopt);
    EXPECT_EQ(ControlPlaneUrl(), settings::kControlPlaneDefaultUrl);
    // The build's default is itself a usable https address.
    auto checked = CheckControlPlaneUrl(ControlPlaneUrl());
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_TRUE(checked->starts_with("https://")) << *checked;
  }
  {
    // An override passes the same check on use: plain http elsewhere than
    // this machine is refused before anything is sent.
    platform::testing::ScopedEnv env("QUILLBOX_CONTROL_PLANE_URL", " http://cp.example ");
    // The spaces around the override are already gone here, before the address check does its own
    // trimming.
    EXPECT_EQ(ControlPlaneUrl(), "http://cp.example");
    web::Client http = NewClient();
    // CheckControlPlaneUrl refuses the address first, so the test needs no network and no server.
    auto got = Get(http, ControlPlaneUrl(), "/api/v1/auth/lm-captcha-config");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, kInvalidUrlCode);
    // 0 is the mark of a failure without a reply.
    EXPECT_EQ(got.error().status, 0);
    EXPECT_EQ(got.error().message,
              "远程服务器地址必须使用 HTTPS（仅本机 127.0.0.1 / localhost 允许 HTTP）。");
  }
}

// Besides plain replacement, the rows show that matching is case-sensitive, that blank secrets are
// skipped and that order counts: once cd is masked in abcdef, abef no longer occurs. In the row
// whose secret is the mask's own word, the word is replaced once and the brackets around it
// remain.
TEST(MaskSecrets, ReplacesEveryTrimmedSecretInOrder) {
  struct Case {
    std::string message;
    std::vector<std::string> secrets;
    std::string want;
  };
  const Case cases[] = {
      {"token abc and abc", {"abc"}, "token [已隐藏] and [已隐藏]"},
      {"token abc", {"  abc\t"}, "token [已隐藏]"},
      {"token abc", {"", "   "}, "token abc"},
      {"Abc abc", {"abc"}, "Abc [已隐藏]"},
      // Later secrets are looked for in the text already masked.
      {"abcdef", {"abc", "def"}, "[已隐藏][已隐藏]"},
      {"abcdef", {"cd", "abef"}, "ab[已隐藏]ef"},
      {"x[已隐藏]y", {"已隐藏"}, "x[[已隐藏]]y"},
      {"", {"abc"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.message, c.secrets), c.want) << c.message;
}

// Eight characters are the last length to be hidden whole; nine are the first to show both ends.
// The spaced row has ten bytes but eight characters after trimming. The Chinese rows take three
// bytes a character, so counting bytes would show parts of the eight-character one.
TEST(MaskSecrets, DisplayFormKeepsFourCharactersEachSide) {
  const std::string dots = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
  struct Case {
    std::string secret;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"a", "****"},
      {"12345678", "****"},
      {" 12345678 ", "****"},
      {"123456789", "1234" + dots + "6789"},
      {"QBX-ABCD-EFGH-IJKL", "QBX-" + dots + "IJKL"},
      // Characters, not bytes.
      {"密钥一二三四五六", "****"},
      {"密钥一二三四五六七", "密钥一二" + dots + "四五六七"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecretForDisplay(c.secret), c.want) << c.secret;
}

TEST(StringFieldOr, NonBlankStringsOnly) {
  const Json value =
      Json::parse(R"({"a":"  x  ","blank":"  ","num":5,"null":null,"obj":{"a":"in"}})");
  EXPECT_EQ(StringFieldOr(&value, "a", "d"), "x");
  // The fallback comes back with its spaces, unlike a text found in the object.
  EXPECT_EQ(StringFieldOr(&value, "blank", " d "), " d ");
  EXPECT_EQ(StringFieldOr(&value, "num", "d"), "d");
  EXPECT_EQ(StringFieldOr(&value, "null", "d"), "d");
  EXPECT_EQ(StringFieldOr(&value, "missing", "d"), "d");
  // The member is an object itself; its inner "a" is not searched.
  EXPECT_EQ(StringFieldOr(&value, "obj", "d"), "d");
  // Holding "a" as an element does not make an array an object with that key.
  const Json array = Json::parse(R"(["a"])");
  EXPECT_EQ(StringFieldOr(&array, "a", "d"), "d");
  EXPECT_EQ(StringFieldOr(nullptr, "a", "d"), "d");
}

// Makes five calls and then compares the server's log with what each should have put on the wire.
TEST(ControlPlaneRequest, SendsTheRequestAsTheRouteAsks) {
  ScriptedControlPlane plane;
  plane.SetHandler([](const testing::PlaneRequest&) { return PlaneReply{200, R"({"ok":true})"}; });
  web::Client http = NewClient();
  const Json body = Json::parse(R"({"refresh_token":"r<&>/é","n":1})");
  // The base ends in a slash and the path begins with one, yet the logged path has no doubled
  // slash.
  auto got = ControlPlaneRequest(std::nullopt, {}, plane.url() + "/", "/api/v1/auth/refresh", body,
                                 http, HttpMethod::kPost);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, Json::parse(R"({"ok":true})"));
  // Bearer forms: blank sends none; otherwise exactly as given.
  ASSERT_TRUE(Get(http, plane.url(), "/me", {}, "   ").has_value());
  ASSERT_TRUE(Get(http, plane.url(), "/me", {}, " tok").has_value());
  // Base and path both carry v1; the log shows it once.
  ASSERT_TRUE(Get(http, plane.url() + "/v1", "/v1/x", {}, "tok").has_value());
  // A body that cannot be written as JSON text is not sent.
  auto bad =
      ControlPlaneRequest(std::nullopt, {}, plane.url(), "/x",
                          Json{{"password", std::string("\xff\xfe")}}, http, HttpMethod::kPost);
  ASSERT_FALSE(bad.has_value());
  // Reported as a network failure although no connection was tried.
  EXPECT_EQ(bad.error().code, kNetworkErrorCode);

  auto log = plane.log();
  // Four entries for five calls: the body that was not valid UTF-8 never reached the server.
  // ASSERT also protects the indexing below.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/api/v1/auth/refresh");
  EXPECT_EQ(log[0].content_type, "application/json");
  EXPECT_EQ(log[0].body, R"({"refresh_token":"r<&>/é","n":1})");
  EXPECT_FALSE(log[0].has_authorization);
  // The client does not offer to take a compressed reply.
  EXPECT_EQ(log[0].accept_encoding, "");
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_FALSE(log[1].has_authorization);
  // A request without a body names no content type.
  EXPECT_EQ(log[1].content_type, "");
  EXPECT_EQ(log[1].body, "");
  // Two spaces: one belongs to the "Bearer " prefix, the other to the token.
  EXPECT_EQ(log[2].authorization, "Bearer  tok");
  EXPECT_EQ(log[3].path, "/v1/x");
  EXPECT_EQ(log[3].authorization, "Bearer tok");
}

// Each row gives a status and a body, then the code and message expected from them. The rows with
// an empty body fix the text for each status, and 302 shows that a redirect status ends as an
// error. The others settle where code and message come from: the error object first, the top-level
// message only if the object has no string message, and the status text when the chosen message is
// blank.
TEST(ControlPlaneRequest, StatusTableAndErrorMembers) {
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {401, "", "", "QuillBox工作区凭据已失效，请使用恢复密钥重新登录。"},
      {403, "", "", "当前工作区已冻结或无权访问，请检查工作区状态。"},
      {404, "", "", "未找到匹配的工作区记录。"},
      {409, "", "", "请求与当前状态冲突，请检查配额状态。"},
      {422, "", "", "提交的信息格式不正确，请检查后重试。"},
      {503, "", "", "当前区域热备池暂时售罄，请稍后重试或联系客服。"},
      {400, "", "", "QuillBox控制面返回异常状态（HTTP 400）。"},
      {402, "", "", "QuillBox控制面返回异常状态（HTTP 402）。"},
      {405, "", "", "QuillBox控制面返回异常状态（HTTP 405）。"},
      {408, "", "", "QuillBox控制面返回异常状态（HTTP 408）。"},
      {500, "", "", "QuillBox控制面返回异常状态（HTTP 500）。"},
      {302, "", "", "QuillBox控制面返回异常状态（HTTP 302）。"},
      {502, "<html>bad gateway</html>", "", "QuillBox控制面返回异常状态（HTTP 502）。"},
      {400, R"({"error":{"code":"  E1  ","message":" short text "}})", "E1", "short text"},
      {400, R"({"code":"TOP","message":"top message"})", "", "top message"},
      {400, R"({"error":"flat","code":"X"})", "", "QuillBox控制面返回异常状态（HTTP 400）。"},
      {409, R"({"error":{"message":"   "},"message":"top"})", "",
       "请求与当前状态冲突，请检查配额状态。"},
      {409, R"({"error":{"message":7},"message":" top "})", "", "top"},
      {401, R"({"error":{"code":"X","message":"  "}})", "X",
       "QuillBox工作区凭据已失效，请使用恢复密钥重新登录。"},
      {429, R"({"error":{"code":"RATE_LIMITED","message":"slow down"}})", "RATE_LIMITED",
       "slow down"},
      {500, R"(["error"])", "", "QuillBox控制面返回异常状态（HTTP 500）。"},
      {500, R"({"error":{"code":5,"message":"m"}})", "", "m"},
  };
  ScriptedControlPlane plane;
  web::Client http = NewClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // One reply is queued for the one request of this row, so the rows do not mix although they
    // share a server.
    plane.Queue("/api/v1/workspaces/me", PlaneReply{c.status, c.body});
    auto got = Get(http, plane.url(), "/api/v1/workspaces/me");
    // The checks below read error(), which may not be touched on a success.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, c.status);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message, c.message);
  }
}

// A 2xx body has to be exactly one JSON value of any kind. White space around it is accepted, as
// in " 42 ", while trailing text and a repeated key are refused. Json(nullptr) is a value the
// caller receives and differs from std::nullopt, which marks a refused body.
TEST(ControlPlaneRequest, SuccessBodies) {
  struct Case {
    std::string body;
    std::optional<Json> want;  // nullopt: INVALID_JSON
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"({"a":1} trailing)", std::nullopt},
      {"null", Json(nullptr)},
      {"[1,2]", Json::parse("[1,2]")},
      {R"("text")", Json("text")},
      {" 42 ", Json(42)},
      // Nesting past what the reader takes, balanced or not, is refused
      // rather than walked.
      {std::string(100'000, '['), std::nullopt},
      {std::string(100'000, '[') + std::string(100'000, ']'), std::nullopt},
      {R"({"a":1,"a":2})", std::nullopt},
  };
  ScriptedControlPlane plane;
  web::Client http = NewClient();
  for (const auto& c : cases) {
    // Cut to 40 characters, since the nested bodies are 100,000 or more.
    SCOPED_TRACE(c.body.substr(0, 40));
    // 201 instead of 200 shows that the whole 2xx range counts as success, and that INVALID_JSON
    // keeps the status received.
    plane.Queue("/x", PlaneReply{201, c.body});
    auto got = Get(http, plane.url(), "/x");
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, kInvalidJsonCode);
      EXPECT_EQ(got.error().status, 201);
      EXPECT_EQ(got.error().message, "QuillBox控制面返回了无效的 JSON 数据。");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(ControlPlaneRequest, ReplyOfFourMebibytesIsParsedAndOneByteMoreRefused) {
  // A JSON string that fills the body exactly; for errors an object whose
  // message pads it out.
  auto string_body = [](size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; };
  // size must be at least the length of head and tail together, or the unsigned subtraction would
  // wrap. The head already holds the first m of the message.
  auto error_body = [](size_t size) {
    const std::string head = R"({"error":{"code":"BIG","message":"m)";
    const std::string tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'm') + tail;
  };
  ScriptedControlPlane plane;
  web::Client http = NewClient();

  plane.Queue("/ok", PlaneReply{200, string_body(kMaxControlPlaneReplyBytes)});
  auto ok = Get(http, plane.url(), "/ok");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  // The limit is 4,194,304 bytes, so 4,194,302 letters remain without the quotes.
  EXPECT_EQ(ok->get_ref<const std::string&>().size(), kMaxControlPlaneReplyBytes - 2);

  plane.Queue("/ok", PlaneReply{200, string_body(kMaxControlPlaneReplyBytes + 1)});
  auto big = Get(http, plane.url(), "/ok");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().code, kResponseTooLargeCode);
  // The head had arrived before the body proved too long, so the status is known.
  EXPECT_EQ(big.error().status, 200);
  EXPECT_EQ(big.error().message, "QuillBox控制面响应体积超出安全上限。");

  plane.Queue("/err", PlaneReply{500, error_body(kMaxControlPlaneReplyBytes)});
  auto err = Get(http, plane.url(), "/err");
  ASSERT_FALSE(err.has_value());
  // At exactly the limit the error body is still parsed, and the server's own code comes through.
  EXPECT_EQ(err.error().code, "BIG");
  EXPECT_EQ(err.error().status, 500);

  plane.Queue("/err", PlaneReply{500, error_body(kMaxControlPlaneReplyBytes + 1)});
  auto big_err = Get(http, plane.url(), "/err");
  ASSERT_FALSE(big_err.has_value());
  // One byte more and BIG is never seen: the size is checked while reading, before the status or
  // the body's content matters.
  EXPECT_EQ(big_err.error().code, kResponseTooLargeCode);
  EXPECT_EQ(big_err.error().status, 500);
}

TEST(ControlPlaneRequest, BodyCutShortOrTooSlowIsAReadError) {
  web::Client http = NewClient();
  {
    // Announces 100 bytes, sends 5 and closes.
    RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":");
    auto got = Get(http, peer.url(), "/x");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, kReadErrorCode);
    // The error keeps the 200 from the head; only the body was lost.
    EXPECT_EQ(got.error().status, 200);
    EXPECT_EQ(got.error().message, "读取QuillBox控制面响应失败。");
  }
  {
    // The head arrives, then nothing: the one deadline ends the read.
    RawPeer peer("HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n{", /*hold_open=*/true);
    const auto start = std::chrono::steady_clock::now();
    // The 300 ms cover the whole exchange, so they also end a read that has already begun.
    auto got = Get(http, peer.url(), "/x", {}, std::nullopt, 300ms);
    ASSERT_FALSE(got.has_value());
    // The body could not be read, so the answer is a read error and not the usual 404 text.
    EXPECT_EQ(got.error().code, kReadErrorCode);
    EXPECT_EQ(got.error().status, 404);
    // Well below both the default deadline of 25 seconds and the peer's hold of 30, so passing
    // shows that the short deadline took effect. The wide margin allows for slow machines.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
  {
    // No head at all within the deadline: a network failure.
    RawPeer peer("", /*hold_open=*/true);
    auto got = Get(http, peer.url(), "/x", {}, std::nullopt, 300ms);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, kNetworkErrorCode);
    // Without a head there is no status to report.
    EXPECT_EQ(got.error().status, 0);
    EXPECT_TRUE(got.error().message.starts_with("无法连接QuillBox控制面：")) << got.error().message;
  }
}

TEST(ControlPlaneRequest, TokenWithLineBreakIsRefusedBeforeSending) {
  ScriptedControlPlane plane;
  plane.SetHandler([](const testing::PlaneRequest&) { return PlaneReply{200, "{}"}; });
  web::Client http = NewClient();
  // The last token gives its length because a plain C string would end at the NUL.
  for (std::string token :
       {std::string("abc\r\nX-Injected: 1"), std::string("abc\ndef"), std::string("ab\0c", 4)}) {
    // The token is passed as a secret too, so a description that quotes it would have it masked.
    auto got = Get(http, plane.url(), "/api/v1/workspaces/me", {token}, token);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, kNetworkErrorCode);
    EXPECT_EQ(got.error().status, 0);
    EXPECT_TRUE(got.error().message.starts_with("无法连接QuillBox控制面：")) << got.error().message;
    EXPECT_EQ(got.error().message.find("abc"), std::string::npos) << got.error().message;
  }
  // The handler would have answered 200 to any request, so an empty log shows that the refusal
  // came before sending.
  EXPECT_TRUE(plane.log().empty());
}

TEST(ControlPlaneRequest, SecretsInServerAndNetworkMessagesAreMasked) {
  const std::string password = "hunter2-pass";
  const std::string code = "123456";
  const std::string recovery = "QBX-RECOVERY-KEY-0001";
  const std::string refresh = "rt-fedcba-zyxw";
  // None of the four contains another, so their order has no effect here.
  const std::vector<std::string> secrets = {password, code, recovery, refresh};
  ScriptedControlPlane plane;
  // The reply plays a server that echoes what it was sent. One secret occurs twice, so four
  // secrets give five masks below.
  plane.Queue("/api/v1/auth/lm-login",
              PlaneReply{400, Json{{"error",
                                    {{"code", "BAD"},
                                     {"message", "bad " + password + " / " + code + " / " +
                                                     recovery + " / " + refresh + " / " + code}}}}
                                  .dump()});
  web::Client http = NewClient();
  auto got = ControlPlaneRequest(std::nullopt, secrets, plane.url(), "/api/v1/auth/lm-login",
                                 Json{{"password", password}}, http, HttpMethod::kPost);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "bad [已隐藏] / [已隐藏] / [已隐藏] / [已隐藏] / [已隐藏]");

  // The base URL's path appears in a network failure's description; a
  // secret there is masked too.
  RawPeer closed("");  // answers nothing and closes
  // Puts a secret into the address itself, which the transport repeats when it describes the
  // failure.
  auto net = Get(http, closed.url() + "/" + refresh, "/x", secrets);
  ASSERT_FALSE(net.has_value());
  EXPECT_EQ(net.error().code, kNetworkErrorCode);
  // Both checks are needed. Finding the mask shows that the description really did quote the
  // address; without it, the next check would also pass on a text that never mentioned the secret.
  EXPECT_NE(net.error().message.find("[已隐藏]"), std::string::npos) << net.error().message;
  EXPECT_EQ(net.error().message.find(refresh), std::string::npos) << net.error().message;
}

}  // namespace
}  // namespace tolv::shell
