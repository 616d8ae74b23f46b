/*
 * Drives a phone area end to end: pairing, restore, room loops, keep-awake, favourites, history,
 * the browser and desktop surfaces and photo upload. The fixture builds the area from a Core of
 * lambdas that answer from its fields and log what they were sent, so a test scripts the guest and
 * then reads the log. A test phone's request goes through the fake relay and the area's room loop
 * to a loopback listener, which asks PairedPhoneRoom before it routes back into the area. Handlers
 * called directly skip that path. Work on other threads is awaited by polling.
 */
#include "internal/browser/phone/area.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/json/codec.h"
#include "internal/browser/phonerelay/gate.h"
#include "internal/browser/phonerelay/relay.h"
#include "internal/browser/phone/test_util.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/web/test_server.h"
#include "internal/foundation/webjson/webjson.h"
#include "tests/fixtures/fake_relay/fake_relay.h"
#include "tests/fixtures/session_bus.h"
#include "tests/fixtures/test_phone/test_phone.h"
#include "tests/support/paths.h"

namespace tolv::browser::phone {
namespace {

// A file that cannot be opened reads as an empty string, not as an error, so a check for some
// expected text fails on a missing file, while a check that text is absent passes on one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls f every 10 ms until it is true or the limit passes. f can run many times, so it must bear
// repetition; some callers open a session in it and keep the first that works. The result must be
// checked, or a timeout goes unnoticed.
template <class F>
bool WaitFor(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and f runs once even with a limit of zero.
  return f();
}

// The area over a fake relay and a stand-in for the service's loopback
// listener, which ties phone requests to their phone as the guard does.
class PhoneAreaTest : public ::testing::Test {
 protected:
  // The relay starts first because its address goes into later pairing requests. The saved relay
  // address stays empty here; a test that pairs sets it itself, which leaves the unset case
  // testable.
  void SetUp() override {
    relay_ = std::move(*fakerelay::FakeRelay::Start());
    area_ = std::make_unique<Area>(MakeCore());
  }
  // Members are destroyed in reverse order, so without this the loopback listener, declared after
  // area_, would go before the area. Resetting here runs the area's destructor while the listener,
  // the relay and the fields its hooks reach through this still exist.
  void TearDown() override { area_.reset(); }

  // The area's own folder for photo uploads, so that other programs'
  // uploads in the system's temporary folder are not counted.
  std::string UploadDir() const { return dir_.path() + "/uploads"; }

  // Tests that need another hook call this again, change one member and replace area_. The lambdas
  // read the fixture's fields at the moment of the call, so a test can change an answer after the
  // area is built. Creating the upload folder twice does no harm.
  Core MakeCore() {
    Core c;
    c.config_dir = dir_.path();
    std::filesystem::create_directories(UploadDir());
    c.temp_dir = UploadDir();
    c.protect = sealing_.Seal();
    c.unprotect = sealing_.Unseal();
    // No context stands for a locked account; a pairing request is then answered 423.
    c.access = [this]() -> std::optional<base::Context> {
      if (locked_) return std::nullopt;
      return base::Context::Background();
    };
    c.mobile_authorized = [](const base::Context&) { return true; };
    c.mobile_relay = [this] { return saved_relay_; };
    c.issue_ticket = [this] { return ticket_; };
    c.service_origin = [this] { return "http://127.0.0.1:" + std::to_string(service_.port()); };
    // Reports itself active, then blocks until the area cancels the context. The second counter
    // rises only after that wait, so comparing the two counters shows whether a request is still
    // held.
    c.keep_awake = [this](const base::Context& ctx,
                          const std::function<void(const keepawake::State&)>& report) {
      ++awake_requests_;
      report({true, ""});
      ctx.wait();
      ++awake_released_;
    };
    c.guest_state = [this] { return Core::GuestState{guest_ready_, false, "guest-token"}; };
    // The order of the steps matters: a held close waits first, then the call is logged, then the
    // refusal by body is tried, then the script for the path, and last the default status and
    // body. A refused or failing call is therefore in the log too.
    c.guest_post = [this](const base::Context&, const std::string& token, std::string_view path,
                          std::string body,
                          std::chrono::nanoseconds) -> base::Result<Core::GuestReply> {
      if (path.ends_with("/close")) {
        std::shared_ptr<base::Signal> hold;
        {
          std::lock_guard lock(guest_mu_);
          // The signal is copied under the lock and waited on outside it. Waiting with the lock
          // held would block the other guest calls and GuestCalls(), and so the test that is to
          // release the signal.
          hold = hold_close_;
        }
        if (hold) hold->wait();  // logged once it is through
      }
      std::lock_guard lock(guest_mu_);
      // The log entry is path, token and body with single spaces between. Tests take the path up
      // to the first space and the JSON from the first brace, so neither the path nor the token
      // may hold those characters.
      guest_calls_.push_back(std::string(path) + " " + token + " " + body);
      // The refusal comes before the script, so one test can script an open as 200 and still have
      // the attempt that names the home page refused.
      if (!refuse_body_.empty() && body.find(refuse_body_) != std::string::npos)
        return Core::GuestReply{403, web::NewStringResponseBody("")};
      auto scripted = guest_script_.find(std::string(path));
      if (scripted != guest_script_.end()) {
        auto [status, reply] = scripted->second;
        if (status < 0) return base::Fail(std::string("guest unreachable"));
        return Core::GuestReply{status, web::NewStringResponseBody(reply)};
      }
      return Core::GuestReply{guest_status_, web::NewStringResponseBody(guest_body_)};
    };
    // The surfaces.
    c.request_epoch = [this](const base::Context&) -> std::optional<base::Context> {
      return epoch_;
    };
    c.browser_home = [] { return std::string("https://home.example/"); };
    c.surface_network = [this](const base::Context&) { return network_.load(); };
    // views_ counts the views now held, not those ever taken: acquiring adds one and the returned
    // function takes it away. A test reads 1 while a desktop session lives and 0 once it has
    // ended.
    c.acquire_desktop_view = [this]() -> base::Result<std::function<void()>> {
      ++views_;
      return std::function<void()>([this] { --views_; });
    };
    c.has_default_desktop = [] { return true; };
    c.current_job = [this]() -> std::optional<Core::JobView> {
      std::lock_guard lock(guest_mu_);
      if (job_.id.empty()) return std::nullopt;
      return job_;
    };
    // The job is recorded as running and its body kept, not run. It stays running until a test
    // clears the flag, which lets a test look at the state in between. The ids count up: job1,
    // then job2.
    c.submit_job = [this](std::string_view kind,
                          std::function<base::Error()> body) -> base::Result<std::string> {
      std::lock_guard lock(guest_mu_);
      job_ = {"job" + std::to_string(++jobs_), std::string(kind), true, ""};
      job_body_ = std::move(body);
      return job_.id;
    };
    c.desktop_files = [this](const base::Context&, std::string_view method, std::string_view route,
                             std::string body) -> base::Result<std::string> {
      std::lock_guard lock(guest_mu_);
      // An upload is logged by its length because its body is image bytes; the other routes are
      // logged with their JSON, so a test can compare the whole line.
      files_calls_.push_back(std::string(method) + " " + std::string(route) + " " +
                             (route.starts_with("/upload") ? std::to_string(body.size()) : body));
      // The script is looked up without the query: a call to /upload?id=…&name=image.png finds the
      // entry for /upload.
      std::string where(route.substr(0, route.find('?')));
      auto it = files_script_.find(where);
      if (it != files_script_.end()) {
        // An entry with an empty reply means refusal, which differs from having no entry: without
        // one the default reply below is given, whose id the area then uses as the transfer's id.
        if (it->second.empty()) return base::Fail(std::string("refused"));
        return it->second;
      }
      return std::string("{\"id\":\"0f0e0d0c-0b0a-4909-8807-060504030201\"}");
    };
    // Keeps the first 8 bytes as the cleaned image. That makes it visible which bytes are sent on:
    // for a 14-byte picture the upload is logged with length 8, not 14.
    c.validate_image = [](std::string_view png) -> base::Result<std::string> {
      if (!png.starts_with("\x89PNG")) return base::Fail(std::string("只能添加 PNG 图片"));
      return std::string(png.substr(0, 8));
    };
    return c;
  }

  // Calls the pairing handler directly, as the computer's own page would, and leaves status, body
  // and cache header in the last_pair_ fields. The result is the manual code, or an empty string
  // when the request was refused.
  std::string PairManual(std::string body = "{}") {
    web::Request r;
    r.method = "POST";
    r.header.Set("Content-Type", "application/json");
    web::StringBody b(body);
    r.body = &b;
    r.content_length = static_cast<int64_t>(body.size());
    web::ResponseRecorder w;
    area_->ServePair(w, r);
    last_pair_status_ = w.status();
    last_pair_body_ = w.body();
    last_pair_cache_ = w.sent_header().Get("Cache-Control");
    // Refusals are plain text and do not parse; the null value put in their place is no object, so
    // the function returns an empty string instead of throwing.
    json::Value v = json::Parse(w.body()).value_or(json::Value());
    return v.is_object() && v.contains("manual") ? v["manual"].get<std::string>() : "";
  }

  // A phone paired with this key and connected over the relay.
  std::unique_ptr<testphone::Session> Connect(uint8_t key_byte) {
    // The saved relay must be set before PairManual runs, since the area asks for it while it
    // serves the request. The key byte fills the whole key, so the same byte gives the same phone
    // again and different bytes give different phones.
    saved_relay_ = relay_->url();
    auto phone = std::move(*phonetls::IdentityFromKey(std::vector<uint8_t>(64, key_byte)));
    auto line = testphone::Pair(PairManual(), phone);
    if (!line) {
      ADD_FAILURE() << line.error().message();
      return nullptr;
    }
    auto host = json::Parse(*line).value();
    std::unique_ptr<testphone::Session> session;
    // Pairing hands the phone its lookup token, but the room under that token is hosted by a room
    // loop on another thread and may not be open yet. Opening the session is therefore retried;
    // the check after the loop catches a timeout.
    WaitFor([&] {
      auto s = testphone::Session::Open(relay_->url(), host["lookup_token"].get<std::string>(),
                                        host["host_pin"].get<std::string>(), phone);
      if (!s) return false;
      session = std::move(*s);
      return true;
    });
    EXPECT_TRUE(session);
    return session;
  }

  // One request of the phone: status and body.
  std::pair<int, std::string> Call(testphone::Session& session, std::string method,
                                   std::string path, std::string body = "") {
    web::HTTP2Request h{.method = method,
                        .path = path,
                        .authority = std::string(phonerelay::kPseudoAuthority),
                        .body = body};
    // The content type goes on POST alone, as the tests' JSON bodies travel that way; a GET is
    // sent without one.
    if (method == "POST") h.header.Set("Content-Type", "application/json");
    auto got = session.Do({h});
    if (!got) {
      ADD_FAILURE() << path << ": " << got.error().message();
      // A transport failure is reported here and answered as status 0, which matches no expected
      // status, so the caller's comparison fails as well instead of reading a missing reply.
      return {0, ""};
    }
    return {(*got)[0].status, (*got)[0].body};
  }

  // Returns a copy taken under the lock, so the caller can walk it while the area's threads go on
  // adding entries.
  std::vector<std::string> GuestCalls() {
    std::lock_guard lock(guest_mu_);
    return guest_calls_;
  }
  // Waits until the guest has seen a close of this kind.
  bool GuestClosed(std::string_view kind) {
    // Looks through the whole log, so an earlier close of the same kind satisfies it at once. A
    // test that wants to see a new close has to clear the log first.
    return WaitFor([&] {
      for (const auto& c : GuestCalls())
        if (c.starts_with("/phone-" + std::string(kind) + "/close")) return true;
      return false;
    });
  }

  std::string Status() {
    web::Request r;
    web::ResponseRecorder w;
    area_->ServeStatus(w, r);
    return w.body();
  }

  // Declared first because the sealing key below lives in this folder; it is also destroyed last,
  // after everything that may still hold files in it.
  platform::testing::TempDir dir_{"tolv-phone-area"};
  testing::Sealing sealing_{dir_.Path("user-key.json")};
  std::unique_ptr<fakerelay::FakeRelay> relay_;
  std::string saved_relay_;
  bool locked_ = false;
  std::string ticket_ = std::string(43, 'T');
  std::atomic<int> awake_requests_{0};
  std::atomic<int> awake_released_{0};
  int last_pair_status_ = 0;
  std::string last_pair_body_;
  std::string last_pair_cache_;
  // Held by the hooks while they read their scripts, logs and job. They run on the area's threads,
  // so a test takes it too when it clears or reads a log in place.
  std::mutex guest_mu_;
  std::vector<std::string> guest_calls_;
  bool guest_ready_ = false;
  int guest_status_ = 200;
  std::string guest_body_ = "{\"items\":[]}";
  // path -> status and body; a negative status is a transport failure.
  std::map<std::string, std::pair<int, std::string>> guest_script_;
  std::optional<base::Context> epoch_ = base::Context::Background();
  std::shared_ptr<base::Signal> hold_close_;  // when set, guest closes wait for it
  std::string refuse_body_;  // a guest call whose body holds it is answered 403
  std::atomic<bool> network_{false};
  std::atomic<int> views_{0};
  Core::JobView job_;
  int jobs_ = 0;
  std::function<base::Error()> job_body_;
  std::vector<std::string> files_calls_;
  std::map<std::string, std::string> files_script_;  // route -> reply; empty: refused
  std::unique_ptr<Area> area_;
  // Stands for the service's listener and is declared last, so the fields its handler uses are
  // already built when it starts. The handler runs on the listener's threads and calls back into
  // the area.
  web::testing::TestServer service_{[this](web::ResponseWriter& w, web::Request& r) {
    if (r.path == "/api/session") {
      auto body = web::ReadAll(r.body);
      // The cookie is given only for a body that holds exactly the ticket the area was issued. Any
      // other body gets the same 200 and an empty object, but no cookie, so a wrong ticket shows
      // as a missing session. The port in the cookie's name ties it to this listener.
      if (body && *body == "{\"token\":\"" + ticket_ + "\"}")
        w.header().Add("Set-Cookie",
                       "tolv_session_" + std::to_string(service_.port()) + "=s; Path=/");
      (void)w.Write("{}");
      return;
    }
    // Past the ticket exchange, every path needs the area to recognise the request as one of its
    // phones. A request sent straight to this port ends here with 403.
    auto room = area_->PairedPhoneRoom(r);
    if (!room) {
      web::Error(w, "请通过已配对的手机连接", 403);
      return;
    }
    if (r.path == "/api/mobile/device") return area_->ServeDevice(w, r);
    if (r.path == "/api/mobile/browser/favorites") return area_->ServeFavorites(w, r);
    if (r.path == "/api/mobile/browser/history") return area_->ServePhoneHistory(w, r);
    for (SurfaceKind kind : {SurfaceKind::kBrowser, SurfaceKind::kDesktop}) {
      const std::string base = "/api/mobile/" + std::string(SurfaceWord(kind)) + "/";
      if (!r.path.starts_with(base)) continue;
      // What follows the prefix is either "open", which has no slash and sets no id, or an id and
      // an operation. For /api/mobile/desktop/X/upload the rest is X/upload: X becomes the path
      // value and the upload handler is chosen; the other operations go to ServeSurface.
      std::string rest = r.path.substr(base.size());
      if (auto slash = rest.find('/'); slash != std::string::npos) {
        r.SetPathValue("id", rest.substr(0, slash));
        if (rest.substr(slash + 1) == "upload") return area_->ServeDesktopUpload(w, r);
      }
      return area_->ServeSurface(kind, w, r);
    }
    w.header().Set("Content-Type", "application/json");
    (void)w.Write("{\"phone\":true}");
  }};
};

// Fixes the status of an area that has paired nothing, byte for byte, then goes through refusals
// of a pairing request: an unknown key, a wrong relay, a short admin token, a failing relay and a
// locked account.
TEST_F(PhoneAreaTest, FreshStatusAndRefusals) {
  EXPECT_EQ(Status(),
            "{\"device\":null,\"devices\":[],\"keep_awake\":{\"active\":false},\"keep_awake_mode\":"
            "\"always\",\"max_devices\":8,\"paired\":false,\"status\":\"\"}\n");
  saved_relay_ = relay_->url();
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"unknown key", "{\"x\":1}", 400, ""},
      {"admin, relay differs",
       "{\"admin\":\"" + std::string(40, 'a') + "\",\"relay\":\"https://other.example\"}", 400,
       "请先保存自建中继地址\n"},
      {"admin of 31 bytes",
       "{\"admin\":\"" + std::string(31, 'a') + "\",\"relay\":\"" + relay_->url() + "\"}", 400,
       "中继未能创建连接。请检查网络、自建地址和管理令牌。\n"},
  };
  for (const auto& c : cases) {
    PairManual(c.body);
    EXPECT_EQ(last_pair_status_, c.status) << c.name;
    if (!c.text.empty()) EXPECT_EQ(last_pair_body_, c.text) << c.name;
  }
  // None of the refusals so far reached the relay. The 31-byte admin token gets the text of a
  // relay failure, yet it was turned down before any request went out.
  EXPECT_TRUE(relay_->Seen().empty());
  relay_->SetNext({.status = 500});
  PairManual();
  EXPECT_EQ(last_pair_body_, "中继未能创建连接。请检查网络、自建地址和管理令牌。\n");
  locked_ = true;
  PairManual();
  EXPECT_EQ(last_pair_status_, 423);
  // With no relay saved, a request that names an empty relay equals the saved value but is still
  // refused: an admin token needs a relay that was really saved.
  saved_relay_.clear();
  locked_ = false;
  PairManual("{\"admin\":\"" + std::string(40, 'a') + "\",\"relay\":\"\"}");
  EXPECT_EQ(last_pair_body_, "请先保存自建中继地址\n");
}

// Follows one phone through its whole life, and the steps build on each other: the pairing gives
// the token, the token finds the room, the session reports the device and reads the history, and
// the removal undoes all of it.
TEST_F(PhoneAreaTest, PairServeReportAndRemove) {
  saved_relay_ = relay_->url();
  std::string admin(40, 'k');
  std::string manual =
      PairManual("{\"admin\":\"" + admin + "\",\"relay\":\"" + relay_->url() + "\"}");
  ASSERT_FALSE(manual.empty()) << last_pair_body_;
  EXPECT_EQ(last_pair_cache_, "no-store");
  auto keys = json::Parse(last_pair_body_).value();
  std::vector<std::string> names;
  for (auto& [k, v] : keys.items()) names.push_back(k);
  // The answer has exactly these keys. A further one would fail here, which keeps other pairing
  // data from slipping into the page's reply.
  EXPECT_EQ(names, (std::vector<std::string>{"devices", "expires", "image", "manual"}));
  EXPECT_NE(Status().find("\"status\":\"等待扫码\""), std::string::npos);
  ASSERT_EQ(relay_->Seen().size(), 1u);
  // The admin token goes to the relay as a bearer credential in the one request that asks for the
  // pairing room.
  EXPECT_EQ(relay_->Seen()[0].authorization, "Bearer " + admin);

  auto lasting = std::move(*phonetls::IdentityFromKey(std::vector<uint8_t>(64, 42)));
  auto line = testphone::Pair(manual, lasting);
  ASSERT_TRUE(line.has_value()) << line.error().message();
  auto host = json::Parse(*line).value();
  EXPECT_EQ(host["version"], 1);
  EXPECT_EQ(host["relay"], relay_->url());
  const std::string lookup = host["lookup_token"];
  const std::string host_pin = host["host_pin"];
  // 32 bytes in unpadded base64url take 43 characters: 256 bits at 6 bits each, rounded up.
  EXPECT_EQ(lookup.size(), 43u);
  ASSERT_TRUE(WaitFor([&] { return Status().find("手机已配对") != std::string::npos; }));

  // The file: sealed, private, nothing secret in the clear.
  const std::string file = dir_.Path("mobile-paired-device.json");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string bytes = ReadFile(file);
  EXPECT_TRUE(bytes.starts_with("{\n  \"version\": 3,"));
  EXPECT_EQ(bytes.find(lookup), std::string::npos);
  EXPECT_EQ(bytes.find(admin), std::string::npos);
  EXPECT_EQ(bytes.find("\"device\""), std::string::npos);
  // The phone's pin stays readable in the file, while the lookup and admin tokens must not appear
  // in it. The device member is absent until the phone has reported its model.
  EXPECT_NE(bytes.find("\"Pin\": \"" + lasting.pin + "\""), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return awake_requests_.load() == 1; }));
  // The inhibitor counts the request before its answer reaches the area.
  EXPECT_TRUE(WaitFor([&] {
    return Status().find("\"keep_awake\":{\"active\":true}") != std::string::npos;
  })) << Status();

  // The room loop opens a discoverable room under the lookup hash.
  auto raw = base::Base64Decode(lookup, base::Base64Alphabet::RawURL).value();
  // The relay knows the room by the SHA-256 of the 32 decoded bytes, not of the 43-character text.
  // Hashing the text would give another value and the room would never be found.
  const std::string hash = crypto::Sha256Hex(raw);
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& room : relay_->Rooms())
      if (room.lookup_hash == hash && room.host_joined) return true;
    return false;
  }));
  auto session = testphone::Session::Open(relay_->url(), lookup, host_pin, lasting);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  std::string auth(phonerelay::kPseudoAuthority);
  web::HTTP2Request device{.method = "POST",
                           .path = "/api/mobile/device",
                           .authority = auth,
                           .body = "{\"platform\":\"android\",\"model\":\"  Pixel 9  \"}"};
  device.header.Set("Content-Type", "application/json");
  // The platform is matched by case: "android" is taken and "Android" is answered 400. The blanks
  // around the model in the good request are trimmed, as the file shows further down.
  web::HTTP2Request bad = device;
  bad.body = "{\"platform\":\"Android\",\"model\":\"x\"}";
  // Four requests go out over one session and the replies are read in the order of the requests.
  auto replies =
      (*session)->Do({device,
                      bad,
                      {.path = "/api/mobile/browser/favorites", .authority = auth},
                      {.method = "DELETE", .path = "/api/mobile/device", .authority = auth}});
  ASSERT_TRUE(replies.has_value()) << replies.error().message();
  EXPECT_EQ((*replies)[0].status, 200);
  EXPECT_EQ((*replies)[0].body, "{\"ok\":true}\n");
  EXPECT_EQ((*replies)[1].status, 400);
  EXPECT_EQ((*replies)[1].body, "手机型号无效\n");
  EXPECT_EQ((*replies)[1].header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ((*replies)[2].body, "{\"items\":[],\"folders\":[]}\n");
  EXPECT_EQ((*replies)[2].header.Get("Content-Type"), "application/json");
  EXPECT_EQ((*replies)[3].status, 404);
  EXPECT_EQ((*replies)[3].header.Get("Cache-Control"), "no-store");
  std::string with_device = ReadFile(file);
  EXPECT_NE(with_device.find("\"device\": {\n        \"platform\": \"android\",\n        "
                             "\"model\": \"Pixel 9\"\n      }"),
            std::string::npos)
      << with_device;
  // The same report again writes nothing.
  struct stat before {};
  ::stat(file.c_str(), &before);
  // The pause makes a rewrite visible: a file written now would carry a later modification time.
  // The inode is compared too, since replacing a file by renaming a new one over it changes the
  // inode.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE((*session)->Do({device}).has_value());
  struct stat after {};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // The phone's history: its own profile, the workbench's history rules,
  // the guest's statuses.
  {
    auto history = [&](std::string method, std::string body) {
      web::HTTP2Request h{
          .method = method, .path = "/api/mobile/browser/history", .authority = auth, .body = body};
      if (method == "POST") h.header.Set("Content-Type", "application/json");
      auto got = (*session)->Do({h});
      EXPECT_TRUE(got.has_value());
      return got ? std::make_pair((*got)[0].status, (*got)[0].body)
                 : std::make_pair(0, std::string());
    };
    // The guest is not ready yet, so the area answers 409 by itself.
    EXPECT_EQ(history("GET", ""),
              std::make_pair(409, std::string("请在电脑启动 Tolv 后查看浏览历史。\n")));
    guest_ready_ = true;
    EXPECT_EQ(history("POST", "{\"mode\":\"delete\",\"url\":\"https://u:p@a.example\"}"),
              std::make_pair(400, std::string("历史记录地址无效\n")));
    EXPECT_EQ(history("POST", "{\"limit\":501}"),
              std::make_pair(400, std::string("历史记录条数无效\n")));
    {
      std::lock_guard lock(guest_mu_);
      // An address with a user name and a limit of 501 were refused without asking the guest. The
      // checks below rely on this too, as they take entries 0 and 1 of the log for the list and
      // the clear.
      EXPECT_TRUE(guest_calls_.empty());
    }
    EXPECT_EQ(history("GET", ""), std::make_pair(200, std::string("{\"items\":[]}")));
    EXPECT_EQ(history("POST", "{\"mode\":\"clear\"}").first, 200);
    guest_status_ = 404;
    EXPECT_EQ(history("GET", ""),
              std::make_pair(404, std::string("当前客机暂不支持浏览历史，请在电脑上更新环境。\n")));
    guest_status_ = 200;
    guest_body_ = "not json";
    EXPECT_EQ(history("GET", ""), std::make_pair(502, std::string("客机返回的浏览历史无效\n")));
    // Held to the end of the block because first refers to an entry inside the log.
    std::lock_guard lock(guest_mu_);
    ASSERT_GE(guest_calls_.size(), 2u);
    const std::string& first = guest_calls_[0];
    ASSERT_TRUE(first.starts_with("/phone-browser/history guest-token {\"profile\":\"")) << first;
    // A GET becomes a request with mode list, and a clear that names no range is sent on with
    // range all. The profile is put in by the area; the phone sent none.
    EXPECT_TRUE(first.ends_with("\",\"mode\":\"list\"}")) << first;
    // Skips 10 characters from the start of the word: 7 for profile and 3 for the quote, colon and
    // quote after it. The next 64 are the phone's key, a SHA-256 in lower-case hexadecimal.
    const std::string hex = first.substr(first.find("profile") + 10, 64);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(guest_calls_[1].ends_with("\"mode\":\"clear\",\"range\":\"all\"}"))
        << guest_calls_[1];
  }
  {
    web::Request hist;
    hist.method = "GET";
    hist.path = "/api/mobile/browser/history";
    web::ResponseRecorder w;
    area_->ServePhoneHistory(w, hist);
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.body(), "请通过电脑 Tolv 的二维码或配对码连接这台主机，再查看浏览历史。\n");
  }

  // Straight to the listener without the live proof: not a phone.
  web::Request direct;
  direct.path = "/api/mobile/device";
  // The header alone proves nothing: a value of the right length that belongs to no live session
  // is not matched to a phone, even while one is paired and connected.
  direct.header.Set("X-Tolv-Phone-Room", std::string(64, 'f'));
  EXPECT_FALSE(area_->PairedPhoneRoom(direct).has_value());
  {
    web::Request fav;
    fav.method = "GET";
    fav.path = "/api/mobile/browser/favorites";
    fav.header = direct.header;
    web::ResponseRecorder w;
    area_->ServeFavorites(w, fav);
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.body(), "请用电脑的配对码或二维码连接后打开收藏夹。\n");
  }
  // The phone and the workbench share one store.
  web::HTTP2Request save{
      .method = "POST",
      .path = "/api/mobile/browser/favorites",
      .authority = auth,
      .body = "{\"action\":\"save\",\"title\":\"T\",\"url\":\"https://a.example\"}"};
  save.header.Set("Content-Type", "application/json");
  auto saved = (*session)->Do({save});
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)[0].status, 200);
  {
    web::Request fav;
    fav.method = "GET";
    // The same handler decides by path. The workbench path needs no phone, and it shows the entry
    // the phone has just saved.
    fav.path = "/api/favorites";
    web::ResponseRecorder w;
    area_->ServeFavorites(w, fav);
    EXPECT_NE(w.body().find("\"url\":\"https://a.example\""), std::string::npos) << w.body();
  }

  // Removal: an unknown id changes nothing, the id removes the phone and
  // ends its session.
  auto remove = [&](std::string query, std::string body) {
    // The id may come in the query or in the body, so both are set here. A body that is an array,
    // or that is too long, is refused as a bad request before any phone is looked up.
    web::Request r;
    r.method = "DELETE";
    r.raw_query = query;
    web::StringBody b(body);
    r.body = &b;
    web::ResponseRecorder w;
    area_->ServeRemove(w, r);
    return std::make_pair(w.status(), w.body());
  };
  EXPECT_EQ(remove("id=ffffffffffffffffffffffff", ""),
            std::make_pair(404, std::string("未找到已配对的设备\n")));
  EXPECT_EQ(remove("", "[1]"), std::make_pair(400, std::string("请求无效\n")));
  EXPECT_EQ(remove("", std::string(4097, ' ')), std::make_pair(400, std::string("请求无效\n")));
  auto status = json::Parse(Status()).value();
  // The id is 12 random bytes written as 24 hexadecimal characters.
  const std::string id = status["devices"][0]["id"];
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(status["device"]["model"], "Pixel 9");
  EXPECT_EQ(remove("id=" + id, ""),
            std::make_pair(200, std::string("{\"devices\":[],\"paired\":false}\n")));
  // Removing the last phone deletes the file instead of leaving an empty list.
  EXPECT_FALSE(::access(file.c_str(), F_OK) == 0);
  EXPECT_NE(Status().find("\"status\":\"\""), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return awake_released_.load() == 1; }));
  // The room loop has to leave its room as well. A room that no longer appears at the relay counts
  // as left, since the loop finds nothing to object to.
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& room : relay_->Rooms())
      if (room.lookup_hash == hash && room.host_joined && !room.host_left) return false;
    return true;
  }));
  (*session)->Close();
}

TEST_F(PhoneAreaTest, RestoreRewritesClearFilesAndLeavesBadOnes) {
  // Builds one record in the clear form. Seed and lookup are one character repeated 32 times, so a
  // test can work out the room's hash from the letter. An empty id leaves the member out, as in
  // records written without one.
  auto rec = [&](std::string id, char seed, char lookup) {
    std::string out = "{";
    if (!id.empty()) out += "\"id\":\"" + id + "\",";
    return out + "\"Seed\":\"" +
           base::Base64Encode(std::string(32, seed), base::Base64Alphabet::Std) +
           "\",\"Pin\":\"sha256:" +
           base::Base64Encode(std::string(32, 'p'), base::Base64Alphabet::Std) + "\",\"Relay\":\"" +
           relay_->url() + "\",\"Lookup\":\"" +
           base::Base64Encode(std::string(32, lookup), base::Base64Alphabet::RawURL) +
           "\",\"Admin\":\"\",\"paired_at\":\"2026-01-02T03:04:05Z\"}";
  };
  const std::string file = dir_.Path("mobile-paired-device.json");
  // Two records with one lookup token: refused, the file left as it was.
  std::string bad =
      "{\"version\":2,\"devices\":[" + rec("", 'a', 'A') + "," + rec("", 'b', 'A') + "]}";
  ASSERT_FALSE(platform::WritePrivateFile(file, bad, {}));
  // Two phones under one lookup token would share a room, so the whole file is refused. It must
  // also keep its bytes: a restore that rewrote it would lose the records.
  EXPECT_EQ(area_->Restore().message(), "无法读取手机配对记录");
  EXPECT_EQ(ReadFile(file), bad);

  std::string v2 = "{\"version\":2,\"devices\":[" + rec("bbbbbbbbbbbbbbbbbbbbbbbb", 'a', 'A') +
                   "," + rec("", 'b', 'B') + "]}";
  ASSERT_FALSE(platform::WritePrivateFile(file, v2, {}));
  ASSERT_FALSE(area_->Restore());
  std::string rewritten = ReadFile(file);
  EXPECT_TRUE(rewritten.starts_with("{\n  \"version\": 3,"));
  // A record without an id is given one derived from its seed, not a random one, so the expected
  // value can be computed here.
  const std::string derived =
      LegacyPhoneID(crypto::SecureBytes::FromString(std::string(32, 'b')).span());
  EXPECT_LT(rewritten.find("bbbbbbbbbbbbbbbbbbbbbbbb"), rewritten.find(derived));
  for (char l : {'A', 'B'}) {
    const std::string hash = crypto::Sha256Hex(std::string(32, l));
    EXPECT_TRUE(WaitFor([&] {
      for (const auto& room : relay_->Rooms())
        if (room.lookup_hash == hash && room.host_joined) return true;
      return false;
    })) << l;
  }
  // The first request comes from a room loop and carries a JSON body with the hash. A request for
  // a pairing room has an empty body, and the test of the ninth phone tells the two apart by that.
  auto seen = relay_->Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_TRUE(seen[0].body.starts_with("{\"lookup_hash\":\""));
  // At shutdown the keep-awake request is released before Stop returns.
  area_->Stop();
  // Compared without polling: Stop must have waited for the keep-awake thread, or the released
  // count could still lag behind.
  EXPECT_EQ(awake_released_.load(), awake_requests_.load());
  // Two phones share one keep-awake request.
  EXPECT_EQ(awake_requests_.load(), 1);
}

// A version 2 file of the phones numbered [from, to), each of its own seed
// and lookup token.
std::string NumberedPhonesFile(const std::string& relay, char from, char to) {
  // Phone n gets the seed letter 'a' + n and the lookup letter 'A' + n. The range 0 to 8 gives a
  // to h and A to H; the range 7 to 8 gives h and H alone, which clash with no phone of a file
  // numbered 0 to 7. The pin is the same for all of them.
  std::string devices;
  for (char n = from; n < to; ++n) {
    if (n != from) devices += ",";
    devices +=
        "{\"Seed\":\"" +
        base::Base64Encode(std::string(32, static_cast<char>('a' + n)), base::Base64Alphabet::Std) +
        "\",\"Pin\":\"sha256:" +
        base::Base64Encode(std::string(32, 'p'), base::Base64Alphabet::Std) + "\",\"Relay\":\"" +
        relay + "\",\"Lookup\":\"" +
        base::Base64Encode(std::string(32, static_cast<char>('A' + n)),
                           base::Base64Alphabet::RawURL) +
        "\",\"Admin\":\"\",\"paired_at\":\"2026-01-02T03:04:05Z\"}";
  }
  return "{\"version\":2,\"devices\":[" + devices + "]}";
}

// The limit of eight is checked when a code is asked for, so the ninth phone is refused before the
// relay hears of it.
TEST_F(PhoneAreaTest, NinthPhoneIsRefused) {
  saved_relay_ = relay_->url();
  const std::string file = dir_.Path("mobile-paired-device.json");
  ASSERT_FALSE(platform::WritePrivateFile(file, NumberedPhonesFile(relay_->url(), 0, 8), {}));
  ASSERT_FALSE(area_->Restore());
  EXPECT_EQ(json::Parse(Status()).value()["devices"].size(), 8u);
  const size_t seen = relay_->Seen().size();
  EXPECT_EQ(PairManual(), "");
  EXPECT_EQ(last_pair_status_, 409);
  EXPECT_EQ(last_pair_body_, "最多可同时配对 8 台设备，请先移除不需要的设备\n");
  // No pairing room was asked for (the room loops ask for theirs only).
  auto after = relay_->Seen();
  // The room loops of the eight phones keep sending requests meanwhile, so the number of requests
  // proves nothing. What counts is that none of the new POST requests has the empty body of a
  // pairing room.
  for (size_t i = seen; i < after.size(); ++i)
    if (after[i].method == "POST") EXPECT_NE(after[i].body, "") << "a pairing room was created";
}

// The limit has to hold a second time when the phone arrives. With seven phones a code is given
// out; an eighth is added before the code is used, and the phone that then uses it would be the
// ninth.
TEST_F(PhoneAreaTest, PhonesFillingUpWhileACodeIsOutRefuseItsPhone) {
  saved_relay_ = relay_->url();
  const std::string file = dir_.Path("mobile-paired-device.json");
  ASSERT_FALSE(platform::WritePrivateFile(file, NumberedPhonesFile(relay_->url(), 0, 7), {}));
  ASSERT_FALSE(area_->Restore());
  const std::string manual = PairManual();
  ASSERT_NE(manual, "") << last_pair_body_;
  // The eighth phone arrives while the code is out (here through a restore).
  ASSERT_FALSE(platform::WritePrivateFile(file, NumberedPhonesFile(relay_->url(), 7, 8), {}));
  // This file holds the eighth phone alone. The restore adds it to the seven already attached,
  // which makes eight in the status.
  ASSERT_FALSE(area_->Restore());
  ASSERT_EQ(json::Parse(Status()).value()["devices"].size(), 8u);
  auto kept = records::ReadPrivateBytes(file, 1 << 20);
  ASSERT_TRUE(kept.has_value());

  auto phone = std::move(*phonetls::IdentityFromKey(std::vector<uint8_t>(64, 61)));
  // The code itself is still good, but its phone must get no answer. A refusal after the answer
  // would leave the phone believing it is paired.
  EXPECT_FALSE(testphone::Pair(manual, phone).has_value());
  EXPECT_TRUE(WaitFor([&] {
    return Status().find("配对未完成，请重新生成二维码") != std::string::npos;
  })) << Status();
  EXPECT_EQ(json::Parse(Status()).value()["devices"].size(), 8u);
  auto now = records::ReadPrivateBytes(file, 1 << 20);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(*now, *kept) << "the refused phone changed the file";
}

TEST_F(PhoneAreaTest, ShutdownReleasesTheLogindInhibitor) {
  auto bus = tolv::testing::SessionBus::Start(dir_.path());
  ASSERT_TRUE(bus) << bus.error().message();
  const std::string log = dir_.Path("logind.log");
  proc::Command cmd;
  cmd.name = TOLV_FAKE_LOGIND_PATH;
  cmd.args = {log};
  auto logind = (*bus)->StartService(std::move(cmd));
  ASSERT_TRUE(logind) << logind.error().message();
  // Must be set before the area opens the system bus, which happens once a phone is attached.
  // D-Bus clients take the system bus address from this variable, so the inhibitor is asked of the
  // fake logind.
  platform::testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", (*bus)->address());
  Core core = MakeCore();
  // Runs the real keep-awake code in place of the fixture's counter.
  core.keep_awake = [](const base::Context& ctx,
                       const std::function<void(const keepawake::State&)>& report) {
    keepawake::Run(ctx, report);
  };
  area_ = std::make_unique<Area>(std::move(core));
  const std::string record =
      "{\"Seed\":\"" + base::Base64Encode(std::string(32, 's'), base::Base64Alphabet::Std) +
      "\",\"Pin\":\"sha256:" + base::Base64Encode(std::string(32, 'p'), base::Base64Alphabet::Std) +
      "\",\"Relay\":\"" + relay_->url() + "\",\"Lookup\":\"" +
      base::Base64Encode(std::string(32, 'L'), base::Base64Alphabet::RawURL) +
      "\",\"Admin\":\"\",\"paired_at\":\"2026-01-02T03:04:05Z\"}";
  ASSERT_FALSE(platform::WritePrivateFile(dir_.Path("mobile-paired-device.json"),
                                          "{\"version\":2,\"devices\":[" + record + "]}", {}));
  ASSERT_FALSE(area_->Restore());
  ASSERT_TRUE(WaitFor([&] {
    return Status().find("\"keep_awake\":{\"active\":true}") != std::string::npos;
  })) << Status();
  // The fields follow the order of logind's Inhibit call: what, who, why and mode. The mode is
  // block, so sleep is held off and not just delayed.
  EXPECT_EQ(ReadFile(log), "inhibit sleep:idle|Tolv|Tolv 远程连接待机|block\n");
  // logind ties an inhibitor to an open descriptor and lifts it when that closes. The fake logs
  // eof when this happens, in its own process, and for that reason the log is polled.
  area_->Stop();
  // The inhibitor's descriptor is closed once Stop has returned.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(log).ends_with("eof\n"); })) << ReadFile(log);
}

// Two rules are traced here: a new code cancels the one before it, and a phone that pairs again
// replaces its old entry instead of adding a second.
TEST_F(PhoneAreaTest, PairingAgainAndCancelledCodes) {
  saved_relay_ = relay_->url();
  // A second request cancels the first: its code no longer works.
  std::string first = PairManual();
  std::string second = PairManual();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  auto phone_a = std::move(*phonetls::IdentityFromKey(std::vector<uint8_t>(64, 50)));
  auto phone_b = std::move(*phonetls::IdentityFromKey(std::vector<uint8_t>(64, 51)));
  // Nobody hosts the first room any more: the phone's handshake runs out.
  testphone::PairKnobs short_wait;
  // Cuts the wait for an answer that cannot come to one second.
  short_wait.link.handshake_limit = std::chrono::seconds(1);
  EXPECT_FALSE(testphone::Pair(first, phone_a, short_wait).has_value());
  // The phone that failed with the cancelled code succeeds with the newer one, so the failed
  // attempt left nothing behind that spoils the live code.
  auto a = testphone::Pair(second, phone_a);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  auto host_a = json::Parse(*a).value();

  // Phone A reports its device over its session.
  std::unique_ptr<testphone::Session> session;
  ASSERT_TRUE(WaitFor([&] {
    auto s = testphone::Session::Open(relay_->url(), host_a["lookup_token"].get<std::string>(),
                                      host_a["host_pin"].get<std::string>(), phone_a);
    if (!s) return false;
    session = std::move(*s);
    return true;
  }));
  std::string auth(phonerelay::kPseudoAuthority);
  web::HTTP2Request device{.method = "POST",
                           .path = "/api/mobile/device",
                           .authority = auth,
                           .body = "{\"platform\":\"ios\",\"model\":\"iPhone\"}"};
  device.header.Set("Content-Type", "application/json");
  auto reported = session->Do({device});
  ASSERT_TRUE(reported.has_value());
  ASSERT_EQ((*reported)[0].status, 200);

  auto b = testphone::Pair(PairManual(), phone_b);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  auto before = json::Parse(Status()).value();
  ASSERT_EQ(before["devices"].size(), 2u);
  // At this point phone A is at index 0 and phone B at index 1.
  const std::string old_id = before["devices"][0]["id"];

  // Phone A pairs again: a new id, its device kept, moved to the end, and
  // its old session ended.
  auto again = testphone::Pair(PairManual(), phone_a);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_TRUE(WaitFor([&] { return json::Parse(Status()).value()["devices"].size() == 2; }));
  auto after = json::Parse(Status()).value();
  ASSERT_EQ(after["devices"].size(), 2u);
  // The list goes from A, B to B, A: B moves up, and A comes back at the end with a new id. A is
  // known by its key, and so the device it reported earlier is carried over to the new entry.
  EXPECT_EQ(after["devices"][0]["id"], before["devices"][1]["id"]);
  EXPECT_NE(after["devices"][1]["id"], old_id);
  EXPECT_EQ(after["devices"][1]["device"], json::Value({{"platform", "ios"}, {"model", "iPhone"}}));
  EXPECT_NE(json::Parse(*again).value()["lookup_token"], host_a["lookup_token"]);
  // The new pairing gives A another lookup token and stops the room loop of the old one, so a
  // request on the old session must fail.
  EXPECT_FALSE(session->Do({device}).has_value());
  session->Close();
}

TEST_F(PhoneAreaTest, RefusedPairingShowsItsStatus) {
  saved_relay_ = relay_->url();
  auto phone = std::move(*phonetls::IdentityFromKey(std::vector<uint8_t>(64, 60)));
  testphone::PairKnobs bare;
  // The phone sends a bare "sha256" where its pin is expected. The area has to refuse the
  // malformed value, show the failure in its status and write no file.
  bare.raw_pin_message = "sha256";
  bare.use_raw_pin_message = true;
  EXPECT_FALSE(testphone::Pair(PairManual(), phone, bare).has_value());
  EXPECT_TRUE(WaitFor([&] {
    return Status().find("配对未完成，请重新生成二维码") != std::string::npos;
  })) << Status();
  EXPECT_NE(Status().find("\"paired\":false"), std::string::npos);
  EXPECT_FALSE(::access(dir_.Path("mobile-paired-device.json").c_str(), F_OK) == 0);
}

// The random source failing while the phone's record is made (its id, the
// last draw) ends the pairing: the phone gets no answer and nothing is
// recorded, rather than a phone whose id is whatever the buffer held.
TEST_F(PhoneAreaTest, AFailingRandomSourceRecordsNoPhone) {
  saved_relay_ = relay_->url();
  Core core = MakeCore();
  // Atomic because the draw happens on the pairing's own thread while the test reads the count.
  std::atomic<int> id_draws{0};
  core.random_bytes = [&](void* buf, size_t n) -> base::Error {
    // Fails the 12-byte draw alone and passes the other sizes on to the real source, so the
    // pairing gets as far as the phone's id. The buffer is zeroed, so a caller that ignored the
    // error would record a phone with an all-zero id, which the last two checks would show.
    if (n != 12) return platform::RandomBytes(buf, n);
    ++id_draws;
    std::memset(buf, 0, n);
    return base::Error::New("random source unavailable");
  };
  area_ = std::make_unique<Area>(std::move(core));
  auto phone = std::move(*phonetls::IdentityFromKey(std::vector<uint8_t>(64, 62)));
  const std::string manual = PairManual();
  ASSERT_NE(manual, "") << last_pair_body_;
  EXPECT_FALSE(testphone::Pair(manual, phone).has_value());
  EXPECT_TRUE(WaitFor([&] {
    return Status().find("配对未完成，请重新生成二维码") != std::string::npos;
  })) << Status();
  // One draw and no second attempt: the error ends the pairing.
  EXPECT_EQ(id_draws.load(), 1);
  EXPECT_NE(Status().find("\"paired\":false"), std::string::npos) << Status();
  EXPECT_FALSE(::access(dir_.Path("mobile-paired-device.json").c_str(), F_OK) == 0);
}

// A table for ValidSurfaceInput. Most limits appear as a pair, the last value taken and the first
// refused. The input is changed step by step between rows and copied into each case, so the order
// of the statements decides what a row tests.
TEST(PhoneSurfaceInput, Validation) {
  using K = SurfaceKind;
  auto sized = [](int64_t w, int64_t h) {
    SurfaceInput in;
    in.width = w;
    in.height = h;
    return in;
  };
  // Sets a document because the page actions need one; the rows for navigate, quality and resize
  // start from an input without it and still pass.
  auto action = [](std::string type) {
    SurfaceInput in;
    in.type = std::move(type);
    in.document = "d";
    return in;
  };
  struct Case {
    std::string name;
    SurfaceInput in;
    K kind;
    std::string op;
    bool valid;
  };
  std::vector<Case> cases;
  // The largest size, 1440 by 1600, is taken. One more in width, a height of 159 and a width of
  // 239 are refused.
  cases.push_back({"open 1440x1600", sized(1440, 1600), K::kBrowser, "open", true});
  cases.push_back({"open 1441 wide", sized(1441, 800), K::kBrowser, "open", false});
  cases.push_back({"open 159 high", sized(800, 159), K::kBrowser, "open", false});
  cases.push_back({"open 239 wide", sized(239, 800), K::kDesktop, "open", false});
  {
    SurfaceInput in = sized(400, 800);
    // A pixel ratio belongs to the desktop: the browser refuses 2, while the desktop takes 8 and
    // refuses 8.5.
    in.pixel_ratio = 2;
    cases.push_back({"browser pixel ratio", in, K::kBrowser, "open", false});
    in.pixel_ratio = 8;
    in.quality = "smooth";
    cases.push_back({"desktop ratio 8 smooth", in, K::kDesktop, "open", true});
    in.pixel_ratio = 8.5;
    cases.push_back({"desktop ratio 8.5", in, K::kDesktop, "open", false});
    // Back to 0, which counts as no ratio, so the unknown quality is the one thing left to refuse.
    // Clearing the quality afterwards does the same for the address rows.
    in.pixel_ratio = 0;
    in.quality = "fast";
    cases.push_back({"unknown quality", in, K::kDesktop, "open", false});
    in.quality.clear();
    in.url = "https://a.example/x";
    cases.push_back({"browser url", in, K::kBrowser, "open", true});
    cases.push_back({"desktop url", in, K::kDesktop, "open", false});
    in.url = "https://u:p@a.example/";
    cases.push_back({"url with user", in, K::kBrowser, "open", false});
    in.url = "ftp://a.example/";
    cases.push_back({"ftp url", in, K::kBrowser, "open", false});
  }
  {
    // A letter key is refused for the browser, and the desktop takes it only together with a
    // focus. Enter needs the focus on the desktop as well; Tab on the browser passes without a
    // focus but not without a document.
    SurfaceInput key = action("key");
    key.key = "a";
    cases.push_back({"browser key a", key, K::kBrowser, "action", false});
    cases.push_back({"desktop key a without focus", key, K::kDesktop, "action", false});
    key.focus = "f";
    cases.push_back({"desktop key a with focus", key, K::kDesktop, "action", true});
    key.key = "Enter";
    cases.push_back({"browser Enter with focus", key, K::kBrowser, "action", true});
    key.focus.clear();
    cases.push_back({"desktop Enter without focus", key, K::kDesktop, "action", false});
    key.key = "Tab";
    cases.push_back({"Tab", key, K::kBrowser, "action", true});
    key.document.clear();
    cases.push_back({"Tab without document", key, K::kBrowser, "action", false});
  }
  {
    SurfaceInput tap = action("tap");
    cases.push_back({"tap without position", tap, K::kBrowser, "action", false});
    // Zero is a real position, the left or top edge. The check must ask whether x and y were
    // given, not whether they differ from zero.
    tap.x = 0;
    tap.y = 0;
    cases.push_back({"tap at zero", tap, K::kBrowser, "action", true});
    tap.document = std::string(129, 'd');
    cases.push_back({"long document", tap, K::kBrowser, "action", false});
    SurfaceInput text = action("text");
    text.focus = "f";
    // 8192 characters are the most one text action may carry; the row below adds one.
    text.text = std::string(8192, 't');
    cases.push_back({"text of 8192", text, K::kDesktop, "action", true});
    text.text += "t";
    cases.push_back({"text of 8193", text, K::kDesktop, "action", false});
    cases.push_back({"back on browser", action("back"), K::kBrowser, "action", true});
    cases.push_back({"back on desktop", action("back"), K::kDesktop, "action", false});
    cases.push_back({"login on desktop", action("login"), K::kDesktop, "action", true});
    cases.push_back({"login on browser", action("login"), K::kBrowser, "action", false});
    cases.push_back({"unknown type", action("swipe"), K::kBrowser, "action", false});
    SurfaceInput quality;
    quality.type = "quality";
    quality.quality = "standard";
    cases.push_back({"quality action", quality, K::kDesktop, "action", true});
    // A ratio goes with a change of size. The same input turned into a tap, with document and
    // position filled in, is refused because of the ratio it still carries.
    SurfaceInput ratio = sized(400, 800);
    ratio.type = "resize";
    ratio.pixel_ratio = 3;
    cases.push_back({"resize with ratio", ratio, K::kDesktop, "action", true});
    ratio.type = "tap";
    ratio.document = "d";
    ratio.x = ratio.y = 1;
    cases.push_back({"tap with ratio", ratio, K::kDesktop, "action", false});
    SurfaceInput nav;
    nav.type = "navigate";
    nav.url = "http://a.example";
    cases.push_back({"navigate", nav, K::kBrowser, "action", true});
    cases.push_back({"frame", SurfaceInput{}, K::kDesktop, "frame", true});
  }
  for (const Case& c : cases) EXPECT_EQ(ValidSurfaceInput(c.in, c.kind, c.op), c.valid) << c.name;
  EXPECT_TRUE(IsMobileID("11111111-1111-4111-8111-111111111111"));
  // An id must be a version 4 UUID in lower case: this one has a 1 where the version digit
  // belongs, and the next ends in a capital A.
  EXPECT_FALSE(IsMobileID("11111111-1111-1111-8111-111111111111"));
  EXPECT_FALSE(IsMobileID("11111111-1111-4111-8111-11111111111A"));
}

constexpr std::string_view kPhoneSession1 = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kPhoneSession2 = "22222222-2222-4222-a222-222222222222";

// extra goes in before the closing brace, so it has to begin with a comma. The size of 400 by 800
// lies well within the limits, which leaves the tested member as the reason for a refusal.
std::string OpenBody(std::string_view id, std::string extra = "") {
  return "{\"id\":\"" + std::string(id) + "\",\"width\":400,\"height\":800" + extra + "}";
}

// Takes one phone's browser session through its refusals, the open, the frames, each guest status,
// the size cap, a closed network, the home page and the close. The script is changed between
// calls, so a step depends on the state the one before it left.
TEST_F(PhoneAreaTest, BrowserSurface) {
  auto phone = Connect(70);
  ASSERT_TRUE(phone);
  const std::string id(kPhoneSession1);
  const std::string frame = "/api/mobile/browser/" + id + "/frame";
  using R = std::pair<int, std::string>;
  // Refusals before any guest call.
  EXPECT_EQ(Call(*phone, "GET", frame), R(410, "远程浏览器会话已结束，请重新打开\n"));
  // A phone may not name a profile. The area sets it from the phone's own key, or one phone could
  // open the browser of another.
  EXPECT_EQ(Call(*phone, "POST", "/api/mobile/browser/open",
                 OpenBody(id, ",\"profile\":\"" + std::string(64, 'a') + "\"")),
            R(400, "图形会话请求无效\n"));
  EXPECT_EQ(Call(*phone, "POST", "/api/mobile/browser/open",
                 "{\"id\":\"" + id + "\",\"width\":239,\"height\":800}"),
            R(400, "操作参数或画面尺寸无效\n"));
  EXPECT_EQ(Call(*phone, "POST", "/api/mobile/browser/open", OpenBody("not-a-uuid")),
            R(400, "手机会话编号无效\n"));
  EXPECT_EQ(Call(*phone, "POST", "/api/mobile/browser/open", OpenBody(id)),
            R(409, "请在电脑启动 Tolv，并确保网络检查已放行。\n"));
  EXPECT_TRUE(GuestCalls().empty());

  network_ = true;
  guest_script_["/phone-browser/open"] = {200, "{\"id\":\"" + id + "\",\"url\":\"\"}"};
  // The guest's answer is passed on with action_frame added and without a newline. Answers the
  // area writes by itself, such as the one to a repeated open, end in one.
  EXPECT_EQ(Call(*phone, "POST", "/api/mobile/browser/open", OpenBody(id)),
            R(200, "{\"id\":\"" + id + "\",\"url\":\"\",\"action_frame\":true}"));
  {
    auto calls = GuestCalls();
    ASSERT_EQ(calls.size(), 1u);
    auto sent = json::Parse(calls[0].substr(calls[0].find('{'))).value();
    // The phone gave no address, so the area fills in the home page.
    EXPECT_EQ(sent["url"], "https://home.example/");
    EXPECT_EQ(sent["id"], id);
    const std::string profile = sent["profile"];
    EXPECT_EQ(profile.size(), 64u);
    EXPECT_EQ(profile.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Re-opening the live session asks nobody.
  EXPECT_EQ(Call(*phone, "POST", "/api/mobile/browser/open", OpenBody(id)),
            R(200, "{\"id\":\"" + id + "\",\"action_frame\":true}\n"));
  EXPECT_EQ(GuestCalls().size(), 1u);
  guest_script_["/phone-browser/frame"] = {200, "{}"};
  EXPECT_EQ(Call(*phone, "GET", frame), R(200, "{\"action_frame\":true}"));
  // The link lets only a well-formed frame query through.
  EXPECT_EQ(Call(*phone, "GET", frame + "?after=" + std::string(31, 'a')).first, 404);
  // The mark of the last frame has 32 characters. It is handed to the guest along with the id from
  // the path; with 31 the request does not reach the guest at all.
  EXPECT_EQ(Call(*phone, "GET", frame + "?after=" + std::string(32, 'a')).first, 200);
  EXPECT_TRUE(GuestCalls().back().ends_with("{\"after\":\"" + std::string(32, 'a') +
                                            "\",\"id\":\"" + id + "\"}"))
      << GuestCalls().back();
  EXPECT_EQ(
      Call(*phone, "POST", "/api/mobile/browser/" + id + "/action", "{\"id\":\"" + id + "\"}"),
      R(400, "图形会话请求无效\n"));

  // The guest's statuses, the session kept where the phone may retry.
  struct Row {
    // guest is what the guest answers, with -1 for no connection; status and text are what the
    // phone sees; retired tells whether the session ends with it.
    int guest;
    int status;
    std::string text;
    bool retired;
  } rows[] = {
      {400, 400, "远程浏览器操作无效，请检查输入后再试\n", false},
      {403, 403, "客机拒绝此次访问\n", false},
      {409, 409, "画面或焦点已变化，请查看最新画面后再操作\n", false},
      {425, 425, "正在启动客机浏览器\n", false},
      {426, 426, "请在电脑的 Tolv 中更新客机组件，再从手机打开 Claude Desktop。\n", false},
      {501, 501, "请在电脑上更新 Tolv 环境\n", false},
      {500, 502, "远程浏览器暂时不可用，请检查电脑上的环境\n", false},
      {-1, 502, "远程浏览器暂时不可用，请检查电脑上的环境\n", false},
      {404, 409, "当前客机未提供远程浏览器，请在电脑上更新环境\n", true},
      {410, 410, "远程浏览器会话已结束，请重新打开\n", true},
      {503, 503,
       "客机浏览器暂时无法启动，请稍后重新打开；若仍失败，请在电脑 Tolv 中检查并更新客机组件。\n",
       true},
  };
  // Each row asks twice. The first frame shows the translated answer; the second, with the guest
  // well again, shows whether the session lived: 200 if it did, 410 if not. For a guest 404 the
  // phone sees 409, then 410, and the session is opened again so that the next row starts with a
  // live one.
  for (const Row& row : rows) {
    guest_script_["/phone-browser/frame"] = {row.guest, ""};
    EXPECT_EQ(Call(*phone, "GET", frame), R(row.status, row.text)) << row.guest;
    guest_script_["/phone-browser/frame"] = {200, "{\"a\":1}"};
    auto next = Call(*phone, "GET", frame);
    EXPECT_EQ(next.first, row.retired ? 410 : 200) << row.guest;
    if (row.retired) {
      EXPECT_EQ(Call(*phone, "POST", "/api/mobile/browser/open", OpenBody(id)).first, 200);
    }
  }
  // A guest body over the cap is refused and the session stays; one that
  // grows past it through the added member is refused with its own text.
  const std::string big = "{\"image\":\"" + std::string(3 * 1024 * 1024, 'A') + "\"}";
  guest_script_["/phone-browser/frame"] = {200, big};
  EXPECT_EQ(Call(*phone, "GET", frame), R(502, "远程浏览器暂时不可用，请检查电脑上的环境\n"));
  // The wrapping adds 12 bytes. The body before was 12 bytes over 3 MiB and was refused on
  // reading. This one is 8 bytes under and is read, but the 20 bytes of the added action_frame
  // member bring it to 12 over.
  const std::string edge = "{\"image\":\"" + std::string(3 * 1024 * 1024 - 20, 'A') + "\"}";
  guest_script_["/phone-browser/frame"] = {200, edge};
  EXPECT_EQ(Call(*phone, "GET", frame), R(502, "客机画面超过传输大小限制，请重新读取\n"));
  guest_script_["/phone-browser/frame"] = {200, "{\"a\":1}"};
  // The session outlived both oversized frames, so the phone can simply ask again.
  EXPECT_EQ(Call(*phone, "GET", frame), R(200, "{\"a\":1,\"action_frame\":true}"));
  // A state that is not an object.
  guest_script_["/phone-browser/frame"] = {200, "[1]"};
  EXPECT_EQ(Call(*phone, "GET", frame), R(502, "客机返回的浏览器状态无效\n"));

  // The network check failing ends the session; the guest hears close.
  network_ = false;
  // The network is checked on every frame, not just at the open. The first answer names the reason
  // and ends the session; the next finds none.
  EXPECT_EQ(Call(*phone, "GET", frame), R(409, "请在电脑启动 Tolv，并确保网络检查已放行。\n"));
  EXPECT_TRUE(GuestClosed("browser"));
  EXPECT_EQ(Call(*phone, "GET", frame).first, 410);

  // A refused home page is left out once, with the notice.
  network_ = true;
  const std::string other(kPhoneSession2);
  guest_script_["/phone-browser/open"] = {200, "{\"id\":\"" + other + "\"}"};
  refuse_body_ = "home.example";
  EXPECT_EQ(Call(*phone, "POST", "/api/mobile/browser/open", OpenBody(other)),
            R(200, "{\"id\":\"" + other +
                       "\",\"action_frame\":true,\"home_notice\":\"电脑的新标签页暂时无法在手机上"
                       "打开。可以输入公网网址或打开收藏夹。\"}\n"));
  auto calls = GuestCalls();
  // The last two entries show the two attempts: one open with the home page, refused by the guest,
  // and one without any address, which succeeds and carries the notice.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_NE(calls[calls.size() - 2].find("home.example"), std::string::npos);
  EXPECT_EQ(calls.back().find("\"url\""), std::string::npos) << calls.back();
  refuse_body_.clear();
  // Closing answers its id even with the network closed.
  network_ = true;
  guest_script_["/phone-browser/open"] = {200, "{\"id\":\"" + id + "\"}"};
  ASSERT_EQ(Call(*phone, "POST", "/api/mobile/browser/open", OpenBody(id)).first, 200);
  // A close has to work when the network check fails, or a phone could not end its session just
  // when the guest is cut off.
  network_ = false;
  EXPECT_EQ(Call(*phone, "POST", "/api/mobile/browser/" + id + "/close", "{}"),
            R(200, "{\"id\":\"" + id + "\"}\n"));
  // Not through a phone, or with the account locked.
  web::Request direct;
  direct.method = "GET";
  direct.path = frame;
  web::ResponseRecorder w;
  area_->ServeSurface(SurfaceKind::kBrowser, w, direct);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), "请通过电脑 Tolv 的二维码或配对码连接这台主机，再打开远程浏览器。\n");
  // The phone is still paired and connected here; without an epoch the request is answered 423
  // before the session is looked at.
  epoch_.reset();
  EXPECT_EQ(Call(*phone, "GET", frame), R(423, "请先解锁 Tolv\n"));
  phone->Close();
}

// A session closed and opened again under the same id: the guest hears the
// close before the new open, however late the close goes out.
// A reply writer whose writes stall like a phone that stopped reading,
// until the connection is interrupted (or a generous bound passes, so that
// a writer never interrupted cannot hold the test).
class StallingWriter : public web::ResponseRecorder {
 public:
  // Signals that a write has begun, then blocks. An interruption makes the write fail as a dropped
  // connection would. After 30 seconds without one it goes through as usual, and interrupted()
  // stays false for the test to see.
  base::Result<size_t> Write(std::string_view data) override {
    writing_.notify();
    if (!interrupted_.wait_for(std::chrono::seconds(30))) return web::ResponseRecorder::Write(data);
    return base::Fail(std::string("connection interrupted"));
  }
  // Called from another thread than the one held in Write, which it wakes.
  base::Error Interrupt() override {
    interrupted_.notify();
    return {};
  }
  base::Signal& writing() { return writing_; }
  bool interrupted() const { return interrupted_.notified(); }

 private:
  base::Signal writing_;
  base::Signal interrupted_;
};

// The session ending while its frame is being written cuts the write off:
// the route returns at once instead of waiting on a phone that is gone.
TEST_F(PhoneAreaTest, ASessionEndingMidWriteCutsTheReplyOff) {
  // The fixed token becomes the proof of the phone's live session. The test can then put it in a
  // header itself and call the handler with its own writer, which a request over the relay would
  // not allow.
  const std::string proof(64, 'e');
  Core core = MakeCore();
  core.random_token = [proof] { return proof; };
  area_ = std::make_unique<Area>(std::move(core));
  network_ = true;
  auto phone = Connect(74);
  ASSERT_TRUE(phone);
  const std::string id(kPhoneSession1);
  ASSERT_EQ(Call(*phone, "POST", "/api/mobile/browser/open", OpenBody(id)).first, 200);
  guest_script_["/phone-browser/frame"] = {
      200, "{\"id\":\"" + id + "\",\"image\":\"" + std::string(200000, 'A') + "\"}"};
  web::Request r;
  r.method = "GET";
  r.path = "/api/mobile/browser/" + id + "/frame";
  // The listener normally takes the id from the path; a request built by hand has to set it.
  r.SetPathValue("id", id);
  r.header.Set(std::string(phonerelay::kPhoneRoomHeader), proof);
  StallingWriter w;
  base::Signal served;
  std::thread route([&] {
    area_->ServeSurface(SurfaceKind::kBrowser, w, r);
    served.notify();
  });
  // Waits for the write to start, so that closing the phone falls into the middle of it and not
  // before the handler has its frame.
  ASSERT_TRUE(w.writing().wait_for(std::chrono::seconds(30)));
  phone->Close();
  // The 20 seconds are less than the writer's own 30, so a write that merely ran out of time
  // cannot pass for one that was cut off.
  EXPECT_TRUE(served.wait_for(std::chrono::seconds(20))) << "the write was not cut off";
  route.join();
  EXPECT_TRUE(w.interrupted());
  // The status had gone out before the body stalled, so it stays 200.
  EXPECT_EQ(w.status(), 200);
}

TEST_F(PhoneAreaTest, AReopenWaitsForTheGuestToHearTheClose) {
  auto phone = Connect(72);
  ASSERT_TRUE(phone);
  network_ = true;
  const std::string id(kPhoneSession1);
  const std::string close = "/api/mobile/browser/" + id + "/close";
  // The first round lets the guest's close through at once; the second holds it for 200 ms. Both
  // must give the same order of calls.
  for (bool held : {false, true}) {
    {
      std::lock_guard lock(guest_mu_);
      guest_calls_.clear();
      hold_close_ = held ? std::make_shared<base::Signal>() : nullptr;
    }
    ASSERT_EQ(Call(*phone, "POST", "/api/mobile/browser/open", OpenBody(id)).first, 200);
    // The phone gets its answer although the guest's close is still held: that close runs on a
    // task of its own.
    ASSERT_EQ(Call(*phone, "POST", close, "{}").first, 200);
    std::thread release;
    if (held) {
      // The thread has its own copy of the signal. It starts before the second open, which is
      // expected to block until the close has gone through.
      release = std::thread([hold = hold_close_] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        hold->notify();
      });
    }
    EXPECT_EQ(Call(*phone, "POST", "/api/mobile/browser/open", OpenBody(id)).first, 200);
    if (release.joinable()) release.join();
    ASSERT_TRUE(GuestClosed("browser"));
    std::vector<std::string> order;
    for (const std::string& c : GuestCalls()) order.push_back(c.substr(0, c.find(' ')));
    // A held close is logged after its wait. Had the second open not waited, the log would read
    // open, open, close.
    EXPECT_EQ(order, (std::vector<std::string>{"/phone-browser/open", "/phone-browser/close",
                                               "/phone-browser/open"}))
        << held;
    ASSERT_EQ(Call(*phone, "POST", close, "{}").first, 200);
    // Waits for the fourth call, the close of this round. Otherwise it could arrive after the next
    // round has cleared the log and upset its order.
    ASSERT_TRUE(WaitFor([&] { return GuestCalls().size() == 4; }));
  }
  phone->Close();
}

// Counts the buffers of uploads under way, one file each, by the prefix of their names.
int PhoneTempImages(const std::string& folder) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().starts_with("tolv-mobile-img-")) ++n;
  return n;
}

// Follows the desktop slot through a start that fails, a start that works, a takeover by another
// session and a lost guest. The guest's 412 means that the desktop is not running, which the area
// answers with a start job.
TEST_F(PhoneAreaTest, DesktopSurface) {
  auto phone = Connect(71);
  ASSERT_TRUE(phone);
  using R = std::pair<int, std::string>;
  const std::string id(kPhoneSession1);
  const std::string frame = "/api/mobile/desktop/" + id + "/frame";
  network_ = true;
  // The desktop session is down: one start job, joined while it runs.
  guest_script_["/phone-desktop/open"] = {412, ""};
  EXPECT_EQ(Call(*phone, "POST", "/api/mobile/desktop/open", OpenBody(id)),
            R(200, "{\"id\":\"" + id + "\"}\n"));
  EXPECT_EQ(job_.kind, "claude-desktop-start");
  EXPECT_EQ(views_.load(), 1);
  // The phone waits by asking for frames: 425 tells it to come back while the job runs.
  EXPECT_EQ(Call(*phone, "GET", frame), R(425, "正在打开电脑上的 Claude Desktop\n"));
  // Without the desktops area the job's body says what is missing.
  ASSERT_TRUE(job_body_);
  EXPECT_EQ(job_body_().message(), webjson::NotBuiltText("环境桌面与音频"));
  {
    std::lock_guard lock(guest_mu_);
    job_.running = false;
    job_.error = "failed";
  }
  // The job ended with an error, so the frame reports it and the session is over: its view is
  // released and the guest hears a close. The next open therefore needs a new job.
  EXPECT_EQ(Call(*phone, "GET", frame),
            R(502, "电脑上的 Claude Desktop 未能启动，请在电脑上查看操作详情\n"));
  EXPECT_TRUE(WaitFor([&] { return views_.load() == 0; }));
  EXPECT_TRUE(GuestClosed("desktop"));

  // A second start; once it ends the saved open is retried.
  ASSERT_EQ(Call(*phone, "POST", "/api/mobile/desktop/open", OpenBody(id)).first, 200);
  EXPECT_EQ(jobs_, 2);
  {
    std::lock_guard lock(guest_mu_);
    job_.running = false;
  }
  guest_script_["/phone-desktop/open"] = {200, "{\"id\":\"" + id + "\"}"};
  guest_script_["/phone-desktop/frame"] = {
      200, "{\"id\":\"" + id +
               "\",\"pixel_ratio_control\":true,\"action_frame_control\":false,"
               "\"frame_tag_control\":true,\"quality_control\":true}"};
  // This one request first repeats the saved open, now that the job has ended well, and then
  // fetches the frame. The last two entries of the log are checked for that order.
  auto shown = Call(*phone, "GET", frame);
  ASSERT_EQ(shown.first, 200) << shown.second;
  auto v = json::Parse(shown.second).value();
  EXPECT_EQ(v["pixel_ratio_supported"], true);
  EXPECT_EQ(v["frame_tag_supported"], true);
  EXPECT_EQ(v["quality_supported"], true);
  // The guest's control flags come back as supported flags, but photo upload is added by the area
  // itself. With action_frame_control false, the phone gets no action_frame member.
  EXPECT_EQ(v["photo_upload_supported"], true);
  EXPECT_FALSE(v.contains("action_frame"));
  auto calls = GuestCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_TRUE(calls[calls.size() - 2].starts_with("/phone-desktop/open"))
      << calls[calls.size() - 2];
  EXPECT_EQ(Call(*phone, "POST", "/api/mobile/desktop/open", OpenBody(id)),
            R(200, "{\"id\":\"" + id + "\",\"action_frame\":false}\n"));
  // After the first frame the grace is over: a missing window is waited for.
  guest_script_["/phone-desktop/frame"] = {409, ""};
  EXPECT_EQ(Call(*phone, "GET", frame), R(425, "正在等待 Claude Desktop 窗口\n"));
  guest_script_["/phone-desktop/frame"] = {501, ""};
  EXPECT_EQ(Call(*phone, "GET", frame),
            R(501, "请先在电脑的 Tolv 中安装 Claude Desktop，再从手机打开\n"));

  // Another session id takes the one desktop slot; within the grace an
  // open answered 503 waits without a job.
  const std::string other(kPhoneSession2);
  guest_script_["/phone-desktop/open"] = {503, ""};
  EXPECT_EQ(Call(*phone, "POST", "/api/mobile/desktop/open", OpenBody(other)),
            R(200, "{\"id\":\"" + other + "\"}\n"));
  // The desktop slot went to the other id, so the first one is gone although the same phone holds
  // both.
  EXPECT_EQ(Call(*phone, "GET", frame), R(410, "Claude Desktop会话已结束，请重新打开\n"));
  EXPECT_EQ(Call(*phone, "GET", "/api/mobile/desktop/" + other + "/frame"),
            R(425, "正在打开 Claude Desktop\n"));
  guest_script_["/phone-desktop/open"] = {-1, ""};
  // No connection to the guest ends the session, unlike the 503 before it, which only asked the
  // phone to wait. The view is released with it.
  EXPECT_EQ(Call(*phone, "GET", "/api/mobile/desktop/" + other + "/frame"),
            R(502, "无法连接电脑上的 Claude Desktop，请重新打开\n"));
  EXPECT_TRUE(WaitFor([&] { return views_.load() == 0; }));
  phone->Close();
}

// The browser slot belongs to the phone and the desktop slot to the area: two phones browse side
// by side under different profiles, while the second to open the desktop takes it from the first.
TEST_F(PhoneAreaTest, OneDesktopForAllPhonesAndABrowserEach) {
  auto a = Connect(73);
  auto b = Connect(74);
  ASSERT_TRUE(a && b);
  using R = std::pair<int, std::string>;
  const std::string first(kPhoneSession1), second(kPhoneSession2);
  network_ = true;
  guest_script_["/phone-browser/open"] = {200, "{}"};
  guest_script_["/phone-browser/frame"] = {200, "{}"};
  guest_script_["/phone-desktop/open"] = {200, "{}"};
  guest_script_["/phone-desktop/frame"] = {200, "{}"};
  // Each phone keeps its own browser.
  ASSERT_EQ(Call(*a, "POST", "/api/mobile/browser/open", OpenBody(first)).first, 200);
  ASSERT_EQ(Call(*b, "POST", "/api/mobile/browser/open", OpenBody(second)).first, 200);
  EXPECT_EQ(Call(*a, "GET", "/api/mobile/browser/" + first + "/frame").first, 200);
  EXPECT_EQ(Call(*b, "GET", "/api/mobile/browser/" + second + "/frame").first, 200);
  // Their profiles differ.
  std::vector<std::string> profiles;
  for (const auto& c : GuestCalls())
    if (c.starts_with("/phone-browser/open"))
      profiles.push_back(json::Parse(c.substr(c.find('{'))).value()["profile"]);
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_NE(profiles[0], profiles[1]);
  // The desktop is one slot: the second phone's open ends the first's.
  ASSERT_EQ(Call(*a, "POST", "/api/mobile/desktop/open", OpenBody(first)).first, 200);
  ASSERT_EQ(Call(*b, "POST", "/api/mobile/desktop/open", OpenBody(second)).first, 200);
  EXPECT_EQ(Call(*a, "GET", "/api/mobile/desktop/" + first + "/frame"),
            R(410, "Claude Desktop会话已结束，请重新打开\n"));
  EXPECT_EQ(Call(*b, "GET", "/api/mobile/desktop/" + second + "/frame").first, 200);
  EXPECT_TRUE(GuestClosed("desktop"));
  // One and not two: the view of the session that lost the slot has been given back.
  EXPECT_EQ(views_.load(), 1);
  a->Close();
  b->Close();
}

TEST_F(PhoneAreaTest, DesktopPhotoUpload) {
  auto phone = Connect(72);
  ASSERT_TRUE(phone);
  using R = std::pair<int, std::string>;
  const std::string id(kPhoneSession1);
  const std::string upload = "/api/mobile/desktop/" + id + "/upload";
  auto op = [&](std::string body) { return Call(*phone, "POST", upload, body); };
  // Returns the reply and the upload id, which is empty when the start was refused. Refusals can
  // then be compared by the first part alone.
  auto start = [&](int64_t size) {
    auto got = op("{\"op\":\"start\",\"size\":" + std::to_string(size) + "}");
    auto v = json::Parse(got.second);
    std::string upload_id =
        v && v->is_object() && v->contains("upload_id") ? (*v)["upload_id"].get<std::string>() : "";
    return std::make_pair(got, upload_id);
  };
  auto chunk = [&](const std::string& upload_id, int64_t offset, std::string_view bytes) {
    return op("{\"op\":\"chunk\",\"upload_id\":\"" + upload_id +
              "\",\"offset\":" + std::to_string(offset) + ",\"data\":\"" +
              base::Base64Encode(bytes, base::Base64Alphabet::Std) + "\"}");
  };
  auto finish = [&](const std::string& upload_id) {
    return op("{\"op\":\"finish\",\"upload_id\":\"" + upload_id + "\"}");
  };
  // Later counts are compared with this one, so the checks speak of the buffers this test adds.
  const int temp_before = PhoneTempImages(UploadDir());
  // The operation is checked before the session: with no desktop open, an unknown operation gets
  // 400 and a proper start gets 410.
  EXPECT_EQ(op("{\"op\":\"bogus\"}"), R(400, "图片上传操作无效\n"));
  EXPECT_EQ(start(10).first, R(410, "Claude Desktop 会话已结束，请重新打开\n"));

  network_ = true;
  guest_script_["/phone-desktop/open"] = {200, "{\"id\":\"" + id + "\"}"};
  ASSERT_EQ(Call(*phone, "POST", "/api/mobile/desktop/open", OpenBody(id)).first, 200);
  const std::string bad_size = "图片大小无效，单张图片不能超过 20 MB\n";
  EXPECT_EQ(start(0).first, R(400, bad_size));
  // The limit is 20 MiB: 20 × 1024 × 1024 = 20971520 bytes. That size is taken and one byte more
  // is refused, as is zero.
  EXPECT_EQ(start(20971521).first, R(400, bad_size));
  auto largest = start(20971520);
  ASSERT_EQ(largest.first.first, 200) << largest.first.second;
  EXPECT_EQ(json::Parse(largest.first.second).value()["chunk_size"], 45056);
  EXPECT_EQ(PhoneTempImages(UploadDir()), temp_before + 1);
  EXPECT_EQ(op("{\"op\":\"cancel\",\"upload_id\":\"" + largest.second + "\"}"),
            R(200, "{\"ok\":true}\n"));
  EXPECT_EQ(PhoneTempImages(UploadDir()), temp_before);
  // Cancelling an upload that does not exist succeeds, so a phone may repeat a cancel without
  // harm.
  EXPECT_EQ(op("{\"op\":\"cancel\",\"upload_id\":\"unknown\"}"), R(200, "{\"ok\":true}\n"));

  // No focused input: no buffer.
  files_script_["/start"] = "";
  // The file service is asked first; when it refuses, no buffer file is left behind.
  EXPECT_EQ(start(10).first, R(409, "图片接收位置尚未聚焦，请先点击对话输入框后再添加图片\n"));
  EXPECT_EQ(PhoneTempImages(UploadDir()), temp_before);
  files_script_.clear();

  // At most four at once.
  std::vector<std::string> open_ids;
  for (int i = 0; i < 4; ++i) open_ids.push_back(start(100).second);
  EXPECT_EQ(start(100).first.first, 429);
  for (const auto& u : open_ids) op("{\"op\":\"cancel\",\"upload_id\":\"" + u + "\"}");

  // Chunks in order, within the declared size.
  auto small = start(10);
  ASSERT_EQ(small.first.first, 200);
  EXPECT_EQ(chunk(small.second, 0, "12345"),
            R(200, "{\"upload_id\":\"" + small.second + "\",\"received\":5}\n"));
  // The next offset must equal the bytes received. After five of ten, offset 0 is out of order,
  // and six more at offset 5 would make 11. Neither refusal ends the upload, since the finish
  // below still finds it.
  EXPECT_EQ(chunk(small.second, 0, "12345"), R(409, "图片分片顺序不匹配，请重试\n"));
  EXPECT_EQ(chunk(small.second, 5, "123456"), R(400, "图片分片数据无效或超出声明大小\n"));
  EXPECT_EQ(op("{\"op\":\"chunk\",\"upload_id\":\"" + small.second +
               "\",\"offset\":5,\"data\":\"MTI z\"}"),
            R(400, "图片分片数据无效或超出声明大小\n"));
  // A finish uses up the upload even when it fails: the second one no longer finds it, and the
  // phone has to start over.
  EXPECT_EQ(finish(small.second), R(400, "图片未完整收到，请重试\n"));
  EXPECT_EQ(finish(small.second), R(410, "图片上传会话不存在或已结束，请重试\n"));
  auto wide = start(60000);
  // The declared size of 60000 would leave room for these 49153 bytes; the chunk is refused for
  // its own length.
  EXPECT_EQ(chunk(wide.second, 0, std::string(49153, 'x')),
            R(400, "图片分片数据无效或超出声明大小\n"));
  op("{\"op\":\"cancel\",\"upload_id\":\"" + wide.second + "\"}");

  // A JPEG is refused at finish with the image check's text.
  auto jpeg = start(4);
  ASSERT_EQ(chunk(jpeg.second, 0, "\xff\xd8\xff\xe0").first, 200);
  EXPECT_EQ(finish(jpeg.second), R(400, "只能添加 PNG 图片\n"));

  // A PNG goes to the file service cleaned, then is pasted. Every transfer
  // started so far has been cancelled, each on a task of its own and in no
  // set order: all those cancels are waited for first (every start but
  // the refused one made a transfer).
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(guest_mu_);
    auto count = [&](std::string_view prefix) {
      return std::count_if(files_calls_.begin(), files_calls_.end(),
                           [&](const std::string& c) { return c.starts_with(prefix); });
    };
    return count("POST /cancel") == count("POST /start") - 1;
  }));
  {
    std::lock_guard lock(guest_mu_);
    files_calls_.clear();
  }
  // 8 bytes of signature and 6 of content, 14 in all. The image check keeps the first 8, and 8 is
  // the length logged for the upload.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  auto good = start(static_cast<int64_t>(png.size()));
  ASSERT_EQ(chunk(good.second, 0, png).first, 200);
  EXPECT_EQ(finish(good.second), R(200, "{\"ok\":true}\n"));
  {
    std::lock_guard lock(guest_mu_);
    ASSERT_EQ(files_calls_.size(), 3u);
    EXPECT_EQ(files_calls_[0], "POST /start {\"kind\":\"image\"}");
    EXPECT_EQ(files_calls_[1],
              "POST /upload?id=0f0e0d0c-0b0a-4909-8807-060504030201&name=image.png 8");
    EXPECT_EQ(files_calls_[2],
              "POST /finish-image {\"id\":\"0f0e0d0c-0b0a-4909-8807-060504030201\"}");
  }
  // Focus moved before the paste.
  files_script_["/finish-image"] = "";
  auto moved = start(static_cast<int64_t>(png.size()));
  ASSERT_EQ(chunk(moved.second, 0, png).first, 200);
  // The picture was uploaded but the paste was refused, so the phone gets 409. The buffer is gone
  // all the same, as the count after it shows.
  EXPECT_EQ(finish(moved.second), R(409, "图片未能添加到当前对话，请确认输入框已聚焦后重试\n"));
  files_script_.clear();
  EXPECT_EQ(PhoneTempImages(UploadDir()), temp_before);

  // Closing the surface drops its buffers and cancels their transfers.
  auto left = start(100);
  ASSERT_EQ(left.first.first, 200);
  EXPECT_EQ(PhoneTempImages(UploadDir()), temp_before + 1);
  {
    std::lock_guard lock(guest_mu_);
    files_calls_.clear();
  }
  ASSERT_EQ(Call(*phone, "POST", "/api/mobile/desktop/" + id + "/close", "{}").first, 200);
  // Read without polling: the buffer file is removed before the close is answered. The cancel of
  // its transfer runs on a task of its own and has to be waited for.
  EXPECT_EQ(PhoneTempImages(UploadDir()), temp_before);
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(guest_mu_);
    return !files_calls_.empty() && files_calls_.back().starts_with("POST /cancel");
  }));
  EXPECT_EQ(chunk(left.second, 0, "x"), R(410, "Claude Desktop 会话已结束，请重新打开\n"));
  phone->Close();
}

// NextWait is given the length of a session and whether it failed, so the rule is tested without
// waiting. Quick failures double the wait from 1: 2, 4, 8, 16, then 30 where 32 would pass the
// cap.
TEST(PhoneRoomLoop, Backoff) {
  using std::chrono::seconds;
  std::chrono::seconds wait{1};
  std::vector<int> waits;
  for (int i = 0; i < 6; ++i) {
    wait = Area::NextWait(wait, true, seconds(1));
    waits.push_back(static_cast<int>(wait.count()));
  }
  EXPECT_EQ(waits, (std::vector<int>{2, 4, 8, 16, 30, 30}));
  // A session of ten minutes resets the wait to one second even though it failed, and so does a
  // short one that ended well. One of exactly 60 seconds still counts as a quick failure, so 4
  // becomes 8.
  EXPECT_EQ(Area::NextWait(seconds(30), true, std::chrono::minutes(10)), seconds(1));
  EXPECT_EQ(Area::NextWait(seconds(30), false, seconds(1)), seconds(1));
  EXPECT_EQ(Area::NextWait(seconds(4), true, seconds(60)), seconds(8));
}

}  // namespace
}  // namespace tolv::browser::phone
