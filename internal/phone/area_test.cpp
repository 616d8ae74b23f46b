/*
 * Tests the phone area end to end: pairing by code, the sealed record file, the room loop,
 * requests over a phone session, restore at start and removal. The fixture supplies a fake relay,
 * a loopback server that plays the service, and callbacks whose results the tests change through
 * members. A code from PairManual goes to testphone::Pair, whose reply holds the lookup token and
 * host pin that a Session is opened with. Much of this happens on other threads, so the tests poll
 * with WaitFor instead of expecting a state at once.
 */
#include "internal/phone/area.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/base64.h"
#include "internal/crypto/crypto.h"
#include "internal/json/codec.h"
#include "internal/mobilelink/relay.h"
#include "internal/phone/test_util.h"
#include "internal/web/test_server.h"
#include "tests/fixtures/fake_relay/fake_relay.h"
#include "tests/fixtures/test_phone/test_phone.h"

namespace tolv::phone {
namespace {

// A file that cannot be opened reads as an empty string, so a check that some text is absent also
// needs a check that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Calls f about every 10 ms until it holds or the limit passes, so f must bear being repeated.
template <class F>
bool WaitFor(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last try after the deadline counts a condition that became true during the final sleep.
  return f();
}

// The area over a fake relay and a stand-in for the service's loopback
// listener, which ties phone requests to their phone as the guard does.
class PhoneAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::move(*fakerelay::FakeRelay::Start());
    area_ = std::make_unique<Area>(MakeCore());
  }
  // The area goes first, while the server, the relay and the members its callbacks use are still
  // alive. Left to member order, service_ would be destroyed before area_.
  void TearDown() override { area_.reset(); }

  Core MakeCore() {
    Core c;
    c.config_dir = dir_.path();
    c.protect = sealing_.Seal();
    c.unprotect = sealing_.Unseal();
    // An empty optional stands for the locked state, which ServePair answers with 423.
    c.access = [this]() -> std::optional<base::Context> {
      if (locked_) return std::nullopt;
      return base::Context::Background();
    };
    c.mobile_authorized = [](const base::Context&) { return true; };
    c.mobile_relay = [this] { return saved_relay_; };
    c.issue_ticket = [this] { return ticket_; };
    // The port is read at the time of the call.
    c.service_origin = [this] { return "http://127.0.0.1:" + std::to_string(service_.port()); };
    // Holds the request until its context ends. The two counters therefore differ while a request
    // is held and agree once it is released. They are atomic because this blocks on a thread other
    // than the test's.
    c.keep_awake = [this](const base::Context& ctx,
                          const std::function<void(const keepawake::State&)>& report) {
      ++awake_requests_;
      report({true, ""});
      ctx.wait();
      ++awake_released_;
    };
    c.guest_state = [this] { return Core::GuestState{guest_ready_, false, "guest-token"}; };
    c.guest_post = [this](const base::Context&, const std::string& token, std::string_view path,
                          std::string body,
                          std::chrono::nanoseconds) -> base::Result<Core::GuestReply> {
      // Guest calls arrive on threads that serve phone requests, while the test reads the list on
      // its own.
      std::lock_guard lock(guest_mu_);
      guest_calls_.push_back(std::string(path) + " " + token + " " + body);
      return Core::GuestReply{guest_status_, web::NewStringResponseBody(guest_body_)};
    };
    return c;
  }

  // Returns the manual code, or an empty string when the request was refused. Status, body and
  // cache header stay in the last_pair_ members for the checks that follow.
  std::string PairManual(std::string body = "{}") {
    web::Request r;
    r.method = "POST";
    r.header.Set("Content-Type", "application/json");
    // The request keeps a pointer to this body, so it has to live until ServePair returns.
    web::StringBody b(body);
    r.body = &b;
    r.content_length = static_cast<int64_t>(body.size());
    web::ResponseRecorder w;
    area_->ServePair(w, r);
    last_pair_status_ = w.status();
    last_pair_body_ = w.body();
    last_pair_cache_ = w.sent_header().Get("Cache-Control");
    // A refusal is plain text and does not parse, which leaves a null value and leads to the empty
    // result.
    json::Value v = json::Parse(w.body()).value_or(json::Value());
    return v.is_object() && v.contains("manual") ? v["manual"].get<std::string>() : "";
  }

  std::string Status() {
    web::Request r;
    web::ResponseRecorder w;
    area_->ServeStatus(w, r);
    return w.body();
  }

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
  std::mutex guest_mu_;
  std::vector<std::string> guest_calls_;
  bool guest_ready_ = false;
  int guest_status_ = 200;
  std::string guest_body_ = "{\"items\":[]}";
  std::unique_ptr<Area> area_;
  // Built with the fixture, before SetUp creates area_, so no request may arrive until SetUp is
  // done. The session path is answered without a room; the other paths need one from
  // PairedPhoneRoom and get 403 otherwise.
  web::testing::TestServer service_{[this](web::ResponseWriter& w, web::Request& r) {
    if (r.path == "/api/session") {
      auto body = web::ReadAll(r.body);
      // The cookie is handed out for the exact body with the current ticket. Another body still
      // gets 200 and {}, but no cookie.
      if (body && *body == "{\"token\":\"" + ticket_ + "\"}")
        w.header().Add("Set-Cookie",
                       "tolv_session_" + std::to_string(service_.port()) + "=s; Path=/");
      (void)w.Write("{}");
      return;
    }
    auto room = area_->PairedPhoneRoom(r);
    if (!room) {
      web::Error(w, "请通过已配对的手机连接", 403);
      return;
    }
    if (r.path == "/api/mobile/device") return area_->ServeDevice(w, r);
    if (r.path == "/api/mobile/browser/favorites") return area_->ServeFavorites(w, r);
    if (r.path == "/api/mobile/browser/history") return area_->ServePhoneHistory(w, r);
    // Reached by a paired phone on a path without its own handler.
    w.header().Set("Content-Type", "application/json");
    (void)w.Write("{\"phone\":true}");
  }};
};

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
  // An empty expected text means that the status alone is checked.
  for (const auto& c : cases) {
    PairManual(c.body);
    EXPECT_EQ(last_pair_status_, c.status) << c.name;
    if (!c.text.empty()) EXPECT_EQ(last_pair_body_, c.text) << c.name;
  }
  // The short admin token gives the same message as a failed relay, so the empty list is what
  // shows that the refusals were made without asking the relay.
  EXPECT_TRUE(relay_->Seen().empty());
  // Now the relay is asked and fails, which gives that message by the other way.
  relay_->SetNext({.status = 500});
  PairManual();
  EXPECT_EQ(last_pair_body_, "中继未能创建连接。请检查网络、自建地址和管理令牌。\n");
  locked_ = true;
  PairManual();
  EXPECT_EQ(last_pair_status_, 423);
  saved_relay_.clear();
  locked_ = false;
  // The request's relay equals the saved one here, as both are empty, yet an admin token still
  // needs a saved relay.
  PairManual("{\"admin\":\"" + std::string(40, 'a') + "\",\"relay\":\"\"}");
  EXPECT_EQ(last_pair_body_, "请先保存自建中继地址\n");
}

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
  EXPECT_EQ(names, (std::vector<std::string>{"devices", "expires", "image", "manual"}));
  EXPECT_NE(Status().find("\"status\":\"等待扫码\""), std::string::npos);
  // Making one code costs one relay request, and the admin token travels as its bearer credential.
  ASSERT_EQ(relay_->Seen().size(), 1u);
  EXPECT_EQ(relay_->Seen()[0].authorization, "Bearer " + admin);

  // The identity comes from fixed bytes and is kept, because the later session has to be opened
  // with the one that was paired and its pin is looked up in the file.
  auto lasting = std::move(*remotelink::IdentityFromKey(std::vector<uint8_t>(64, 42)));
  auto line = testphone::Pair(manual, lasting);
  ASSERT_TRUE(line.has_value()) << line.error().message();
  auto host = json::Parse(*line).value();
  EXPECT_EQ(host["version"], 1);
  EXPECT_EQ(host["relay"], relay_->url());
  const std::string lookup = host["lookup_token"];
  const std::string host_pin = host["host_pin"];
  // 43 characters of unpadded base64url hold 32 bytes: 256 bits at 6 bits a character is 42.7,
  // rounded up.
  EXPECT_EQ(lookup.size(), 43u);
  // The phone has its reply before the host's status is certain to have changed, so the status is
  // polled.
  ASSERT_TRUE(WaitFor([&] { return Status().find("手机已配对") != std::string::npos; }));

  // The file: sealed, private, nothing secret in the clear.
  const std::string file = dir_.Path("mobile-paired-device.json");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string bytes = ReadFile(file);
  // The layout and the phone's pin are readable, while the lookup token and the admin token must
  // not appear. There is no "device" key until the phone reports one.
  EXPECT_TRUE(bytes.starts_with("{\n  \"version\": 3,"));
  EXPECT_EQ(bytes.find(lookup), std::string::npos);
  EXPECT_EQ(bytes.find(admin), std::string::npos);
  EXPECT_EQ(bytes.find("\"device\""), std::string::npos);
  EXPECT_NE(bytes.find("\"Pin\": \"" + lasting.pin + "\""), std::string::npos);
  // Pairing is what starts the keep-awake request; the status reported it inactive on a fresh
  // area.
  EXPECT_TRUE(WaitFor([&] { return awake_requests_.load() == 1; }));
  EXPECT_NE(Status().find("\"keep_awake\":{\"active\":true}"), std::string::npos);

  // The room loop opens a discoverable room under the lookup hash.
  auto raw = base::Base64Decode(lookup, base::Base64Alphabet::RawURL).value();
  // The hash is taken over the decoded bytes, not over the token's text.
  const std::string hash = crypto::Sha256Hex(raw);
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& room : relay_->Rooms())
      if (room.lookup_hash == hash && room.host_joined) return true;
    return false;
  }));
  auto session = testphone::Session::Open(relay_->url(), lookup, host_pin, lasting);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  std::string auth(mobilelink::kPseudoAuthority);
  // The spaces around the model are there to be trimmed; the file below must hold "Pixel 9".
  web::HTTP2Request device{.method = "POST",
                           .path = "/api/mobile/device",
                           .authority = auth,
                           .body = "{\"platform\":\"android\",\"model\":\"  Pixel 9  \"}"};
  device.header.Set("Content-Type", "application/json");
  web::HTTP2Request bad = device;
  // The platform word is matched by case: "Android" is refused where "android" passes.
  bad.body = "{\"platform\":\"Android\",\"model\":\"x\"}";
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
  // The exact indentation is part of the check: the device is nested inside its record, in the
  // readable part of the file.
  EXPECT_NE(with_device.find("\"device\": {\n        \"platform\": \"android\",\n        "
                             "\"model\": \"Pixel 9\"\n      }"),
            std::string::npos)
      << with_device;
  // The same report again writes nothing.
  struct stat before {};
  ::stat(file.c_str(), &before);
  // The pause lets a rewrite show as a later modification time. A replacement by rename would show
  // as a different inode.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE((*session)->Do({device}).has_value());
  struct stat after {};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // The phone's history: its own profile, the workbench's history rules,
  // the guest's statuses.
  {
    // Sends one request over the open session and returns its status and body, or 0 and an empty
    // string when the session itself failed.
    auto history = [&](std::string method, std::string body) {
      web::HTTP2Request h{
          .method = method, .path = "/api/mobile/browser/history", .authority = auth, .body = body};
      if (method == "POST") h.header.Set("Content-Type", "application/json");
      auto got = (*session)->Do({h});
      EXPECT_TRUE(got.has_value());
      return got ? std::make_pair((*got)[0].status, (*got)[0].body)
                 : std::make_pair(0, std::string());
    };
    // The guest is not ready yet, so the request is answered without a guest call.
    EXPECT_EQ(history("GET", ""),
              std::make_pair(409, std::string("请在电脑启动 Tolv 后查看浏览历史。\n")));
    guest_ready_ = true;
    // The guest is ready now, but an address with a user name and password and a limit of 501 are
    // both refused before it is asked. The empty call list below proves that.
    EXPECT_EQ(history("POST", "{\"mode\":\"delete\",\"url\":\"https://u:p@a.example\"}"),
              std::make_pair(400, std::string("历史记录地址无效\n")));
    EXPECT_EQ(history("POST", "{\"limit\":501}"),
              std::make_pair(400, std::string("历史记录条数无效\n")));
    {
      // The lock has its own block because guest_post takes the same mutex; holding it into the
      // next history call would leave both sides waiting.
      std::lock_guard lock(guest_mu_);
      EXPECT_TRUE(guest_calls_.empty());
    }
    EXPECT_EQ(history("GET", ""), std::make_pair(200, std::string("{\"items\":[]}")));
    EXPECT_EQ(history("POST", "{\"mode\":\"clear\"}").first, 200);
    // The guest's 404 keeps its status but gets a message for the user, whereas a 200 whose body
    // is not JSON becomes a 502.
    guest_status_ = 404;
    EXPECT_EQ(history("GET", ""),
              std::make_pair(404, std::string("当前客机暂不支持浏览历史，请在电脑上更新环境。\n")));
    guest_status_ = 200;
    guest_body_ = "not json";
    EXPECT_EQ(history("GET", ""), std::make_pair(502, std::string("客机返回的浏览历史无效\n")));
    // No history request follows in this block, so the lock may be held to its end.
    std::lock_guard lock(guest_mu_);
    ASSERT_GE(guest_calls_.size(), 2u);
    const std::string& first = guest_calls_[0];
    // The first recorded call belongs to the first successful GET, which the area turned into a
    // POST body with the mode "list".
    ASSERT_TRUE(first.starts_with("/phone-browser/history guest-token {\"profile\":\"")) << first;
    EXPECT_TRUE(first.ends_with("\",\"mode\":\"list\"}")) << first;
    // find stops at the p of "profile". Its 7 letters and the 3 characters of quote, colon and
    // quote make the offset of 10, and the 64 hexadecimal digits of the value follow.
    const std::string hex = first.substr(first.find("profile") + 10, 64);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The phone sent just the mode; the area added the range "all".
    EXPECT_TRUE(guest_calls_[1].ends_with("\"mode\":\"clear\",\"range\":\"all\"}"))
        << guest_calls_[1];
  }
  {
    web::Request hist;
    hist.method = "GET";
    hist.path = "/api/mobile/browser/history";
    web::ResponseRecorder w;
    // Called directly, without a phone's room, so it is refused although the guest is ready.
    area_->ServePhoneHistory(w, hist);
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.body(), "请通过电脑 Tolv 的二维码或配对码连接这台主机，再查看浏览历史。\n");
  }

  // Straight to the listener without the live proof: not a phone.
  web::Request direct;
  direct.path = "/api/mobile/device";
  // The value has the form of a room hash, 64 hexadecimal digits, but the header alone does not
  // make the request a phone's.
  direct.header.Set("X-Tolv-Phone-Room", std::string(64, 'f'));
  EXPECT_FALSE(area_->PairedPhoneRoom(direct).has_value());
  {
    web::Request fav;
    fav.method = "GET";
    fav.path = "/api/mobile/browser/favorites";
    // With the room header and no proof the favorites are refused. The workbench request further
    // down has no such header and is served.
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
    fav.path = "/api/favorites";
    web::ResponseRecorder w;
    // Read through the workbench path, the list holds what the phone saved over its session.
    area_->ServeFavorites(w, fav);
    EXPECT_NE(w.body().find("\"url\":\"https://a.example\""), std::string::npos) << w.body();
  }

  // Removal: an unknown id changes nothing, the id removes the phone and
  // ends its session.
  auto remove = [&](std::string query, std::string body) {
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
  // An array instead of an object and 4097 blanks get the same refusal, and the phone stays
  // paired.
  EXPECT_EQ(remove("", "[1]"), std::make_pair(400, std::string("请求无效\n")));
  EXPECT_EQ(remove("", std::string(4097, ' ')), std::make_pair(400, std::string("请求无效\n")));
  auto status = json::Parse(Status()).value();
  // The id is taken from the public status, as a page would do it.
  const std::string id = status["devices"][0]["id"];
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(status["device"]["model"], "Pixel 9");
  EXPECT_EQ(remove("id=" + id, ""),
            std::make_pair(200, std::string("{\"devices\":[],\"paired\":false}\n")));
  // With the last phone gone the file is deleted rather than left with an empty list.
  EXPECT_FALSE(::access(file.c_str(), F_OK) == 0);
  EXPECT_NE(Status().find("\"status\":\"\""), std::string::npos);
  // No phone is left, so the keep-awake request must end as well.
  EXPECT_TRUE(WaitFor([&] { return awake_released_.load() == 1; }));
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& room : relay_->Rooms())
      if (room.lookup_hash == hash && room.host_joined && !room.host_left) return false;
    return true;
  }));
  (*session)->Close();
}

TEST_F(PhoneAreaTest, RestoreRewritesClearFilesAndLeavesBadOnes) {
  // Builds one record with its secrets in clear text. The seed and the lookup token are 32 repeats
  // of one character, so a test can derive ids and hashes from them, and an empty id leaves the
  // field out.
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
  // Restore must fail without writing, so the records are still there afterwards.
  EXPECT_EQ(area_->Restore().message(), "无法读取手机配对记录");
  EXPECT_EQ(ReadFile(file), bad);

  // One record brings its own id and the other has none, so a single file covers both the kept and
  // the derived id.
  std::string v2 = "{\"version\":2,\"devices\":[" + rec("bbbbbbbbbbbbbbbbbbbbbbbb", 'a', 'A') +
                   "," + rec("", 'b', 'B') + "]}";
  ASSERT_FALSE(platform::WritePrivateFile(file, v2, {}));
  ASSERT_FALSE(area_->Restore());
  std::string rewritten = ReadFile(file);
  EXPECT_TRUE(rewritten.starts_with("{\n  \"version\": 3,"));
  // A missing id is derived from the record's seed, here 32 times the letter b, so it can be
  // computed without reading the file. The records keep their order.
  const std::string derived =
      LegacyPhoneID(crypto::SecureBytes::FromString(std::string(32, 'b')).span());
  EXPECT_LT(rewritten.find("bbbbbbbbbbbbbbbbbbbbbbbb"), rewritten.find(derived));
  // Each restored phone gets its own room, opened under the hash of its own 32 lookup bytes.
  for (char l : {'A', 'B'}) {
    const std::string hash = crypto::Sha256Hex(std::string(32, l));
    EXPECT_TRUE(WaitFor([&] {
      for (const auto& room : relay_->Rooms())
        if (room.lookup_hash == hash && room.host_joined) return true;
      return false;
    })) << l;
  }
  auto seen = relay_->Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_TRUE(seen[0].body.starts_with("{\"lookup_hash\":\""));
  // At shutdown the keep-awake request is released before Stop returns.
  area_->Stop();
  // Compared at once and without polling, because Stop has to wait for the release.
  EXPECT_EQ(awake_released_.load(), awake_requests_.load());
  // Two phones were restored, but they share one keep-awake request.
  EXPECT_EQ(awake_requests_.load(), 1);
}

TEST_F(PhoneAreaTest, PairingAgainAndCancelledCodes) {
  saved_relay_ = relay_->url();
  // A second request cancels the first: its code no longer works.
  std::string first = PairManual();
  std::string second = PairManual();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  auto phone_a = std::move(*remotelink::IdentityFromKey(std::vector<uint8_t>(64, 50)));
  auto phone_b = std::move(*remotelink::IdentityFromKey(std::vector<uint8_t>(64, 51)));
  // Nobody hosts the first room any more: the phone's handshake runs out.
  testphone::PairKnobs short_wait;
  // The attempt is expected to run out, so the limit is cut to one second to keep the test short.
  short_wait.link.handshake_limit = std::chrono::seconds(1);
  EXPECT_FALSE(testphone::Pair(first, phone_a, short_wait).has_value());
  // The failed attempt with the cancelled code leaves the same phone free to pair with the current
  // one.
  auto a = testphone::Pair(second, phone_a);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  auto host_a = json::Parse(*a).value();

  // Phone A reports its device over its session.
  std::unique_ptr<testphone::Session> session;
  // The room loop may not have opened the new room yet, so a failed open is tried again instead of
  // ending the test.
  ASSERT_TRUE(WaitFor([&] {
    auto s = testphone::Session::Open(relay_->url(), host_a["lookup_token"].get<std::string>(),
                                      host_a["host_pin"].get<std::string>(), phone_a);
    if (!s) return false;
    session = std::move(*s);
    return true;
  }));
  std::string auth(mobilelink::kPseudoAuthority);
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
  // Phone A paired first and therefore stands at index 0.
  const std::string old_id = before["devices"][0]["id"];

  // Phone A pairs again: a new id, its device kept, moved to the end, and
  // its old session ended.
  auto again = testphone::Pair(PairManual(), phone_a);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_TRUE(WaitFor([&] { return json::Parse(Status()).value()["devices"].size() == 2; }));
  auto after = json::Parse(Status()).value();
  ASSERT_EQ(after["devices"].size(), 2u);
  // Phone B moves up from index 1 to 0. Phone A is recognised by its unchanged identity, so its
  // record moves to the end with a new id and the reported iPhone is carried over instead of being
  // lost.
  EXPECT_EQ(after["devices"][0]["id"], before["devices"][1]["id"]);
  EXPECT_NE(after["devices"][1]["id"], old_id);
  EXPECT_EQ(after["devices"][1]["device"], json::Value({{"platform", "ios"}, {"model", "iPhone"}}));
  // The new pairing brings a new lookup token, so the earlier one no longer names phone A's room.
  EXPECT_NE(json::Parse(*again).value()["lookup_token"], host_a["lookup_token"]);
  // The session opened under the earlier pairing must fail, not just find its record changed.
  EXPECT_FALSE(session->Do({device}).has_value());
  session->Close();
}

TEST_F(PhoneAreaTest, RefusedPairingShowsItsStatus) {
  saved_relay_ = relay_->url();
  auto phone = std::move(*remotelink::IdentityFromKey(std::vector<uint8_t>(64, 60)));
  testphone::PairKnobs bare;
  // The phone sends the bare word "sha256" with no digest behind it, which the host must refuse as
  // a pin.
  bare.raw_pin_message = "sha256";
  bare.use_raw_pin_message = true;
  EXPECT_FALSE(testphone::Pair(PairManual(), phone, bare).has_value());
  // The phone can see its failure before the host has set its status, so the text is polled.
  EXPECT_TRUE(WaitFor([&] {
    return Status().find("配对未完成，请重新生成二维码") != std::string::npos;
  })) << Status();
  EXPECT_NE(Status().find("\"paired\":false"), std::string::npos);
  // A refused pairing leaves no record file behind.
  EXPECT_FALSE(::access(dir_.Path("mobile-paired-device.json").c_str(), F_OK) == 0);
}

TEST(PhoneRoomLoop, Backoff) {
  using std::chrono::seconds;
  std::chrono::seconds wait{1};
  std::vector<int> waits;
  // Starting from 1 the wait doubles after each short run: 2, 4, 8, 16. The next step would be 32
  // and is held at 30.
  for (int i = 0; i < 6; ++i) {
    wait = Area::NextWait(wait, true, seconds(1));
    waits.push_back(static_cast<int>(wait.count()));
  }
  EXPECT_EQ(waits, (std::vector<int>{2, 4, 8, 16, 30, 30}));
  // A run of ten minutes sets the wait back to one second, even from the upper limit.
  EXPECT_EQ(Area::NextWait(seconds(30), true, std::chrono::minutes(10)), seconds(1));
  // With the flag false the wait is one second although the run was short.
  EXPECT_EQ(Area::NextWait(seconds(30), false, seconds(1)), seconds(1));
  // A run of 60 seconds does not yet reset the wait: 4 doubles to 8.
  EXPECT_EQ(Area::NextWait(seconds(4), true, seconds(60)), seconds(8));
}

}  // namespace
}  // namespace tolv::phone
