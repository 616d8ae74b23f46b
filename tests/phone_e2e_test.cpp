// The phone link through the full-mode service: pairing over a fake relay
// on loopback with a test phone that speaks the real link, the phone's
// requests through the gate, the guard and the service's own routes, and
// removal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <tuple>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/private_files.h"

#include "tests/fixtures/fake_relay/fake_relay.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/fixtures/test_phone/test_phone.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;

// Drives the phone routes from both ends. SetUp starts the relay, writes the configuration with
// its address and then serves; Get, Post and Delete talk straight to the listener, while a
// testphone session carries requests the way a paired phone does. PairAndOpen turns a pairing code
// into the host record that OpenSession needs to find the room. The surface tests add a guest
// whose controller takes its answers from a script file and logs what it was asked, so a test can
// check both what the phone got and what reached the guest. Relay, session, script and log last
// for one test.
class PhoneLinkTest : public e2e::FullModeTest {
 protected:
  PhoneLinkTest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  // The relay comes first because its address goes into workbench.json, and Serve comes last so
  // the service starts with both files in place. Each helper is wrapped because a fatal failure
  // inside it returns only from the helper, not from SetUp.
  void SetUp() override {
    auto relay = fakerelay::FakeRelay::Start();
    ASSERT_TRUE(relay.has_value()) << relay.error().message();
    relay_ = std::move(*relay);
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    json settings = Settings();
    settings["mobile_relay"] = relay_->url();
    ASSERT_NO_FATAL_FAILURE(WriteConfig("workbench.json", settings));
    ASSERT_NO_FATAL_FAILURE(WriteConfig("harness.json", Knobs()));
    ASSERT_NO_FATAL_FAILURE(Serve());
  }
  // workbench.json besides the relay, and harness.json.
  virtual json Settings() const { return json::object(); }
  // Called from SetUp, not from the constructor, so a subclass's override takes effect.
  virtual json Knobs() const { return {{"phone", "real"}}; }

  // The session of a paired phone, once its room is there.
  std::unique_ptr<testphone::Session> OpenSession(const json& host,
                                                  const browser::phonetls::Identity& lasting) {
    std::unique_ptr<testphone::Session> session;
    // The room may not be there on the first try, so opening is repeated. The result of the wait
    // is not checked here: if no attempt succeeds the caller gets null and must assert on it.
    e2e::Eventually([&] {
      auto s = testphone::Session::Open(relay_->url(), host["lookup_token"].get<std::string>(),
                                        host["host_pin"].get<std::string>(), lasting);
      if (!s) return false;
      session = std::move(*s);
      return true;
    });
    return session;
  }
  // A phone paired with the lasting key of this seed byte, its session open.
  std::unique_ptr<testphone::Session> PairAndOpen(uint8_t seed) {
    auto paired = Post("/api/mobile-pair", json::object());
    // ASSERT macros return void and cannot be used in a function with a result, so failures are
    // recorded with EXPECT and end in a null session.
    EXPECT_EQ(paired.status, 200) << paired.body;
    auto lasting = browser::phonetls::IdentityFromKey(std::vector<uint8_t>(64, seed));
    if (!lasting) return nullptr;
    auto line = testphone::Pair(Parse(paired).value("manual", ""), *lasting);
    EXPECT_TRUE(line.has_value()) << line.error().message();
    if (!line) return nullptr;
    return OpenSession(json::parse(*line), *lasting);
  }

  // Destroyed with the fixture, after TearDown and after the members of a subclass, so a session
  // held there still has its relay while it closes.
  std::unique_ptr<fakerelay::FakeRelay> relay_;
};

// The whole body is compared, including member order and the final newline, so a new status member
// has to be added here too.
TEST_F(PhoneLinkTest, FreshStatus) {
  auto r = Get("/api/mobile-pair");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"device\":null,\"devices\":[],\"keep_awake\":{\"active\":false},\"keep_awake_mode\":"
            "\"always\",\"max_devices\":8,\"paired\":false,\"status\":\"\"}\n");
}

TEST_F(PhoneLinkTest, PairServeAndRemove) {
  auto paired = Post("/api/mobile-pair", json::object());
  ASSERT_EQ(paired.status, 200) << paired.body;
  json code = Parse(paired);
  ASSERT_TRUE(code.contains("manual")) << paired.body;
  EXPECT_TRUE(code["image"].get<std::string>().starts_with("data:image/png;base64,"));
  // The room's creation, then the pairing task's join as its host, which
  // runs after the reply: waited for, not assumed either way.
  ASSERT_TRUE(relay_->WaitSeen(2, std::chrono::seconds(60)));
  auto seen = relay_->Seen();
  // WaitSeen returns once two requests are in; the exact size shows that no third had come by the
  // time the list was copied. It also guards the indexing below.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/rooms");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_TRUE(seen[1].path.starts_with("/v1/rooms/") && seen[1].path.ends_with("/host"))
      << seen[1].path;

  // 64 bytes of one value make a repeatable key. The phones in this file use different bytes (7,
  // 8, 9 and 10), which matters where two are paired with one service.
  auto lasting = std::move(*browser::phonetls::IdentityFromKey(std::vector<uint8_t>(64, 7)));
  auto line = testphone::Pair(code["manual"].get<std::string>(), lasting);
  ASSERT_TRUE(line.has_value()) << line.error().message();
  json host = json::parse(*line);
  EXPECT_EQ(host["relay"], relay_->url());
  // The phone's side of the pairing can return before the service reports the device, so the
  // status is polled before the device list is read.
  ASSERT_TRUE(
      e2e::Eventually([&] { return Parse(Get("/api/mobile-pair"))["status"] == "手机已配对"; }));
  json status = Parse(Get("/api/mobile-pair"));
  ASSERT_EQ(status["devices"].size(), 1u);
  EXPECT_EQ(status["devices"][0]["id"].get<std::string>().size(), 24u);
  // The device entry exists from pairing on, but its description stays null until the phone posts
  // it to /api/mobile/device below.
  EXPECT_TRUE(status["devices"][0]["device"].is_null());

  struct stat st {};
  ASSERT_EQ(::stat(Config("mobile-paired-device.json").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The phone finds its room and reaches the service's own routes.
  std::unique_ptr<testphone::Session> session = OpenSession(host, lasting);
  ASSERT_TRUE(session);
  const std::string auth = "workbench.tolv.invalid";
  // The spaces around the model are deliberate: the status further down must show it trimmed to
  // "Pixel 9".
  web::HTTP2Request device{.method = "POST",
                           .path = "/api/mobile/device",
                           .authority = auth,
                           .body = "{\"platform\":\"android\",\"model\":\"  Pixel 9  \"}"};
  device.header.Set("Content-Type", "application/json");
  // Replies are read by index in the order of the requests. The second and third differ only in
  // the authority, so the 403 comes from that check; the fourth shows that the pairing route
  // answers as not found when a phone posts to it.
  auto replies =
      session->Do({device,
                   {.path = "/api/mobile/browser/favorites", .authority = auth},
                   {.path = "/api/mobile/browser/favorites", .authority = "other.invalid"},
                   {.method = "POST", .path = "/api/mobile-pair", .authority = auth},
                   {.path = "/api/mobile/browser/history", .authority = auth}});
  ASSERT_TRUE(replies.has_value()) << replies.error().message();
  EXPECT_EQ((*replies)[0].status, 200) << (*replies)[0].body;
  EXPECT_EQ((*replies)[0].body, "{\"ok\":true}\n");
  EXPECT_EQ((*replies)[1].status, 200) << (*replies)[1].body;
  EXPECT_EQ((*replies)[1].body, "{\"items\":[],\"folders\":[]}\n");
  EXPECT_EQ((*replies)[2].status, 403);
  EXPECT_EQ((*replies)[2].body, "invalid mobile authority\n");
  EXPECT_EQ((*replies)[3].status, 404);
  EXPECT_EQ((*replies)[3].body, "404 page not found\n");
  // Without the guest the history is not there yet.
  EXPECT_EQ((*replies)[4].status, 409) << (*replies)[4].body;
  EXPECT_EQ((*replies)[4].body, "请在电脑启动 Tolv 后查看浏览历史。\n");
  // Read again after the phone described itself. This copy also supplies the id for the removal
  // below.
  status = Parse(Get("/api/mobile-pair"));
  EXPECT_EQ(status["device"], json({{"platform", "android"}, {"model", "Pixel 9"}}));

  // Straight to the listener, the same requests are not a phone's.
  auto direct = PostBytes("/api/mobile/device", "{\"platform\":\"android\",\"model\":\"x\"}",
                          "application/json");
  EXPECT_EQ(direct.status, 403);
  EXPECT_EQ(direct.body, "请通过已配对的手机连接\n");
  auto fav = Get("/api/mobile/browser/favorites");
  EXPECT_EQ(fav.status, 403);
  EXPECT_EQ(fav.body, "请用电脑的配对码或二维码连接后打开收藏夹。\n");

  auto history = Get("/api/mobile/browser/history");
  EXPECT_EQ(history.status, 403);
  EXPECT_EQ(history.body, "请通过电脑 Tolv 的二维码或配对码连接这台主机，再查看浏览历史。\n");

  // The made-up id has the 24 characters of a real one, so the 404 is about a device that is not
  // paired rather than an id of the wrong length.
  auto unknown = Delete("/api/mobile-pair?id=ffffffffffffffffffffffff");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "未找到已配对的设备\n");
  auto removed = Delete("/api/mobile-pair?id=" + status["devices"][0]["id"].get<std::string>());
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "{\"devices\":[],\"paired\":false}\n");
  // With the last device removed its file must be gone, so stat has to fail; st is not read again.
  EXPECT_NE(::stat(Config("mobile-paired-device.json").c_str(), &st), 0);
  session->Close();
}

// Requests are chosen to stop at different checks while no guest runs, which fixes the order of
// the checks as well as the texts.
TEST_F(PhoneLinkTest, SurfacesWithoutTheGuest) {
  std::unique_ptr<testphone::Session> session = PairAndOpen(8);
  ASSERT_TRUE(session);
  const std::string auth = "workbench.tolv.invalid";
  const std::string id = "11111111-1111-4111-8111-111111111111";
  auto post = [&](std::string path, std::string body) {
    web::HTTP2Request r{.method = "POST", .path = path, .authority = auth, .body = body};
    r.header.Set("Content-Type", "application/json");
    return r;
  };
  // The closing brace is left off so that a case can append members first, as the one with a
  // profile does.
  const std::string open = "{\"id\":\"" + id + "\",\"width\":400,\"height\":800";
  // A phone may not name a profile, and a width of 239 is refused, both before the guest is looked
  // for: the same open with width 400 and no profile gets as far as the 409. For uploads the
  // operation is checked before the session, so "bogus" gives 400 and a valid start gives 410,
  // though neither has a session.
  auto replies = session->Do(
      {{.path = "/api/mobile/browser/" + id + "/frame", .authority = auth},
       post("/api/mobile/browser/open", open + ",\"profile\":\"" + std::string(64, 'a') + "\"}"),
       post("/api/mobile/browser/open", "{\"id\":\"" + id + "\",\"width\":239,\"height\":800}"),
       post("/api/mobile/browser/open", open + "}"),
       post("/api/mobile/desktop/open", open + "}"),
       post("/api/mobile/desktop/" + id + "/upload", "{\"op\":\"bogus\"}"),
       post("/api/mobile/desktop/" + id + "/upload", "{\"op\":\"start\",\"size\":10}")});
  ASSERT_TRUE(replies.has_value()) << replies.error().message();
  // Status and text, in the order of the requests above; a case added there needs its row at the
  // same place here.
  const std::vector<std::pair<int, std::string>> want = {
      {410, "远程浏览器会话已结束，请重新打开\n"},
      {400, "图形会话请求无效\n"},
      {400, "操作参数或画面尺寸无效\n"},
      {409, "请在电脑启动 Tolv，并确保网络检查已放行。\n"},
      {409, "请在电脑启动 Tolv，并确保网络检查已放行。\n"},
      {400, "图片上传操作无效\n"},
      {410, "Claude Desktop 会话已结束，请重新打开\n"},
  };
  ASSERT_EQ(replies->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*replies)[i].status, want[i].first) << i << ": " << (*replies)[i].body;
    EXPECT_EQ((*replies)[i].body, want[i].second) << i;
  }
  // Straight to the listener, not a phone's.
  auto direct = PostBytes("/api/mobile/browser/open", open + "}", "application/json");
  EXPECT_EQ(direct.status, 403);
  EXPECT_EQ(direct.body, "请通过电脑 Tolv 的二维码或配对码连接这台主机，再打开远程浏览器。\n");
  session->Close();
}

// The browser surface with the stand-in guest up, its scripted browser
// controller answering the guest's side, and the gate open.
class PhoneSurfaceTest : public PhoneLinkTest {
 protected:
  // SetUp of the base class adds the relay's address to this object, so it must not be repeated
  // here.
  json Settings() const override { return {{"browser_home_url", kHome}}; }
  json Knobs() const override { return {{"phone", "real"}, {"gate", "open"}}; }

  // The base brings the service up first, then the guest starts, and the phone pairs last so that
  // session_ is ready for Send, Open and Frame.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PhoneLinkTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(StartGuest());
    session_ = PairAndOpen(9);
    ASSERT_TRUE(session_);
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, so there may be no session. It is closed before the
    // base class tears the rest down.
    if (session_) session_->Close();
    PhoneLinkTest::TearDown();
  }

  // The controller's replies for "POST <path>" (replacing earlier ones).
  void Script(const json& script) {
    // A false result means the write succeeded. The file is replaced whole, so a script naming one
    // path drops the others, and an empty object brings back the controller's default replies.
    ASSERT_FALSE(platform::WritePrivateFile(InstanceDir() + "/browser-controller-script.json",
                                            script.dump()));
  }
  // The bodies of the requests the controller logged with this path.
  std::vector<json> Reached(const std::string& path) {
    // The log is read from its start at each call and covers the whole test, so counts add up: a
    // test that opens again must expect the earlier opens too. Bodies come back in the order they
    // were logged.
    std::vector<json> out;
    std::ifstream in(InstanceDir() + "/browser-controller.jsonl");
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions yields a discarded value for a line that is still being
      // written; it is not an object and is skipped, and a later call can pick it up.
      json v = json::parse(line, nullptr, false);
      if (v.is_object() && v["path"] == path) out.push_back(v["body"]);
    }
    return out;
  }
  web::HTTP2Reply Send(std::string method, std::string path, std::string body = "") {
    web::HTTP2Request r{.method = method, .path = path, .authority = kAuthority, .body = body};
    if (method == "POST") r.header.Set("Content-Type", "application/json");
    auto replies = session_->Do({r});
    EXPECT_TRUE(replies.has_value()) << (replies ? "" : replies.error().message());
    // A failed exchange is recorded above and gives a default reply, so callers can compare fields
    // without checking first.
    if (!replies || replies->size() != 1) return {};
    return (*replies)[0];
  }
  web::HTTP2Reply Open(const std::string& id, const std::string& extra = "") {
    return Send("POST", "/api/mobile/browser/open",
                "{\"id\":\"" + id + "\",\"width\":400,\"height\":800" + extra + "}");
  }
  web::HTTP2Reply Frame(const std::string& id) {
    return Send("GET", "/api/mobile/browser/" + id + "/frame");
  }

  static constexpr const char* kHome = "https://home.example/";
  static constexpr const char* kAuthority = "workbench.tolv.invalid";
  std::unique_ptr<testphone::Session> session_;
};

TEST_F(PhoneSurfaceTest, BrowserOpenFrameAndTheHomePage) {
  // The ids in this file share the version digit 4 and between them use each variant digit a UUID
  // of this kind can have: 8, 9, a and b.
  const std::string id = "22222222-2222-4222-8222-222222222222";
  auto open = Open(id);
  ASSERT_EQ(open.status, 200) << open.body;
  // The guest's answer with action_frame added at its end, and no newline after it. The reply to a
  // repeated open, further down, is the service's own and ends in one.
  EXPECT_EQ(open.body, "{\"id\":\"" + id + "\",\"url\":\"" + kHome +
                           "\",\"title\":\"Stand-in page\",\"action_frame\":true}");
  std::vector<json> opens = Reached("/phone-browser/open");
  ASSERT_EQ(opens.size(), 1u);
  // The phone sent neither profile nor address: the service supplies a profile of 64 lowercase hex
  // digits and the configured home page.
  const std::string profile = opens[0].value("profile", "");
  EXPECT_EQ(profile.size(), 64u);
  EXPECT_EQ(profile.find_first_not_of("0123456789abcdef"), std::string::npos) << profile;
  EXPECT_EQ(opens[0]["url"], kHome);
  EXPECT_EQ(opens[0]["id"], id);

  // The live id again: no guest call.
  auto again = Open(id);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "{\"id\":\"" + id + "\",\"action_frame\":true}\n");
  // The count is still one, so the repeated open was answered without asking the guest.
  EXPECT_EQ(Reached("/phone-browser/open").size(), 1u);

  auto frame = Frame(id);
  ASSERT_EQ(frame.status, 200) << frame.body;
  json f = json::parse(frame.body, nullptr, false);
  EXPECT_EQ(f["frame"], "data:image/png;base64,AA==");
  EXPECT_TRUE(frame.body.ends_with(",\"action_frame\":true}")) << frame.body;
  EXPECT_EQ(Reached("/phone-browser/frame").size(), 1u);

  // Another id ends the first session (the guest sees its close); the home
  // page refused with 403 is tried once more without it.
  ASSERT_FALSE(platform::WritePrivateFile(InstanceDir() + "/phone-refused-url", kHome));
  const std::string other = "33333333-3333-4333-9333-333333333333";
  auto home = Open(other);
  ASSERT_EQ(home.status, 200) << home.body;
  EXPECT_EQ(home.body, "{\"id\":\"" + other +
                           "\",\"action_frame\":true,\"home_notice\":\"电脑的新标签页暂时无法在"
                           "手机上打开。可以输入公网网址或打开收藏夹。\"}\n");
  opens = Reached("/phone-browser/open");
  // One open for the first id, then two for this one: the attempt with the home page and the retry
  // without it.
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[1]["url"], kHome);
  // An absent address and an empty one are both accepted as "no home page".
  EXPECT_FALSE(opens[2].contains("url") && opens[2]["url"] != "") << opens[2].dump();
  // The close may be logged after the reply to the new open, so the log is polled.
  EXPECT_TRUE(e2e::Eventually([&] {
    for (const json& c : Reached("/phone-browser/close"))
      if (c.value("id", "") == id) return true;
    return false;
  }));
  EXPECT_EQ(Frame(id).status, 410);
}

TEST_F(PhoneSurfaceTest, GuestStatusesAndSizes) {
  const std::string id = "44444444-4444-4444-a444-444444444444";
  // An address given by the phone keeps the home page out of it, so the 403 row is passed on
  // instead of being tried again.
  const std::string url = ",\"url\":\"https://example.org/\"";
  struct Row {
    int guest;
    std::string body;  // the guest's reply body
    int status;
    std::string text;
  };
  // Most statuses pass through unchanged, but a guest's 404 becomes 409 and its 412 becomes 502.
  // The last row is valid JSON of 5008 bytes and is refused in the same way as text that is not
  // JSON.
  const std::vector<Row> rows = {
      {400, "{}", 400, "远程浏览器操作无效，请检查输入后再试"},
      {403, "{}", 403, "客机拒绝此次访问"},
      {404, "{}", 409, "当前客机未提供远程浏览器，请在电脑上更新环境"},
      {409, "{}", 409, "画面或焦点已变化，请查看最新画面后再操作"},
      {410, "{}", 410, "远程浏览器会话已结束，请重新打开"},
      {412, "{}", 502, "远程浏览器暂时不可用，请检查电脑上的环境"},
      {425, "{}", 425, "正在启动客机浏览器"},
      {426, "{}", 426, "请在电脑的 Tolv 中更新客机组件，再从手机打开 Claude Desktop。"},
      {501, "{}", 501, "请在电脑上更新 Tolv 环境"},
      {503, "{}", 503,
       "客机浏览器暂时无法启动，请稍后重新打开；若仍失败，请在电脑 Tolv 中检查并更新客机组件。"},
      {200, "not json", 502, "远程浏览器暂时不可用，请检查电脑上的环境"},
      {200, "{\"x\":\"" + std::string(5000, 'x') + "\"}", 502,
       "远程浏览器暂时不可用，请检查电脑上的环境"},
  };
  for (const Row& row : rows) {
    ASSERT_NO_FATAL_FAILURE(Script(
        {{"POST /phone-browser/open",
          {{"status", row.guest}, {"body", row.body}, {"content_type", "application/json"}}}}));
    // One id serves all the rows. That works only because a refused open leaves nothing behind:
    // with a live session the next open would be answered without the guest, and its scripted
    // status would not be seen.
    auto r = Open(id, url);
    EXPECT_EQ(r.status, row.status) << row.guest << " " << r.body;
    EXPECT_EQ(r.body, row.text + "\n") << row.guest;
    // A refused open leaves no session.
    EXPECT_EQ(Frame(id).status, 410) << row.guest;
  }

  // A frame over the guest cap, then one that grows over it through the
  // added member: both 502, the session kept.
  ASSERT_NO_FATAL_FAILURE(Script(json::object()));
  ASSERT_EQ(Open(id, url).status, 200);
  const size_t cap = 3 * 1024 * 1024;
  // The wrapping {"p":""} takes 8 bytes, so the result is exactly n bytes long.
  auto sized = [](size_t n) { return "{\"p\":\"" + std::string(n - 8, 'p') + "\"}"; };
  // One byte over the cap as the guest sends it.
  ASSERT_NO_FATAL_FAILURE(Script({{"POST /phone-browser/frame", {{"body", sized(cap + 1)}}}}));
  auto over = Frame(id);
  EXPECT_EQ(over.status, 502);
  EXPECT_EQ(over.body, "远程浏览器暂时不可用，请检查电脑上的环境\n");
  // This body is under the cap by 4 bytes, but ,"action_frame":true adds 20, which puts the result
  // 16 over. The text differs from the one above, which tells the two limits apart.
  ASSERT_NO_FATAL_FAILURE(Script({{"POST /phone-browser/frame", {{"body", sized(cap - 4)}}}}));
  auto grown = Frame(id);
  EXPECT_EQ(grown.status, 502);
  EXPECT_EQ(grown.body, "客机画面超过传输大小限制，请重新读取\n");
  ASSERT_NO_FATAL_FAILURE(Script(json::object()));
  // No open in between: the same session answers again once the frames are of normal size.
  EXPECT_EQ(Frame(id).status, 200);

  // A frame answered 503 retires the browser.
  ASSERT_NO_FATAL_FAILURE(Script({{"POST /phone-browser/frame", {{"status", 503}}}}));
  EXPECT_EQ(Frame(id).status, 503);
  ASSERT_NO_FATAL_FAILURE(Script(json::object()));
  // The controller would answer normally again, so the 410 shows that the session itself is gone.
  EXPECT_EQ(Frame(id).status, 410);
}

TEST_F(PhoneSurfaceTest, AStaleGateEndsTheSession) {
  const std::string id = "55555555-5555-4555-b555-555555555555";
  ASSERT_EQ(Open(id).status, 200);
  ASSERT_EQ(Frame(id).status, 200);
  // Rewritten while the service runs; the very next frame must already meet the stale gate.
  ASSERT_NO_FATAL_FAILURE(WriteConfig("harness.json", {{"phone", "real"}, {"gate", "stale"}}));
  auto stale = Frame(id);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, "请在电脑启动 Tolv，并确保网络检查已放行。\n");
  EXPECT_TRUE(e2e::Eventually([&] {
    for (const json& c : Reached("/phone-browser/close"))
      if (c.value("id", "") == id) return true;
    return false;
  }));
  ASSERT_NO_FATAL_FAILURE(WriteConfig("harness.json", {{"phone", "real"}, {"gate", "open"}}));
  // Opening the gate again does not revive the session: the phone has to open a new one.
  EXPECT_EQ(Frame(id).status, 410);
}

TEST_F(PhoneSurfaceTest, OneDesktopForAllPhonesWithItsCapabilities) {
  const std::string id = "66666666-6666-4666-8666-666666666666";
  const std::string open = "{\"id\":\"" + id + "\",\"width\":400,\"height\":800}";
  auto opened = Send("POST", "/api/mobile/desktop/open", open);
  ASSERT_EQ(opened.status, 200) << opened.body;
  auto frame = Send("GET", "/api/mobile/desktop/" + id + "/frame");
  ASSERT_EQ(frame.status, 200) << frame.body;
  json f = json::parse(frame.body, nullptr, false);
  // The controls the guest names, and the upload always.
  EXPECT_EQ(f.value("pixel_ratio_supported", false), true) << frame.body;
  EXPECT_EQ(f.value("quality_supported", false), true) << frame.body;
  EXPECT_EQ(f.value("photo_upload_supported", false), true) << frame.body;
  EXPECT_FALSE(f.contains("action_frame")) << frame.body;
  EXPECT_FALSE(f.contains("frame_tag_supported")) << frame.body;

  // A second phone takes the one desktop.
  std::unique_ptr<testphone::Session> second = PairAndOpen(10);
  ASSERT_TRUE(second);
  const std::string other = "77777777-7777-4777-9777-777777777777";
  // Built by hand because Send uses session_, the first phone.
  web::HTTP2Request take{.method = "POST",
                         .path = "/api/mobile/desktop/open",
                         .authority = kAuthority,
                         .body = "{\"id\":\"" + other + "\",\"width\":400,\"height\":800}"};
  take.header.Set("Content-Type", "application/json");
  auto taken = second->Do({take});
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_EQ((*taken)[0].status, 200) << (*taken)[0].body;
  // Asked by the first phone with its old id, which ended when the second phone opened the
  // desktop. The text has no space after "Desktop", unlike the upload route's.
  auto ended = Send("GET", "/api/mobile/desktop/" + id + "/frame");
  EXPECT_EQ(ended.status, 410);
  EXPECT_EQ(ended.body, "Claude Desktop会话已结束，请重新打开\n");
  second->Close();
}

TEST_F(PhoneSurfaceTest, DesktopOpenStatuses) {
  const std::string id = "88888888-8888-4888-a888-888888888888";
  const std::string open = "{\"id\":\"" + id + "\",\"width\":400,\"height\":800}";
  const std::string frame = "/api/mobile/desktop/" + id + "/frame";
  // The texts are the desktop's own: 501 asks for Claude Desktop to be installed, where the
  // browser's speaks of updating the environment.
  const std::vector<std::tuple<int, int, std::string>> rows = {
      {426, 426, "请在电脑的 Tolv 中更新客机组件，再从手机打开 Claude Desktop。"},
      {501, 501, "请先在电脑的 Tolv 中安装 Claude Desktop，再从手机打开"},
      {404, 409, "当前客机未提供Claude Desktop，请在电脑上更新环境"},
  };
  for (const auto& [guest, status, text] : rows) {
    ASSERT_NO_FATAL_FAILURE(Script({{"POST /phone-desktop/open", {{"status", guest}}}}));
    auto r = Send("POST", "/api/mobile/desktop/open", open);
    EXPECT_EQ(r.status, status) << guest << " " << r.body;
    EXPECT_EQ(r.body, text + "\n") << guest;
    EXPECT_EQ(Send("GET", frame).status, 410) << guest;
  }

  // Claude Desktop down: its start runs as the desktop's job, the frames
  // wait for it, and its failure (this account is not signed in) ends the
  // session.
  ASSERT_NO_FATAL_FAILURE(Script({{"POST /phone-desktop/open", {{"status", 412}}}}));
  auto started = Send("POST", "/api/mobile/desktop/open", open);
  EXPECT_EQ(started.status, 200) << started.body;
  // The service's own short reply: it comes back while the start is still under way.
  EXPECT_EQ(started.body, "{\"id\":\"" + id + "\"}\n");
  // Kept outside the lambda so that the reply which ended the wait can be checked afterwards.
  web::HTTP2Reply waited;
  ASSERT_TRUE(e2e::Eventually([&] {
    waited = Send("GET", frame);
    // 425 means still starting; any other status ends the wait.
    return waited.status != 425;
  }));
  EXPECT_EQ(waited.status, 502) << waited.body;
  EXPECT_EQ(waited.body, "电脑上的 Claude Desktop 未能启动，请在电脑上查看操作详情\n");
  // The job is still listed after it failed, so its kind and initiator can be read here.
  json job = Parse(Get("/api/status"))["job"];
  EXPECT_EQ(job["kind"], "claude-desktop-start") << job.dump();
  EXPECT_EQ(job["initiator"], "desktop") << job.dump();
  // The failure is told once, as the 502 above; after that the session is simply gone.
  EXPECT_EQ(Send("GET", frame).status, 410);
}

TEST_F(PhoneSurfaceTest, HistoryThroughTheGuest) {
  ASSERT_NO_FATAL_FAILURE(
      Script({{"POST /phone-browser/history", {{"body", {{"items", json::array()}}}}}}));
  auto list = Send("GET", "/api/mobile/browser/history");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body, "{\"items\":[]}");
  auto clear = Send("POST", "/api/mobile/browser/history", "{\"mode\":\"clear\"}");
  EXPECT_EQ(clear.status, 200) << clear.body;
  std::vector<json> asked = Reached("/phone-browser/history");
  // Listing and clearing reach the guest at the same path and differ only in the mode. The phone
  // named no range, so the "all" below was added by the service, and both requests carry the same
  // profile.
  ASSERT_EQ(asked.size(), 2u);
  const std::string profile = asked[0].value("profile", "");
  EXPECT_EQ(profile.size(), 64u);
  EXPECT_EQ(profile.find_first_not_of("0123456789abcdef"), std::string::npos) << profile;
  EXPECT_EQ(asked[0]["mode"], "list") << asked[0].dump();
  EXPECT_EQ(asked[1]["mode"], "clear");
  EXPECT_EQ(asked[1]["range"], "all") << asked[1].dump();
  EXPECT_EQ(asked[1]["profile"], profile);

  // Here a guest's 404 stays a 404, unlike for an open, where it becomes 409.
  const std::vector<std::tuple<int, std::string, int, std::string>> rows = {
      {404, "{}", 404, "当前客机暂不支持浏览历史，请在电脑上更新环境。"},
      {200, "not json", 502, "客机返回的浏览历史无效"},
  };
  for (const auto& [guest, body, status, text] : rows) {
    ASSERT_NO_FATAL_FAILURE(
        Script({{"POST /phone-browser/history", {{"status", guest}, {"body", body}}}}));
    auto r = Send("GET", "/api/mobile/browser/history");
    EXPECT_EQ(r.status, status) << guest;
    EXPECT_EQ(r.body, text + "\n") << guest;
  }
}

}  // namespace
}  // namespace tolv
