#include "internal/hosts/controller/controller_client.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/hosts/controller/controller_test_util.h"
#include "internal/foundation/crypto/view_proof.h"

namespace tolv::hosts::controller {
namespace {

using crypto::TrustedViewProof;
using testing::Answer;
using testing::FakeController;

constexpr char kRecordInvalid[] = "后台记录无效，请保留现有环境并检查私有配置。";

// The stream is a temporary, so it is flushed and closed at the end of its own statement, before
// chmod runs. The mode is set explicitly because a newly created file would otherwise get its mode
// from the umask.
void WriteRaw(const std::string& path, const std::string& bytes, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

using testing::Message;

TEST(ControllerRecord, ChecksEveryField) {
  // The lock is never taken in this test. OpenController is expected to judge the file alone, so
  // valid records open although no service is "running".
  FakeController fake;
  struct Case {
    std::string name;
    std::function<void(ControlFile&)> change;
    std::string origin;  // the client's origin; empty when the record is invalid
  } cases[] = {
      {"as published", [](ControlFile&) {}, fake.record.origin},
      {"no origin", [](ControlFile& r) { r.origin.clear(); },
       "http://localhost:" + std::to_string(fake.port())},
      {"localhost origin",
       [](ControlFile& r) { r.origin = "http://localhost:" + std::to_string(r.port); },
       "http://localhost:" + std::to_string(fake.port())},
      {"port 1023",
       [](ControlFile& r) {
         // The origin is cleared along with the port change. Left in place it would still name the
         // old port, and the case could fail for that mismatch instead of for the range. 1023 and
         // 65536 are the first values outside 1024 to 65535.
         r.port = 1023;
         r.origin.clear();
       },
       ""},
      {"port 65536",
       [](ControlFile& r) {
         r.port = 65536;
         r.origin.clear();
       },
       ""},
      {"token of 63", [](ControlFile& r) { r.token.pop_back(); }, ""},
      {"token of 65", [](ControlFile& r) { r.token += "a"; }, ""},
      {"pid 0", [](ControlFile& r) { r.pid = 0; }, ""},
      {"negative pid", [](ControlFile& r) { r.pid = -4; }, ""},
      {"foreign host",
       [](ControlFile& r) { r.origin = "http://example.com:" + std::to_string(r.port); }, ""},
      {"foreign port",
       [](ControlFile& r) { r.origin = "http://127.0.0.1:" + std::to_string(r.port + 1); }, ""},
      {"https", [](ControlFile& r) { r.origin = "https://127.0.0.1:" + std::to_string(r.port); },
       ""},
  };
  // Each case edits fake.record in place, so the loop starts again from this copy; otherwise a
  // shortened token or a zero pid would carry over into the next case.
  const ControlFile original = fake.record;
  for (const auto& c : cases) {
    fake.record = original;
    c.change(fake.record);
    fake.Publish();
    auto opened = OpenController(fake.dir());
    if (c.origin.empty()) {
      EXPECT_EQ(Message(opened), kRecordInvalid) << c.name;
      continue;
    }
    ASSERT_TRUE(opened) << c.name << ": " << Message(opened);
    EXPECT_EQ((*opened)->origin, c.origin) << c.name;
    EXPECT_EQ((*opened)->record.token, fake.record.token);
    // Opening reads the record and asks nobody, so there is no launch URL yet; that arrives with
    // ConnectController.
    EXPECT_TRUE((*opened)->launch.url.empty());
  }

  // Cut-off JSON, written with mode 0600 so that the content and not the file mode is what gets
  // refused.
  WriteRaw(fake.dir() + "/control.json", "{\"port\":", 0600);
  EXPECT_EQ(Message(OpenController(fake.dir())), kRecordInvalid);

  // A record others may read is refused as it is, not taken as absent.
  fake.record = original;
  // The good record is written again first, which leaves the wider mode set next as its one
  // defect.
  fake.Publish();
  ::chmod((fake.dir() + "/control.json").c_str(), 0644);
  auto shared = OpenController(fake.dir());
  ASSERT_FALSE(shared);
  EXPECT_FALSE(base::Is(shared.error(), ErrControllerUnavailable()));
  EXPECT_NE(Message(shared), kRecordInvalid);

  // An absent file is the one case here that must report ErrControllerUnavailable. Callers can
  // then tell "no service" from "a record that must not be used".
  ASSERT_EQ(::unlink((fake.dir() + "/control.json").c_str()), 0);
  auto missing = OpenController(fake.dir());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrControllerUnavailable()));
  // The test server was listening all along, so an empty log shows that none of the calls above
  // contacted it.
  EXPECT_TRUE(fake.requests().empty());
}

TEST(ConnectController, AuthenticatesWithTheToken) {
  FakeController fake;
  fake.Run();
  auto c = ConnectController(fake.dir());
  ASSERT_TRUE(c) << Message(c);
  EXPECT_EQ((*c)->launch.url, fake.LaunchURL());
  EXPECT_EQ((*c)->launch.controller.pid, 4242);
  // These values come from the launch reply, not from control.json, so they show that the reply
  // was parsed and kept.
  EXPECT_TRUE((*c)->launch.client_only);

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/launch");
  EXPECT_EQ(reqs[0].body, "{\"token\":\"" + fake.record.token + "\"}");
  EXPECT_EQ(reqs[0].header.Get("Origin"), fake.record.origin);
  EXPECT_EQ(reqs[0].header.Get("Content-Type"), "application/json");
  // The client has no connection_id at this point. The header must then be absent altogether, not
  // sent with an empty value.
  EXPECT_FALSE(reqs[0].header.Has("X-Tolv-Connection"));
}

TEST(ConnectController, AFreeLockMeansNobodyRuns) {
  FakeController fake;
  // A stale record from a service that has gone: not even read.
  fake.Publish();
  // Publish wrote the record but nothing has created control.lock, so a missing lock file counts
  // as free here. WaitForExit treats the same situation differently: there it proves nothing.
  auto c = ConnectController(fake.dir());
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrControllerUnavailable()));
  EXPECT_TRUE(fake.requests().empty());

  // A held lock with an invalid record: the record's error.
  fake.record.pid = 0;
  // Run writes the record with pid 0 and takes the lock. With the lock held the record does get
  // read, and its own error must come through instead of "unavailable".
  fake.Run();
  EXPECT_EQ(Message(ConnectController(fake.dir())), kRecordInvalid);
}

TEST(ConnectController, LaunchReplies) {
  const std::string kInvalidEntry = "后台返回了无效入口，未连接旧工作台。";
  const std::string kRefused = "无法认证已有后台，未尝试终止或替换它。";
  const std::string kUnavailable = "control service is unavailable";
  struct Case {
    std::string name;
    int status = 200;
    // Receives a copy of a valid reply to spoil. Cases with an error status leave it null, and the
    // loop then sends a plain text body with that status.
    std::function<void(FakeController&, LaunchResponse&)> reply;
    std::string want;  // "" for success
  } cases[] = {
      {"valid", 200, [](FakeController&, LaunchResponse&) {}, ""},
      {"another port", 200,
       [](FakeController& f, LaunchResponse& r) {
         r.url = "http://127.0.0.1:" + std::to_string(f.port() + 1) + "/?launch=1#t";
       },
       kInvalidEntry},
      {"another host", 200,
       [](FakeController& f, LaunchResponse& r) {
         r.url = "http://localhost:" + std::to_string(f.port()) + "/?launch=1#t";
       },
       kInvalidEntry},
      {"user information", 200,
       [](FakeController& f, LaunchResponse& r) {
         r.url = "http://u@127.0.0.1:" + std::to_string(f.port()) + "/?launch=1#t";
       },
       kInvalidEntry},
      {"no ticket", 200,
       [](FakeController& f, LaunchResponse& r) { r.url = f.record.origin + "/?launch=1"; },
       kInvalidEntry},
      {"empty ticket", 200,
       [](FakeController& f, LaunchResponse& r) { r.url = f.record.origin + "/?launch=1#"; },
       kInvalidEntry},
      {"https", 200,
       [](FakeController& f, LaunchResponse& r) {
         r.url = "https://127.0.0.1:" + std::to_string(f.port()) + "/#t";
       },
       kInvalidEntry},
      {"not a URL", 200, [](FakeController&, LaunchResponse& r) { r.url = "::"; }, kInvalidEntry},
      {"another pid", 200, [](FakeController&, LaunchResponse& r) { r.controller.pid = 7; },
       "后台身份已变化，请重试连接。"},
      {"another pid, protocol 0", 200,
       [](FakeController&, LaunchResponse& r) {
         // The pid differs from the record's 4242 just as in the case before, yet this reply is
         // accepted: with protocol 0 a pid of 0 is not held against the service. StopAndHandoff is
         // where such a service is turned away.
         r.controller.pid = 0;
         r.controller.protocol = 0;
       },
       ""},
      {"closing", 503, nullptr, kUnavailable},
      {"refused", 401, nullptr, kRefused},
      {"server error", 500, nullptr, kRefused},
  };
  for (const auto& c : cases) {
    FakeController fake;
    fake.Run();
    if (c.reply) {
      LaunchResponse r = fake.launch;
      r.url = fake.LaunchURL();
      c.reply(fake, r);
      fake.On("/api/launch", Answer(200, *json::Encode(r)));
    } else {
      fake.On("/api/launch", Answer(c.status, "no\n"));
    }
    auto got = ConnectController(fake.dir());
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << Message(got);
    } else {
      EXPECT_EQ(Message(got), c.want) << c.name;
    }
    // Holds for failures as well: a refused or unusable reply must not lead to a second launch
    // request.
    EXPECT_EQ(fake.Count("/api/launch"), 1u) << c.name;
  }
}

TEST(ConnectController, RefusalAfterAReplacement) {
  FakeController fake;
  fake.Run();
  // The service refuses the token because another one took its place
  // between the read and the request.
  fake.On("/api/launch", [&fake](web::ResponseWriter& w, web::Request&, const std::string&) {
    // The new record is on disk before the 401 goes out, so a client that looks again after the
    // refusal finds another token and pid 4243 instead of 4242. With an unchanged record the same
    // 401 is reported as a failed authentication, as LaunchReplies checks.
    fake.record.token = std::string(64, 'c');
    fake.record.pid += 1;
    fake.Publish();
    web::Error(w, "Launcher refused", 401);
  });
  auto got = ConnectController(fake.dir());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrControllerUnavailable())) << Message(got);

  // The same refusal while the lock is free: the service has just gone.
  FakeController gone;
  gone.Run();
  gone.On("/api/launch", [&gone](web::ResponseWriter& w, web::Request&, const std::string&) {
    gone.Release();
    web::Error(w, "Launcher refused", 401);
  });
  got = ConnectController(gone.dir());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrControllerUnavailable())) << Message(got);
}

TEST(ConnectController, NoAnswerIsUnavailable) {
  FakeController fake;
  // A port nobody listens on: the record names a service that is still
  // starting (the lock is held).
  fake.record.port = 1024 + (fake.port() + 7) % 30000;
  // The old origin names the server's real port and would make the record invalid. The new port
  // lies between 1024 and 31023, for example 40000 gives 1024 + 40007 % 30000 = 11031, and it can
  // never equal the old one, since that would need 1031 to be a multiple of 30000.
  fake.record.origin.clear();
  // The lock is held, so the "unavailable" below has to come from the failed request and not from
  // a free lock.
  fake.Run();
  auto got = ConnectController(fake.dir());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrControllerUnavailable())) << Message(got);
}

TEST(ConnectController, RedirectsAreRefused) {
  FakeController fake;
  fake.Run();
  fake.On("/api/launch", [](web::ResponseWriter& w, web::Request&, const std::string&) {
    w.header().Set("Location", "/elsewhere");
    w.WriteHeader(302);
  });
  auto got = ConnectController(fake.dir());
  ASSERT_FALSE(got);
  EXPECT_NE(Message(got).find("redirect refused"), std::string::npos) << Message(got);
  // One logged request shows that the Location was not followed; a followed redirect would have
  // added a line for /elsewhere.
  EXPECT_EQ(fake.paths(), std::vector<std::string>{"POST /api/launch"});
}

TEST(WaitControllerReady, WaitsOnlyWhileTheLockIsHeld) {
  FakeController fake;
  // The background context never ends, so this call returns at all only because a free lock ends
  // the wait at once.
  auto none = WaitControllerReady(base::Context::Background(), fake.dir());
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrControllerUnavailable()));

  // Held, but no record yet: the wait ends with the context.
  fake.Hold();
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto silent = WaitControllerReady(ctx, fake.dir());
  cancel();
  EXPECT_EQ(Message(silent), "本机后台尚未退出或仍未响应，请稍后重试");

  // The record appears while it waits.
  std::jthread publisher([&fake] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    fake.Publish();
  });
  auto [ctx2, cancel2] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto ready = WaitControllerReady(ctx2, fake.dir());
  cancel2();
  EXPECT_TRUE(ready) << Message(ready);
}

TEST(CallReason, HeadersRepliesAndRefusals) {
  FakeController fake;
  fake.Run();
  auto c = ConnectController(fake.dir());
  ASSERT_TRUE(c) << Message(c);
  ControllerClient& client = **c;
  // Set by hand, since connecting leaves it empty. From here on requests are expected to carry it
  // as X-Tolv-Connection.
  client.connection_id = "conn-1";

  fake.On("/api/status", Answer(200, "{\"vm_running\":false,\"extra\":1}"));
  struct Status {
    std::optional<bool> vm_running;
  } status;
  auto ok = CallReason(client, base::Context::Background(), "GET", "/api/status", NoBody(),
                       [&status](std::string_view text) {
                         // The callback turns a parse failure into an error and picks out one
                         // field, so the extra member in the reply does no harm.
                         auto v = json::Parse(text);
                         if (!v) return v.error();
                         status.vm_running = (*v)["vm_running"].get<bool>();
                         return base::Error{};
                       });
  ASSERT_TRUE(ok) << Message(ok);
  EXPECT_EQ(ok->status, 200);
  // An empty optional does not compare equal to false, so this also fails if the callback never
  // ran.
  EXPECT_EQ(status.vm_running, false);
  auto last = fake.requests().back();
  EXPECT_EQ(last.method, "GET");
  EXPECT_EQ(last.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(last.header.Get("Origin"), fake.record.origin);
  EXPECT_EQ(last.header.Get("X-Tolv-Connection"), "conn-1");
  EXPECT_EQ(last.body, "");

  // A long refusal of several lines: its first line within 512 bytes.
  fake.On("/api/stop", Answer(409, "  first line  \nsecond line\n" + std::string(1000, 'x')));
  auto refused =
      CallReason(client, base::Context::Background(), "POST", "/api/stop", RawJsonBody("{}"));
  // A 409 is a completed call, not an error: the result holds the status and the trimmed reason.
  // Errors are left for calls that got no usable answer.
  ASSERT_TRUE(refused) << Message(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->reason, "first line");
  EXPECT_EQ(fake.requests().back().body, "{}");

  // 200 replies that are not the reply asked for.
  std::vector<int> target;
  // Three ways to miss a vector of int: text that is not JSON, an object where an array is wanted,
  // and an array that is well formed but, with its two brackets, is two bytes over
  // kControllerReplyLimit.
  for (const std::string& body : {std::string("not json"), std::string("{\"a\":1}"),
                                  "[" + std::string(kControllerReplyLimit, ' ') + "]"}) {
    fake.On("/api/terminals", Answer(200, body));
    auto bad = CallReason(client, base::Context::Background(), "GET", "/api/terminals", NoBody(),
                          Into(target));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(base::Is(bad.error(), ErrInvalidReply())) << body.substr(0, 20);
  }
  // Without a reply target the body is not looked at.
  auto unread = Call(client, "GET", "/api/terminals", NoBody());
  ASSERT_TRUE(unread) << Message(unread);
  EXPECT_EQ(*unread, 200);

  // A redirect on any path: an error, and no second request.
  const size_t before = fake.requests().size();
  fake.On("/api/terminals", [](web::ResponseWriter& w, web::Request&, const std::string&) {
    w.header().Set("Location", "/api/other");
    w.WriteHeader(307);
  });
  auto moved = Call(client, "GET", "/api/terminals", NoBody());
  ASSERT_FALSE(moved);
  EXPECT_TRUE(base::Is(moved.error(), ErrRedirectRefused()));
  EXPECT_EQ(fake.requests().size(), before + 1);
}

TEST(CallReason, TimeOuts) {
  FakeController fake;
  fake.Run();
  // Both replies come after the client's own 5 s: the hand-over, which may
  // take 20 s, gets its answer; an ordinary request gives up.
  auto slow = [](web::ResponseWriter& w, web::Request& r, const std::string&) {
    // 5.5 s falls between the two limits, 5 s and 20 s. The wait is on the request's context, so
    // the route can stop early when the request ends and then writes nothing.
    if (!r.ctx.wait_for(std::chrono::milliseconds(5'500))) (void)w.Write("{}");
  };
  fake.On("/api/handoff", slow);
  fake.On("/api/status", slow);
  auto a = ConnectController(fake.dir());
  auto b = ConnectController(fake.dir());
  ASSERT_TRUE(a && b);
  base::Result<int> handoff = 0, status = 0;
  {
    // The calls run side by side, which keeps the test near 5.5 s instead of the sum of both. The
    // threads are joined at the closing brace, so both results are complete before they are read.
    std::jthread t1([&] { handoff = Call(**a, "POST", "/api/handoff", RawJsonBody("{}")); });
    std::jthread t2([&] { status = Call(**b, "GET", "/api/status", NoBody()); });
  }
  ASSERT_TRUE(handoff) << Message(handoff);
  EXPECT_EQ(*handoff, 200);
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), base::ErrDeadlineExceeded())) << Message(status);
}

TEST(CallReason, ThreePathsWaitLonger) {
  using std::chrono::seconds;
  EXPECT_EQ(ControllerPathTimeout("/api/handoff"), seconds(20));
  EXPECT_EQ(ControllerPathTimeout("/api/desktop-local/status"), seconds(20));
  EXPECT_EQ(ControllerPathTimeout("/api/desktop-local/release"), seconds(35));
  // Zero means the path has no limit of its own and the client's usual one applies. The next line
  // shows that paths are matched whole: /api/handoff/x does not inherit the 20 s.
  EXPECT_EQ(ControllerPathTimeout("/api/status").count(), 0);
  EXPECT_EQ(ControllerPathTimeout("/api/handoff/x").count(), 0);
}

// The order of the steps shows in the cases. 510 spaces and "abc" give "ab", so the cut at 512
// bytes comes before the trimming; "\r\n  busy \r\nmore" gives "busy", so leading blank lines are
// dropped before the first line is taken. Bytes that are not UTF-8 disappear, as in "a\xff\xfe b".
TEST(RefusalText, FirstLineOfTheFirst512Bytes) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"", ""},
      {"  \n\n", ""},
      {"另一个操作仍在进行，请稍候\n", "另一个操作仍在进行，请稍候"},
      {"\r\n  busy \r\nmore", "busy"},
      {"a\xff\xfe b", "a b"},
      {std::string(600, 'x'), std::string(512, 'x')},
      {std::string(510, ' ') + "abc", "ab"},
      // A character cut at the 512th byte is dropped, not mangled.
      {std::string(511, 'y') + "好", std::string(511, 'y')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RefusalText(c.body), c.want) << c.body.substr(0, 16);
    // The same text goes through the overload that reads from a reply body, which must agree with
    // the one for strings.
    web::StringBody body(c.body);
    EXPECT_EQ(RefusalText(body), c.want);
  }
}

TEST(OpenSession, TradesTheTicketForCookies) {
  FakeController fake;
  fake.Run();
  fake.On("/api/check", Answer(200, "{}"));
  auto c = ConnectController(fake.dir());
  ASSERT_TRUE(c) << Message(c);
  auto opened = OpenSession(**c, base::Context::Background());
  ASSERT_TRUE(opened) << Message(opened);
  EXPECT_EQ(opened->status, 200);
  // The function returns an error value, so false means success. It needs the launch URL to know
  // which origin the cookie belongs to.
  ASSERT_FALSE(SetTrustedViewCookie(**c, (*c)->launch.url));
  ASSERT_TRUE(Call(**c, "GET", "/api/check", NoBody()));

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].path, "/api/session");
  // The ticket is the part of the launch URL after the "#", which a client does not send when it
  // requests a URL, so it has to travel in this body.
  EXPECT_EQ(reqs[1].body, "{\"token\":\"ticket-1\"}");
  const std::string name = "tolv_session_" + std::to_string(fake.port());
  const std::string cookies = reqs[2].header.Get("Cookie");
  EXPECT_NE(cookies.find(name + "=s3ss10n"), std::string::npos) << cookies;
  EXPECT_NE(cookies.find(name + "-desktop=" + TrustedViewProof(fake.record.token)),
            std::string::npos)
      << cookies;
}

TEST(WaitForExit, SucceedsOnceTheLockIsFree) {
  FakeController fake;
  fake.Run();
  auto c = ConnectController(fake.dir());
  ASSERT_TRUE(c) << Message(c);
  std::jthread exiting([&fake] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fake.Release();
  });
  // The lock is freed 300 ms into the wait. Release leaves control.lock on disk, and a file that
  // exists and can be locked is what counts as proof of exit.
  EXPECT_FALSE(WaitForExit(**c));
  exiting.join();
  // The lock was given back: a service may take it again.
  auto free = ControllerLockStatus(fake.dir());
  ASSERT_TRUE(free);
  EXPECT_TRUE(*free);
}

TEST(WaitForExit, NamesThePidsWhenItGivesUp) {
  FakeController fake;
  fake.Run();
  auto c = ConnectController(fake.dir());
  ASSERT_TRUE(c) << Message(c);
  (*c)->exit_tries = 3;
  (*c)->exit_step = std::chrono::milliseconds(10);
  EXPECT_EQ(Message(WaitForExit(**c)),
            "后台（进程 4242）尚未退出，未强制结束进程。请稍后重试更新。");

  (*c)->launch.desktop_gateway = true;
  // The client keeps 4242 from its launch reply while control.json now says 5151. That difference,
  // together with desktop_gateway, selects the message that names both processes.
  fake.record.pid = 5151;
  fake.Publish();
  EXPECT_EQ(Message(WaitForExit(**c)),
            "桌面连接服务退出期间又启动了新的桌面连接服务（进程 5151，原进程 4242），通常是 "
            "Tolv 窗口正在重新连接。未强制结束进程，请关闭 Tolv 窗口后重试更新。");

  // No lock file at all cannot prove anything.
  fake.Release();
  // The lock is released first, so the missing file is the sole obstacle. Without it nobody can
  // tell an exited service from a directory that was tampered with or moved, and the update must
  // not go on.
  ASSERT_EQ(::unlink((fake.dir() + "/control.lock").c_str()), 0);
  EXPECT_EQ(Message(WaitForExit(**c)), "无法确认后台已退出，未继续更新。");
}

// ---- Stop and hand over ------------------------------------------------------------

class StopTest : public ::testing::Test {
 public:
  void SetUp() override {
    fake_.Run();
    HandOverExits();
  }
  // The hand-over lets the lock go as the exiting service would.
  void HandOverExits() {
    fake_.On("/api/handoff", [this](web::ResponseWriter& w, web::Request&, const std::string&) {
      (void)w.Write("{\"stopping\":true}\n");
      // Comes after the reply is written, and is what lets the WaitForExit step of a successful
      // stop finish. A route that leaves it out keeps the "service" alive.
      fake_.Release();
    });
  }
  ControllerClientPtr Connect() {
    auto c = ConnectController(fake_.dir());
    // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in a
    // function with a result. Callers therefore check the pointer themselves.
    EXPECT_TRUE(c) << Message(c);
    return c ? std::move(*c) : nullptr;
  }
  // A full-mode service whose local environment runs.
  void FullMode() {
    // Takes effect for clients connected afterwards, since the launch reply is built when the
    // request arrives. Call it before Connect.
    fake_.launch.client_only = false;
    fake_.On("/api/client/context",
             Answer(200, "{\"client_only\":false,\"mode\":\"local\",\"connection_id\":\"local\"}"));
    fake_.On("/api/stop", Answer(200, "{\"id\":\"0123456789ab\",\"running\":true}"));
    fake_.On("/api/terminals", Answer(200, "[{\"closed\":true},{\"id\":\"t\",\"closed\":true}]"));
  }
  // /api/status answers `running` polls with the job running, then `last`.
  void Polls(int running, std::string last) {
    // Polls(3, last) answers requests 1 to 3 with the running job and the 4th onwards with last.
    // The counter is not reset here, so a test that scripts polls again must set polls_ to 0
    // first.
    fake_.On("/api/status", [this, running, last](web::ResponseWriter& w, web::Request&,
                                                  const std::string&) {
      int n = ++polls_;
      (void)w.Write(n <= running
                        ? "{\"vm_running\":true,\"job\":{\"id\":\"0123456789ab\",\"running\":true}}"
                        : last);
    });
  }
  StopOptions Fast() {
    StopOptions o;
    o.poll_step = std::chrono::milliseconds(5);
    return o;
  }

  FakeController fake_;
  std::atomic<int> polls_{0};
};

TEST_F(StopTest, ClientOnlyDisconnectsAndHandsOver) {
  fake_.On("/api/client/context",
           Answer(200, "{\"client_only\":true,\"mode\":\"remote\",\"connection_id\":\"r-1\"}"));
  fake_.On("/api/client/disconnect", Answer(200, "{}"));
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_FALSE(StopAndHandoff(*c, Fast()));
  // The whole conversation in order: a client-only service has no environment, so there is no
  // /api/stop and no polling, and the remote connection is dropped before the hand-over.
  EXPECT_EQ(fake_.paths(), (std::vector<std::string>{
                               "POST /api/launch", "POST /api/session", "GET /api/client/context",
                               "POST /api/client/disconnect", "POST /api/handoff"}));
  auto reqs = fake_.requests();
  EXPECT_EQ(reqs[3].body, "{\"connection_id\":\"r-1\"}");
  EXPECT_EQ(reqs[4].body, "{\"token\":\"" + fake_.record.token + "\"}");
  EXPECT_NE(reqs[4].header.Get("Cookie").find("tolv_session_"), std::string::npos);
}

TEST_F(StopTest, FullModeStopsPollsAndHandsOver) {
  FullMode();
  Polls(3, "{\"vm_running\":false,\"job\":{\"id\":\"0123456789ab\",\"running\":false}}");
  // Names the default configuration file in another spelling; the extra "/./" must not keep the
  // stop from going through.
  fake_.launch.config_path = fake_.dir() + "/./config.json";
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_FALSE(StopAndHandoff(*c, Fast()));
  EXPECT_EQ(polls_, 4);
  auto paths = fake_.paths();
  // Guards the fixed index 3 and the size() - 2 below.
  ASSERT_GE(paths.size(), 5u);
  EXPECT_EQ(paths[3], "POST /api/stop");
  EXPECT_EQ(paths[paths.size() - 2], "GET /api/terminals");
  EXPECT_EQ(paths.back(), "POST /api/handoff");
  // The stop acts on the local environment as the trusted desktop view.
  auto stop = fake_.requests()[3];
  EXPECT_EQ(stop.body, "{}");
  EXPECT_EQ(stop.header.Get("X-Tolv-Connection"), "local");
  EXPECT_NE(stop.header.Get("Cookie").find("-desktop=" + TrustedViewProof(fake_.record.token)),
            std::string::npos);
}

TEST_F(StopTest, FullModeRefusals) {
  const std::string kDone =
      "{\"vm_running\":false,\"job\":{\"id\":\"0123456789ab\",\"running\":false}}";
  struct Case {
    std::string name;
    std::function<void(StopTest&)> setup;
    std::string want;
  } cases[] = {
      {"superseded",
       [](StopTest& t) {
         // The stop was accepted as job 0123456789ab; the second poll reports ffffffffffff.
         // Someone else's job is now running, so its outcome says nothing about this stop.
         t.Polls(1, "{\"vm_running\":true,\"job\":{\"id\":\"ffffffffffff\",\"running\":true}}");
       },
       "停止状态发生变化，未终止后台；请确认现有任务后重试。"},
      {"no vm_running",
       [](StopTest& t) { t.Polls(0, "{\"job\":{\"id\":\"0123456789ab\",\"running\":false}}"); },
       "停止状态发生变化，未终止后台；请确认现有任务后重试。"},
      {"status refused", [](StopTest& t) { t.fake_.On("/api/status", Answer(500, "x")); },
       "停止状态发生变化，未终止后台；请确认现有任务后重试。"},
      {"stop failed",
       [](StopTest& t) {
         t.Polls(1, "{\"vm_running\":false,\"job\":{\"id\":\"0123456789ab\",\"error\":\"boom\"}}");
       },
       "环境未能安全停止，未继续更新。请在原工作台查看停止结果。"},
      {"still running",
       [](StopTest& t) {
         // The job has ended without an error, but the machine is still up. Both must be over
         // before the stop counts as done.
         t.Polls(0, "{\"vm_running\":true,\"job\":{\"id\":\"0123456789ab\",\"running\":false}}");
       },
       "环境未能安全停止，未继续更新。请在原工作台查看停止结果。"},
      {"stop refused",
       [](StopTest& t) { t.fake_.On("/api/stop", Answer(409, "另一个操作仍在进行，请稍候")); },
       "后台未接受停止请求，已取消本次更新。"},
      {"job without id", [](StopTest& t) { t.fake_.On("/api/stop", Answer(200, "{}")); },
       "后台未接受停止请求，已取消本次更新。"},
      {"open terminal",
       [kDone](StopTest& t) {
         t.Polls(0, kDone);
         // The second terminal has no "closed" member, and a missing flag counts as open.
         t.fake_.On("/api/terminals", Answer(200, "[{\"closed\":true},{\"id\":\"t\"}]"));
       },
       "仍有终端运行，未继续更新。"},
      {"terminals refused",
       [kDone](StopTest& t) {
         t.Polls(0, kDone);
         t.fake_.On("/api/terminals", Answer(500, "x"));
       },
       "无法确认终端已停止，未继续更新。"},
      {"hand-over refused",
       [kDone](StopTest& t) {
         t.Polls(0, kDone);
         // Replaces the route that frees the lock, so the service stays up, as the check after the
         // call expects.
         t.fake_.On("/api/handoff", Answer(409, "busy"));
       },
       "后台仍在执行工作，未继续更新。请保存并停止后重试。"},
      {"session refused", [](StopTest& t) { t.fake_.On("/api/session", Answer(401, "no")); },
       "无法建立停止会话，请重试。"},
  };
  for (const auto& c : cases) {
    FullMode();
    polls_ = 0;
    c.setup(*this);
    // The log spans all the cases, so the hand-overs of this one are counted as a difference.
    const size_t handoffs = fake_.Count("/api/handoff");
    auto client = Connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(Message(StopAndHandoff(*client, Fast())), c.want) << c.name;
    EXPECT_EQ(fake_.Count("/api/handoff") - handoffs, c.name == "hand-over refused" ? 1u : 0u)
        << c.name;
    // Nothing was stopped for real: the service still holds its lock.
    auto free = ControllerLockStatus(fake_.dir());
    ASSERT_TRUE(free);
    EXPECT_FALSE(*free) << c.name;
    fake_.On("/api/session", nullptr);
    HandOverExits();
  }
}

TEST_F(StopTest, TimesOutWhileTheJobRuns) {
  FullMode();
  Polls(1'000'000, "");
  auto c = Connect();
  ASSERT_TRUE(c);
  StopOptions o = Fast();
  // With a deadline of zero the first report of a running job is already too late, so the test
  // does not wait out the default limit.
  o.stop_deadline = std::chrono::seconds(0);
  EXPECT_EQ(Message(StopAndHandoff(*c, o)), "停止环境超时，后台保持运行，请稍后重试更新。");
}

TEST_F(StopTest, OldProtocolsAreNeverAsked) {
  for (int protocol : {0, 2}) {
    fake_.launch.controller.protocol = protocol;
    auto c = Connect();
    ASSERT_TRUE(c);
    EXPECT_EQ(Message(StopAndHandoff(*c, Fast())),
              protocol == 0
                  ? "无法确认旧后台进程身份，未停止任何进程。请保留现有环境并重试更新。"
                  : "当前后台协议不受此版本支持，已保留运行环境。请使用匹配的 Tolv 版本停止环境。");
  }
  // Two launches and nothing else: the protocol is judged from the launch reply, before a session
  // is opened or a stop is sent.
  EXPECT_EQ(fake_.paths(), (std::vector<std::string>{"POST /api/launch", "POST /api/launch"}));
}

TEST_F(StopTest, RemoteConnectionThatWillNotDrop) {
  fake_.On("/api/client/context",
           Answer(200, "{\"client_only\":true,\"mode\":\"remote\",\"connection_id\":\"r-1\"}"));
  fake_.On("/api/client/disconnect", Answer(409, "busy"));
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(Message(StopAndHandoff(*c, Fast())), "无法断开本地远程连接，未继续更新");
  // The failed disconnect must end the attempt, so the service is never asked to exit and keeps
  // its lock.
  EXPECT_EQ(fake_.Count("/api/handoff"), 0u);
}

}  // namespace
}  // namespace tolv::hosts::controller
