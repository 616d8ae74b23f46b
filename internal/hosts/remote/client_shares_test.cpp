// Folder shares through the gateway's routes, against a stand-in remote
// service that takes the share stream and confirms the mount, with a folder
// share that records what it served.
#include "internal/hosts/remote/client_shares.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>

#include "internal/foundation/platform/test_util.h"
#include "internal/hosts/remote/gateway.h"
#include "internal/hosts/remote/gateway_test_util.h"
#include "internal/foundation/web/test_server.h"

namespace tolv::hosts::remote {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::RecordingShares;
using testing::RemoteSide;
using testing::StandInConnector;
using testing::WaitState;

// Host below gives the gateway this value as its controller token. Share sends it unless told
// otherwise, and the two token cases of BadInputRegistersNothing send something else to get a 403.
constexpr std::string_view kToken = "controller-token-of-this-service";
// The same text is expected whether the remote side refuses the stream, answers with the wrong
// upgrade, stays silent or loses the creating request. A route's reply adds a newline to it; an
// error taken straight from ClientShares does not.
constexpr std::string_view kNotConfirmed =
    "云端未确认项目挂载，请检查 Tolv 是否已解锁、环境是否已启动";

// Runs a whole Gateway against side_, so a test speaks to it through routes as a client would. A
// test usually calls Connect, passes the connection id on to Share or Send, then compares the
// reply with three counters: the shares in the table, the folders still open, and the streams the
// remote side saw.
class ClientSharesTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Replies carry the resolved folder, and tests compare them with paths built from dir_. If the
    // temporary directory were reached through a symbolic link, an unresolved dir_ would not match
    // them.
    dir_ = fs::canonical(dir_).string();
    config_ = dir_ + "/config";
    fs::create_directories(config_);
    // Started before the connector, which needs its URL.
    remote_ = std::make_unique<web::testing::TestServer>(
        [this](web::ResponseWriter& w, web::Request& r) { side_.Handle(w, r); });
    connector_ = std::make_unique<StandInConnector>(remote_->URL(""));
    // Without this capability the share routes answer 409 whatever they are sent;
    // SessionAndCapability takes it away to show that.
    connector_->SetCapabilities({{"client_project_share", true}});
    GatewayOptions options;
    options.config_dir = config_;
    options.client_only = true;
    options.client_platform = "linux";
    options.connect = connector_->Func();
    // before_open_ is looked up at the moment a folder is opened, and hold_ is handed over by
    // address. A test can therefore set either one after the gateway has been built.
    options.open_folder_share = [this, open = RecordingShares(&open_shares_, &hold_)](
                                    const std::string& folder, bool readonly) {
      if (before_open_) before_open_(folder);
      return open(folder, readonly);
    };
    // The drain says when it starts waiting for the shares it ends.
    events_ = std::make_unique<testing::RemoteEventLog>(dir_);
    // A held share is let go by the message that starts with "ending ", so a test that sets hold_
    // sees its share end only if the drain really began. With hold_ empty the message is just
    // logged.
    events_->Watch([this](const std::string&, const std::string& message) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(message);
      if (message.starts_with("ending ") && hold_) hold_->notify();
    });
    // Bounds the case that is never confirmed to about two seconds, while the 5 ms retry lets good
    // shares become ready quickly.
    options.share_confirm_window = 2s;
    options.share_confirm_retry = 5ms;
    gw_ = std::make_unique<Gateway>(std::move(options), std::make_shared<Host>());
  }
  // The order matters. hold_ is notified first, because destroying the gateway waits for shares
  // that may still be held. The folder count is read once the gateway is gone, so a folder left
  // open by any test fails here. The server and the event log outlive the gateway that uses them.
  void TearDown() override {
    if (hold_) hold_->notify();
    gw_.reset();
    EXPECT_EQ(open_shares_.load(), 0);
    remote_.reset();
    events_.reset();
    TempDirTest::TearDown();
  }

  // The service's side: the controller token of the folder picker.
  class Host : public GatewayHost {
   public:
    std::string ControllerToken() override { return std::string(kToken); }
  };

  // Saves a host and connects to it. The 202 means that connecting goes on after the reply, so the
  // state is awaited before the id is returned. Share routes need that id: an empty one is
  // answered with 409.
  std::string Connect() {
    auto saved = Send("POST", "hosts",
                      R"({"name":"box","host":"h.example","port":22,"user":"u",)"
                      R"("auth":{"kind":"agent"}})");
    EXPECT_EQ(saved.status(), 200) << saved.body();
    std::string host = json::Value::parse(saved.body())["id"].get<std::string>();
    EXPECT_EQ(Send("POST", "connect", R"({"host_id":")" + host + R"(","passphrase":""})").status(),
              202);
    auto state = WaitState(*gw_, [](const ConnectionState& s) { return s.state == "connected"; });
    EXPECT_EQ(state.state, "connected");
    return state.connection_id;
  }

  web::ResponseRecorder Send(std::string method, std::string path, std::string body = "",
                             std::string connection = "") {
    return testing::SendClientRoute(*gw_, method, path, body, connection);
  }

  // Builds the body as a JSON value, so a folder name with special characters is escaped. A case
  // that needs a malformed or incomplete body uses Send directly.
  web::ResponseRecorder Share(const std::string& conn, const std::string& folder, bool readonly,
                              std::string token = std::string(kToken)) {
    json::Value body = {{"token", token}, {"path", folder}, {"readonly", readonly}};
    return Send("POST", "project-shares", body.dump(), conn);
  }

  std::string Folder(const std::string& rel) {
    fs::create_directories(dir_ + "/" + rel);
    return dir_ + "/" + rel;
  }

  std::string config_;
  RemoteSide side_;
  // Folders opened and not yet released: after two shares and one delete it reads 1. It is atomic
  // because shares are served on the gateway's stream tasks while the test reads it.
  std::atomic<int> open_shares_{0};
  std::function<void(const std::string&)> before_open_;
  // Set by a test: shares opened from then on end their serving only once
  // it is notified.
  std::shared_ptr<base::Signal> hold_;
  std::mutex log_mu_;
  std::vector<std::string> log_;  // guarded by log_mu_
  std::unique_ptr<testing::RemoteEventLog> events_;  // fills log_
  std::unique_ptr<web::testing::TestServer> remote_;
  std::unique_ptr<StandInConnector> connector_;
  std::unique_ptr<Gateway> gw_;
};

// b is shared before a on purpose: a list in order of creation would give b first, so the check
// further down proves the sorting by path.
TEST_F(ClientSharesTest, CreateListAndDelete) {
  const std::string conn = Connect();
  const std::string b = Folder("b-project"), a = Folder("a-project");
  auto first = Share(conn, b, false);
  ASSERT_EQ(first.status(), 200) << first.body();
  auto share = json::Value::parse(first.body());
  const std::string id = share["id"].get<std::string>();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Compared as text and not as parsed JSON, which also fixes the order of the fields, id, path,
  // guest_path, readonly, and the newline at the end.
  EXPECT_EQ(first.body(), R"({"id":")" + id + R"(","path":")" + b +
                              R"(","guest_path":"/run/client-projects/)" + id +
                              "\",\"readonly\":false}\n");
  auto second = Share(conn, a, true);
  ASSERT_EQ(second.status(), 200) << second.body();
  EXPECT_EQ(side_.OpenStreams(), 2);

  // Listed by path.
  auto list = json::Value::parse(Send("GET", "project-shares", "", conn).body());
  ASSERT_EQ(list["shares"].size(), 2u);
  EXPECT_EQ(list["shares"][0]["path"], a);
  EXPECT_EQ(list["shares"][0]["readonly"], true);
  EXPECT_EQ(list["shares"][1]["path"], b);

  // Deleting waits until the share is gone, so the counts below are read at once, without polling.
  auto del = Send("DELETE", "project-shares/" + id, "", conn);
  EXPECT_EQ(del.status(), 200);
  EXPECT_EQ(del.body(), "{\"ok\":true}\n");
  // The stream is closed by the time the reply is out.
  EXPECT_EQ(gw_->client_shares().Count(), 1u);
  EXPECT_EQ(open_shares_.load(), 1);
  auto after = json::Value::parse(Send("GET", "project-shares", "", conn).body());
  ASSERT_EQ(after["shares"].size(), 1u);
  EXPECT_EQ(after["shares"][0]["path"], a);
  // An id that is gone, or never was, is not found.
  EXPECT_EQ(Send("DELETE", "project-shares/" + id, "", conn).status(), 404);
  EXPECT_EQ(Send("DELETE", "project-shares/", "", conn).status(), 404);
}

// A refusal has to come before anything is done for the share. The three counters are checked once
// after the loop, since a single entry, request or folder left by any case would still show there.
TEST_F(ClientSharesTest, BadInputRegistersNothing) {
  const std::string conn = Connect();
  const std::string ok = Folder("ok");
  Folder("repo/.git/objects");
  // The home directory case needs a real path from the environment; without HOME the test stops
  // here instead of sending a null path.
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);

  // The body is kept as text so that a case can leave a field out, as "no permission" does with
  // readonly. In the last case the path alone has 1 + 16384 = 16385 characters, which puts the
  // body over the limit whatever the other fields add.
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"wrong token", json::Value{{"token", "nope"}, {"path", ok}, {"readonly", true}}.dump(), 403,
       "请使用本机 Tolv 的文件夹选择器授权"},
      {"empty token", json::Value{{"token", ""}, {"path", ok}, {"readonly", true}}.dump(), 403,
       "请使用本机 Tolv 的文件夹选择器授权"},
      {"no permission", json::Value{{"token", kToken}, {"path", ok}}.dump(), 400, "请选择共享权限"},
      {"relative", json::Value{{"token", kToken}, {"path", "ok"}, {"readonly", true}}.dump(), 400,
       "请选择本机项目的绝对路径"},
      {"system", json::Value{{"token", kToken}, {"path", "/etc"}, {"readonly", true}}.dump(), 400,
       "系统目录不能共享"},
      {"system inside",
       json::Value{{"token", kToken}, {"path", "/usr/share"}, {"readonly", true}}.dump(), 400,
       "系统目录不能共享"},
      {"home", json::Value{{"token", kToken}, {"path", home}, {"readonly", true}}.dump(), 400,
       "请选择具体项目，不要共享主目录、Tolv 配置或包含配置的上级目录"},
      {"in .git",
       json::Value{{"token", kToken}, {"path", dir_ + "/repo/.git/objects"}, {"readonly", true}}
           .dump(),
       400, "请选择项目根目录，不要共享 Git 等版本控制元数据目录"},
      {"missing",
       json::Value{{"token", kToken}, {"path", dir_ + "/none"}, {"readonly", true}}.dump(), 400,
       "本机项目目录无法访问"},
      // The request body is small; a larger one is not read to its end.
      {"too large",
       json::Value{
           {"token", kToken}, {"path", "/" + std::string(16 * 1024, 'x')}, {"readonly", true}}
           .dump(),
       400, "请求格式无效：请求体超过 16384 字节"},
  };
  for (const Case& c : cases) {
    auto w = Send("POST", "project-shares", c.body, conn);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.text + "\n") << c.name;
    // The token is never echoed.
    EXPECT_EQ(w.body().find(kToken), std::string::npos) << c.name;
  }
  EXPECT_EQ(gw_->client_shares().Count(), 0u);
  EXPECT_EQ(side_.posts.load(), 0);
  EXPECT_EQ(open_shares_.load(), 0);
}

// On one connection two shares may overlap when both are read-only and their folders differ. So
// p/inner under the writable p is refused, a writable q/inner under the read-only q is refused, a
// second q is refused with another text, and a read-only q/inner passes. That leaves p, q and
// q/inner.
TEST_F(ClientSharesTest, OverlapsDuplicatesAndLimit) {
  const std::string conn = Connect();
  const std::string p = Folder("p"), nested = Folder("p/inner");
  ASSERT_EQ(Share(conn, p, false).status(), 200);
  // A read share of a folder under a write share overlaps it, in either order.
  auto over = Share(conn, nested, true);
  EXPECT_EQ(over.status(), 400);
  EXPECT_EQ(over.body(), "此目录与已有共享重叠，请先停止原共享再授予读写权限\n");
  auto q = Folder("q"), q_inner = Folder("q/inner");
  ASSERT_EQ(Share(conn, q, true).status(), 200);
  EXPECT_EQ(Share(conn, q_inner, false).body(),
            "此目录与已有共享重叠，请先停止原共享再授予读写权限\n");
  // The same folder read-only twice.
  EXPECT_EQ(Share(conn, q, true).body(), "此目录正在共享，请先停止原共享再调整权限\n");
  // Nested read-only shares are fine.
  ASSERT_EQ(Share(conn, q_inner, true).status(), 200);
  EXPECT_EQ(gw_->client_shares().Count(), 3u);

  // Starts at 3 and adds 13 read-only siblings, numbers 3 to 15, which makes 16, the value of
  // kMaxShares. "many/last" overlaps none of them, so its refusal can come from the limit alone.
  for (int i = gw_->client_shares().Count(); i < 16; ++i) {
    ASSERT_EQ(Share(conn, Folder("many/" + std::to_string(i)), true).status(), 200) << i;
  }
  auto full = Share(conn, Folder("many/last"), true);
  EXPECT_EQ(full.status(), 400);
  EXPECT_EQ(full.body(), "同时共享的项目已达上限\n");
  EXPECT_EQ(gw_->client_shares().Count(), 16u);
  EXPECT_EQ(open_shares_.load(), 16);
}

// The first three cases each spoil one part of the exchange: the confirmation, the status, or the
// name of the upgrade. In the second and third the remote side would confirm, which shows that a
// confirmation does not make up for a wrong answer to the stream. The last case shows that the
// upgrade's name is matched without regard to case.
TEST_F(ClientSharesTest, RemoteThatDoesNotConfirm) {
  const std::string conn = Connect();
  const std::string folder = Folder("p");
  struct Case {
    std::string name;
    int post_status;
    std::string upgrade;
    bool confirm;
    bool accepted;
  } cases[] = {
      {"never confirms", 101, "tolv-sftp-v1", false, false},
      {"no upgrade", 200, "", true, false},
      {"websocket", 101, "websocket", true, false},
      {"upper case", 101, "TOLV-SFTP-V1", true, true},
  };
  for (const Case& c : cases) {
    {
      // The server's handler reads these fields on threads of its own, hence the lock. They take
      // effect with the next share.
      std::lock_guard lock(side_.mu);
      side_.post_status = c.post_status;
      side_.upgrade = c.upgrade;
      side_.confirm = c.confirm;
    }
    // The same folder is shared writable in each round, so a share left over from one case would
    // make the next fail with the overlap text.
    auto w = Share(conn, folder, false);
    if (c.accepted) {
      EXPECT_EQ(w.status(), 200) << c.name << ": " << w.body();
      auto id = json::Value::parse(w.body())["id"].get<std::string>();
      EXPECT_EQ(Send("DELETE", "project-shares/" + id, "", conn).status(), 200);
    } else {
      EXPECT_EQ(w.status(), 400) << c.name;
      EXPECT_EQ(w.body(), std::string(kNotConfirmed) + "\n") << c.name;
    }
    EXPECT_EQ(Send("GET", "project-shares", "", conn).body(), "{\"shares\":[]}\n") << c.name;
    EXPECT_EQ(gw_->client_shares().Count(), 0u) << c.name;
    EXPECT_EQ(open_shares_.load(), 0) << c.name;
  }
}

// The swap happens after the folder was checked and before it is opened, so the path is still
// right and the directory behind it is not. Renaming the old one instead of deleting it keeps its
// inode in use, so the new directory cannot be given the same number and the identities must
// differ.
TEST_F(ClientSharesTest, FolderSwappedBeforeOpening) {
  const std::string conn = Connect();
  const std::string folder = Folder("p");
  before_open_ = [&](const std::string& f) {
    fs::rename(f, dir_ + "/p-old");
    fs::create_directory(f);
  };
  auto w = Share(conn, folder, false);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "所选目录已变化，请重新选择\n");
  EXPECT_EQ(gw_->client_shares().Count(), 0u);
  // The identity is compared before the stream is requested, so the remote side hears nothing of
  // the refused folder.
  EXPECT_EQ(side_.posts.load(), 0);
}

// Shows the order of the checks. A missing connection is reported first; then the capability,
// ahead of the request's content: "{}" has no token and would otherwise give 403, and the unknown
// id 0123 would give 404.
TEST_F(ClientSharesTest, SessionAndCapability) {
  const std::string folder = Folder("p");
  auto none = Share("", folder, false);
  EXPECT_EQ(none.status(), 409);
  EXPECT_EQ(none.body(), "工作环境已切换，请重新选择项目\n");
  connector_->SetCapabilities({});
  const std::string conn = Connect();
  for (auto [method, path] : {std::pair{"GET", "project-shares"},
                              {"POST", "project-shares"},
                              {"DELETE", "project-shares/0123"}}) {
    // method is a const char*, so it is compared through a std::string; comparing it with a
    // literal would compare addresses.
    auto w = Send(method, path, method == std::string("POST") ? "{}" : "", conn);
    EXPECT_EQ(w.status(), 409) << method;
    EXPECT_EQ(w.body(), "此云端 Tolv 尚不支持共享本机项目\n") << method;
  }
}

TEST_F(ClientSharesTest, DisconnectEndsEveryShare) {
  std::string conn = Connect();
  ASSERT_EQ(Share(conn, Folder("one"), false).status(), 200);
  ASSERT_EQ(Share(conn, Folder("two"), true).status(), 200);
  EXPECT_EQ(side_.OpenStreams(), 2);
  ASSERT_EQ(Send("POST", "disconnect", R"({"connection_id":")" + conn + R"("})").status(), 200);
  // The drain after the disconnect waited for both streams to end.
  EXPECT_EQ(gw_->client_shares().Count(), 0u);
  EXPECT_EQ(open_shares_.load(), 0);
  // The remote side counts the end of a stream on its own thread, which may lag behind the
  // gateway. The wait gives it up to 500 times 2 ms, about one second.
  for (int i = 0; i < 500 && side_.streams_ended.load() < 2; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(side_.streams_ended.load(), 2);

  // A new connection to the same host starts without the shares of the earlier one.
  conn = Connect();
  EXPECT_EQ(Send("GET", "project-shares", "", conn).body(), "{\"shares\":[]}\n");
}

TEST_F(ClientSharesTest, ASwitchRequestThatFailsStillEndsTheSharesOfAClosedConnection) {
  // The shares' clean-up waits until the drain has begun: only a drain can
  // end them before the request returns.
  hold_ = std::make_shared<base::Signal>();
  const std::string conn = Connect();
  ASSERT_EQ(Share(conn, Folder("one"), true).status(), 200);
  // Takes the session itself, because closing it through a route would run the drain that this
  // test wants to see later.
  auto session = gw_->manager().Acquire(conn);
  ASSERT_TRUE(session);
  (void)(*session)->Close();  // the connection ends on its own
  // The connection has ended but the share is still in the table, since its serving waits for
  // hold_. Without the hold it might already be gone here, and the test would prove nothing about
  // the refused request.
  ASSERT_EQ(gw_->client_shares().Count(), 1u);

  // A disconnect without a body is refused, and the share still ends with it.
  auto refused = Send("POST", "disconnect");
  EXPECT_EQ(refused.status(), 415);
  EXPECT_EQ(gw_->client_shares().Count(), 0u);
  EXPECT_EQ(open_shares_.load(), 0);
  // Held to the end of the test body and released before TearDown runs, so the watcher can still
  // log while the gateway closes.
  std::lock_guard lock(log_mu_);
  EXPECT_NE(std::find(log_.begin(), log_.end(), "ending 1 folder share(s) whose connection has ended"),
            log_.end());
}

TEST_F(ClientSharesTest, ClosingTheGatewayEndsShares) {
  const std::string conn = Connect();
  ASSERT_EQ(Share(conn, Folder("one"), false).status(), 200);
  gw_->Close();
  EXPECT_EQ(gw_->client_shares().Count(), 0u);
  EXPECT_EQ(open_shares_.load(), 0);
}

// The table itself, with two sessions at once (the gateway holds only one
// connection at a time).
class ClientSharesTableTest : public platform::testing::TempDirTest {
 protected:
  // Builds ClientShares without a gateway, with mu_ in the place of the gateway's lock. The
  // confirm window is longer than in the other fixture, as no test here waits for it to run out.
  void SetUp() override {
    TempDirTest::SetUp();
    dir_ = fs::canonical(dir_).string();
    fs::create_directories(dir_ + "/config");
    remote_ = std::make_unique<web::testing::TestServer>(
        [this](web::ResponseWriter& w, web::Request& r) { side_.Handle(w, r); });
    ClientSharesOptions o;
    o.config_dir = dir_ + "/config";
    o.open_share = RecordingShares(&open_shares_);
    o.confirm_window = 5s;
    o.confirm_retry = 5ms;
    shares_ = std::make_unique<ClientShares>(mu_, std::move(o));
  }
  // Destroying the table ends its shares and joins their tasks, which still talk to the server; so
  // the table goes before the server does.
  void TearDown() override {
    shares_.reset();
    EXPECT_EQ(open_shares_.load(), 0);
    remote_.reset();
    TempDirTest::TearDown();
  }

  // A session of its own, with its cancel function.
  std::pair<std::shared_ptr<Session>, base::CancelFunc> NewSession() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Closing the session cancels its context. The same cancel is also returned, so a test can end
    // the connection without calling Close.
    auto s = std::make_shared<Session>(ctx, PublicManifest{}, remote_->URL(""), [cancel] {
      cancel();
      return base::Error{};
    });
    s->transport = std::make_shared<web::Transport>();
    return {s, cancel};
  }

  // Calling it again for a folder that exists does no harm, which lets a test name the same folder
  // in two shares.
  std::string Folder(const std::string& rel) {
    fs::create_directories(dir_ + "/" + rel);
    return dir_ + "/" + rel;
  }

  // ClientShares keeps a reference to this lock, so it is declared ahead of shares_ and outlives
  // it.
  std::mutex mu_;
  RemoteSide side_;
  std::atomic<int> open_shares_{0};
  std::unique_ptr<web::testing::TestServer> remote_;
  std::unique_ptr<ClientShares> shares_;
};

// Three shares pass: a's folder on session a, and the folders b and a on session b. Ending session
// a therefore leaves two, and folder a stays shared through b.
TEST_F(ClientSharesTableTest, SharesBelongToTheirSession) {
  auto [a, end_a] = NewSession();
  auto [b, end_b] = NewSession();
  const base::Context bg = base::Context::Background();
  auto sa = shares_->Create(bg, a, Folder("a"), true);
  ASSERT_TRUE(sa) << sa.error().message();
  auto sb = shares_->Create(bg, b, Folder("b"), true);
  ASSERT_TRUE(sb) << sb.error().message();
  // A read share of the same folder on another connection is allowed; a
  // write share overlapping any connection's share is not.
  auto twice = shares_->Create(bg, b, Folder("a"), true);
  ASSERT_TRUE(twice) << twice.error().message();
  // a/x lies inside folder a, which both sessions share read-only. The overlap rule for writable
  // shares looks at the whole table and not just at the asking session.
  auto over = shares_->Create(bg, b, Folder("a/x"), false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "此目录与已有共享重叠，请先停止原共享再授予读写权限");

  ASSERT_EQ(shares_->List(a).size(), 1u);
  EXPECT_EQ(shares_->List(b).size(), 2u);
  // Another connection's id is not found, and its share goes on.
  EXPECT_FALSE(shares_->End(b, sa->id));
  EXPECT_EQ(shares_->List(a).size(), 1u);

  // The drain ends only the shares whose connection has ended.
  end_a();
  shares_->DrainClosed();
  EXPECT_EQ(shares_->Count(), 2u);
  EXPECT_TRUE(shares_->List(a).empty());
  EXPECT_EQ(shares_->List(b).size(), 2u);
  EXPECT_EQ(open_shares_.load(), 2);
  end_b();
}

TEST_F(ClientSharesTableTest, ARequestThatGoesAwayEndsItsShare) {
  auto [s, end] = NewSession();
  {
    std::lock_guard lock(side_.mu);
    side_.confirm = false;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Create blocks until the share is confirmed or given up, so the cancelling has to come from
  // another thread. With confirm off, the share cannot become ready first.
  std::thread leave([&, cancel = cancel] {
    // Once the stream is open, the creating request goes away.
    while (side_.OpenStreams() == 0) std::this_thread::sleep_for(2ms);
    cancel();
  });
  auto share = shares_->Create(ctx, s, Folder("p"), false);
  leave.join();
  ASSERT_FALSE(share);
  EXPECT_EQ(share.error().message(), kNotConfirmed);
  // Nothing is left: no grant, no open folder, and the stream is closed.
  EXPECT_EQ(shares_->Count(), 0u);
  EXPECT_EQ(open_shares_.load(), 0);
  // The remote side notices the closed stream in its own time, so this is polled, unlike the table
  // and the folder count above.
  for (int i = 0; i < 500 && side_.OpenStreams() > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(side_.OpenStreams(), 0);
  // A request that has already gone never registers.
  auto gone = shares_->Create(ctx, s, Folder("q"), false);
  // ctx is still cancelled here. The text differs from the first failure because the request is
  // turned away before a stream is opened.
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "工作环境已切换，请刷新后重试");
  end();
}

}  // namespace
}  // namespace tolv::hosts::remote
