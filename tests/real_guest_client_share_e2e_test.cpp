// A folder of a client computer mounted in the real guest through the real
// `tolv serve` (tests/fixtures/real_guest_service.h): the test plays the
// client's side of a folder share as the client program does it (the POST
// that upgrades to tolv-sftp-v1 with the page's session, then the cloud
// share of the sharing area serving the folder on that stream), and checks
// the mount inside the guest: files seen both ways, writes refused on a
// read-only share, a link out of the folder refused, and the mount gone
// once the stream ends.
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/foundation/json/nlohmann.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/sharing/folders/share.h"
#include "internal/foundation/web/fd_conn.h"
#include "tests/fixtures/real_guest.h"
#include "tests/fixtures/real_guest_service.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/sshd_fixture.h"

namespace tolv::client_share_e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using realguest::Ran;

template <class F>
bool Within(std::chrono::seconds bound, F cond) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(250ms);
  }
  return cond();
}

// The client's end of one share: the upgraded connection and the folder
// served on it.
class ClientEnd {
 public:
  ~ClientEnd() { Stop(); }

  // Opens the stream for id with the page's session and starts serving
  // folder on it; the reply's head when it is not the switch, else "".
  std::string Start(realguest::ServiceGuest& g, const std::string& id, const std::string& folder,
                    bool readonly) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "socket failed";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(g.serve().control().port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return "connect failed";
    }
    const std::string request = "POST /api/projects/client-share?id=" + id + " HTTP/1.1\r\nHost: " +
                                g.serve().host() + "\r\nOrigin: " + g.origin() + "\r\nCookie: " + g.cookie() +
                                "\r\nConnection: Upgrade\r\nUpgrade: tolv-sftp-v1\r\nContent-Length: 0\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ::close(fd);
      return "send failed";
    }
    // The head, a byte at a time: what follows it belongs to the stream.
    std::string head;
    while (!head.ends_with("\r\n\r\n") && head.size() < 8192) {
      char c;
      if (::recv(fd, &c, 1, 0) != 1) break;
      head += c;
    }
    if (!head.starts_with("HTTP/1.1 101 ") ||
        head.find("\r\nUpgrade: tolv-sftp-v1\r\n") == std::string::npos) {
      ::close(fd);
      return head.empty() ? "no reply" : head;
    }
    auto conn = web::NewFdConn(fd, fd);
    if (!conn) return conn.error().message();
    conn_ = std::move(*conn);
    auto share = sharing::folders::CloudShare::Open(folder, readonly);
    if (!share) return share.error().message();
    share_ = std::move(*share);
    serving_ = std::thread([this] { (void)share_->Serve(*conn_); });
    return "";
  }

  // Ends the share, which ends the stream.
  void Stop() {
    if (share_) (void)share_->Close();
    if (conn_) (void)conn_->Close();
    if (serving_.joinable()) serving_.join();
  }

 private:
  std::unique_ptr<web::Conn> conn_;
  std::unique_ptr<sharing::folders::CloudShare> share_;
  std::thread serving_;
};

class RealGuestClientShareTest : public realguest::SharedGuestTest {
 protected:
  void SetUp() override {
    realguest::SharedGuestTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    g_->EnsureReady();
  }

  // Waits for the service to confirm the mount of id; its reply.
  web::testing::Reply Confirmed(const std::string& id) {
    web::testing::Reply r;
    Within(120s, [&] {
      r = g_->Get("/api/projects/client-share?id=" + id);
      return r.status != 409;
    });
    return r;
  }
};

TEST_F(RealGuestClientShareTest, AClientsFolderIsMountedReadOnlyAndReadWrite) {
  for (const bool readonly : {true, false}) {
    SCOPED_TRACE(readonly ? "read-only" : "read-write");
    platform::testing::TempDir dir("client-share");
    ASSERT_TRUE(dir);
    const std::string folder = dir.path();
    platform::testing::WriteFile(folder + "/notes.txt", "kept on the client", 0644);
    const std::string outside = dir.path() + "-outside.txt";
    platform::testing::WriteFile(outside, "not shared", 0644);
    std::filesystem::create_symlink(outside, folder + "/outside");
    auto hex = platform::RandomHex(16);
    ASSERT_TRUE(hex);
    const std::string id = *hex;
    ASSERT_EQ(id.size(), 32u);
    const std::string mount = "/run/client-projects/" + id;
    const std::string q = base::ShellQuote(mount);

    ClientEnd client;
    ASSERT_EQ(client.Start(*g_, id, folder, readonly), "");
    web::testing::Reply confirmed = Confirmed(id);
    ASSERT_EQ(confirmed.status, 200) << confirmed.body;
    EXPECT_EQ(json::parse(confirmed.body, nullptr, false).value("workspace", ""), mount);

    // It opens as a project (asked without making it the active one, so
    // the shared guest's state stays as it was).
    web::testing::Reply opened =
        g_->Post("/api/projects/open", json{{"workspace", mount}, {"add", false}, {"activate", false}});
    EXPECT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(json::parse(opened.body, nullptr, false).value("workspace", ""), mount) << opened.body;

    // The guest sees an SSHFS mount with the client's files.
    Ran fs = g_->InGuest("findmnt -rn -o FSTYPE --mountpoint " + q);
    EXPECT_EQ(std::string(base::TrimSpace(fs.out)), "fuse.sshfs") << fs.out;
    Ran read = g_->InGuest("cat " + q + "/notes.txt");
    EXPECT_EQ(read.code, 0) << read.out;
    EXPECT_EQ(read.out, "kept on the client");
    // A link that leads out of the folder is refused.
    Ran link = g_->InGuest("cat " + q + "/outside");
    EXPECT_NE(link.code, 0) << link.out;
    EXPECT_EQ(link.out.find("not shared"), std::string::npos) << link.out;

    Ran wrote = g_->InGuest("printf 'written in the guest' > " + q + "/from-guest.txt");
    Ran removed = g_->InGuest("rm -f " + q + "/notes.txt");
    if (readonly) {
      EXPECT_NE(wrote.code, 0) << wrote.out;
      EXPECT_FALSE(std::filesystem::exists(folder + "/from-guest.txt"));
      EXPECT_NE(removed.code, 0) << removed.out;
      EXPECT_EQ(platform::testing::ReadFile(folder + "/notes.txt"), "kept on the client");
    } else {
      EXPECT_EQ(wrote.code, 0) << wrote.out;
      EXPECT_EQ(platform::testing::ReadFile(folder + "/from-guest.txt"), "written in the guest");
      EXPECT_EQ(removed.code, 0) << removed.out;
      EXPECT_FALSE(std::filesystem::exists(folder + "/notes.txt"));
    }
    // What the client writes afterwards is seen in the guest.
    platform::testing::WriteFile(folder + "/from-client.txt", "written on the client", 0644);
    Ran later = g_->InGuest("cat " + q + "/from-client.txt");
    EXPECT_EQ(later.out, "written on the client");

    // The client ends the share: the mount goes from the guest and the
    // service confirms it no more.
    client.Stop();
    EXPECT_TRUE(Within(60s, [&] { return g_->Get("/api/projects/client-share?id=" + id).status == 409; }));
    EXPECT_TRUE(Within(60s, [&] {
      return g_->InGuest("findmnt --mountpoint " + q + " >/dev/null || echo gone").out.find("gone") !=
             std::string::npos;
    }));
    // A project open from it reports the share gone.
    web::testing::Reply reopened =
        g_->Post("/api/projects/open", json{{"workspace", mount}, {"add", false}, {"activate", false}});
    EXPECT_EQ(reopened.status, 400) << reopened.body;
    EXPECT_EQ(reopened.body, "本机项目共享已断开，请在本机重新选择文件夹\n");
    std::error_code ec;
    std::filesystem::remove(outside, ec);
  }
}

// What a peer sends that is no share is refused before anything reaches the
// guest, and an id takes one mount at a time.
TEST_F(RealGuestClientShareTest, OneMountPerIDAndBadIDsAreRefused) {
  platform::testing::TempDir dir("client-share");
  ASSERT_TRUE(dir);
  auto hex = platform::RandomHex(16);
  ASSERT_TRUE(hex);
  ClientEnd first;
  ASSERT_EQ(first.Start(*g_, *hex, dir.path(), true), "");
  ASSERT_EQ(Confirmed(*hex).status, 200);
  ClientEnd second;
  const std::string refused = second.Start(*g_, *hex, dir.path(), true);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 409 ")) << refused;
  ClientEnd bad;
  const std::string bad_id = bad.Start(*g_, "../../../etc/" + hex->substr(0, 19), dir.path(), true);
  EXPECT_TRUE(bad_id.starts_with("HTTP/1.1 400 ")) << bad_id;
  // The first mount is untouched by them.
  EXPECT_EQ(g_->Get("/api/projects/client-share?id=" + *hex).status, 200);
  first.Stop();
  EXPECT_TRUE(Within(60s, [&] { return g_->Get("/api/projects/client-share?id=" + *hex).status == 409; }));
}

// The person's whole path: the client program (`tolv-client serve`) is
// connected through this machine's sshd to the host whose `tolv serve` runs
// the real guest, and `share-project` (what the desktop shell runs after
// its folder picker) shares a folder read-only and another read-write.
class RealGuestClientShareFromClientTest : public RealGuestClientShareTest {
 protected:
  void SetUp() override {
    RealGuestClientShareTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto sshd = testing::SshdFixture::Start();
    if (!sshd) GTEST_SKIP() << "no sshd to play the host's SSH side: " << sshd.error().message();
    sshd_ = std::move(*sshd);
    ASSERT_EQ(client_.Prepare(), "");
    keys_ = client_.root() + "/keys";
    ASSERT_EQ(::mkdir(keys_.c_str(), 0700), 0);
    platform::testing::WriteFile(keys_ + "/id_ed25519", platform::testing::ReadFile(sshd_->user_key()), 0600);
    ASSERT_EQ(client_.Start(), "");
    cookie_ = client_.SessionCookie();
    ASSERT_FALSE(cookie_.empty()) << client_.Output();
  }
  void TearDown() override {
    if (!connection_.empty()) (void)Write("POST", "/api/client/disconnect", json{{"connection_id", connection_}}.dump());
    client_.Stop();
    sshd_.reset();
  }

  web::testing::Reply Get(const std::string& target, std::vector<e2e::HeaderLine> headers = {}) {
    headers.push_back({"Cookie", cookie_});
    auto r = client_.Send({.target = target, .headers = std::move(headers)});
    return r ? *r : web::testing::Reply{};
  }
  web::testing::Reply Write(const std::string& method, const std::string& target, const std::string& body,
                            std::vector<e2e::HeaderLine> headers = {}) {
    headers.push_back({"Cookie", cookie_});
    headers.push_back({"Origin", client_.control().origin});
    headers.push_back({"Content-Type", "application/json"});
    auto r = client_.Send({.method = method, .target = target, .headers = std::move(headers), .body = body});
    return r ? *r : web::testing::Reply{};
  }

  // Saves this host (reached through the sshd, its key pinned, the host's
  // own `tolv` and configuration) and connects to it; the connection id.
  std::string Connect() {
    std::string program = g_->config_dir() + "/../bin/tolv";
    if (::access(program.c_str(), X_OK) != 0) program = TOLV_PATH;
    json profile = {{"name", "回环主机"},
                    {"host", "127.0.0.1"},
                    {"port", sshd_->port()},
                    {"user", sshd_->user()},
                    {"auth", {{"kind", "key_file"}, {"identity_file", keys_ + "/id_ed25519"}}},
                    {"executable", program},
                    {"config_path", g_->config_path()},
                    {"host_key",
                     {{"algorithm", "ssh-ed25519"},
                      {"fingerprint", testing::PublicKeyFingerprint(sshd_->host_key() + ".pub")}}}};
    auto saved = Write("POST", "/api/client/hosts", profile.dump());
    EXPECT_EQ(saved.status, 200) << saved.body;
    const std::string host_id = json::parse(saved.body, nullptr, false).value("id", "");
    auto started = Write("POST", "/api/client/connect", json{{"host_id", host_id}}.dump());
    EXPECT_EQ(started.status, 202) << started.body;
    connection_ = json::parse(started.body, nullptr, false).value("connection_id", "");
    json ctx;
    Within(180s, [&] {
      ctx = json::parse(Get("/api/client/context").body, nullptr, false);
      return ctx.is_object() && ctx["connection"].value("state", "") != "connecting";
    });
    EXPECT_EQ(ctx["connection"].value("state", ""), "connected") << ctx.dump() << "\n" << sshd_->Log();
    return connection_;
  }

  // The client service's output and log files, for a failure's message.
  std::string ClientLogs() const {
    std::string out = client_.Output();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(client_.log_dir(), ec))
      out += "\n--- " + e.path().filename().string() + "\n" + platform::testing::ReadFile(e.path().string());
    return out;
  }

  // `share-project` of folder; the share it printed (null on failure, with
  // the output in *out).
  json Share(const std::string& mode, const std::string& folder, std::string* out) {
    auto ran = client_.RunCommand({"share-project", "--json", "--connection", connection_, mode, folder});
    *out = ran.out + ran.err;
    if (ran.code != 0) return nullptr;
    return json::parse(ran.out, nullptr, false);
  }

  std::unique_ptr<testing::SshdFixture> sshd_;
  e2e::ServeHarness client_{TOLV_CLIENT_PATH};
  std::string keys_, cookie_, connection_;
};

TEST_F(RealGuestClientShareFromClientTest, ShareProjectMountsTheFolderInTheGuest) {
  ASSERT_FALSE(Connect().empty());
  platform::testing::TempDir read_dir("client-share-r");
  platform::testing::TempDir write_dir("client-share-w");
  ASSERT_TRUE(read_dir && write_dir);
  platform::testing::WriteFile(read_dir.path() + "/notes.txt", "kept on the client", 0644);
  const std::string outside = write_dir.path() + "-outside.txt";
  platform::testing::WriteFile(outside, "not shared", 0644);
  std::filesystem::create_symlink(outside, write_dir.path() + "/outside");

  // Read-only: the files are there, nothing can be written.
  std::string out;
  json ro = Share("read", read_dir.path(), &out);
  ASSERT_TRUE(ro.is_object()) << out << "\n" << ClientLogs();
  EXPECT_EQ(ro.value("readonly", false), true);
  const std::string ro_path = ro.value("guest_path", "");
  ASSERT_EQ(ro_path, "/run/client-projects/" + ro.value("id", "")) << out;
  const std::string rq = base::ShellQuote(ro_path);
  Ran read = g_->InGuest("cat " + rq + "/notes.txt");
  EXPECT_EQ(read.out, "kept on the client");
  Ran refused = g_->InGuest("printf x > " + rq + "/new.txt");
  EXPECT_NE(refused.code, 0) << refused.out;
  EXPECT_FALSE(std::filesystem::exists(read_dir.path() + "/new.txt"));

  // Read-write: files both ways; a link out of the folder is refused.
  json rw = Share("write", write_dir.path(), &out);
  ASSERT_TRUE(rw.is_object()) << out << "\n" << ClientLogs();
  EXPECT_EQ(rw.value("readonly", true), false);
  const std::string wq = base::ShellQuote(rw.value("guest_path", ""));
  Ran wrote = g_->InGuest("printf 'written in the guest' > " + wq + "/from-guest.txt");
  EXPECT_EQ(wrote.code, 0) << wrote.out;
  EXPECT_EQ(platform::testing::ReadFile(write_dir.path() + "/from-guest.txt"), "written in the guest");
  platform::testing::WriteFile(write_dir.path() + "/from-client.txt", "written on the client", 0644);
  EXPECT_EQ(g_->InGuest("cat " + wq + "/from-client.txt").out, "written on the client");
  Ran link = g_->InGuest("cat " + wq + "/outside");
  EXPECT_NE(link.code, 0) << link.out;
  EXPECT_EQ(link.out.find("not shared"), std::string::npos) << link.out;

  // The client lists both; a system folder is refused.
  auto list = Get("/api/client/project-shares", {{"X-Tolv-Connection", connection_}});
  EXPECT_EQ(json::parse(list.body, nullptr, false)["shares"].size(), 2u) << list.body;
  EXPECT_TRUE(Share("read", "/etc", &out).is_null());
  EXPECT_NE(out.find("无法共享本机项目：系统目录不能共享"), std::string::npos) << out;

  // Stopping a share takes its mount out of the guest.
  auto stopped = Write("DELETE", "/api/client/project-shares/" + ro.value("id", ""), "",
                       {{"X-Tolv-Connection", connection_}});
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_TRUE(Within(60s, [&] {
    return g_->InGuest("findmnt --mountpoint " + rq + " >/dev/null || echo gone").out.find("gone") !=
           std::string::npos;
  }));
  // Disconnecting ends the other.
  EXPECT_EQ(Write("POST", "/api/client/disconnect", json{{"connection_id", connection_}}.dump()).status, 200);
  connection_.clear();
  EXPECT_TRUE(Within(60s, [&] {
    return g_->InGuest("findmnt --mountpoint " + wq + " >/dev/null || echo gone").out.find("gone") !=
           std::string::npos;
  }));
  std::error_code ec;
  std::filesystem::remove(outside, ec);
}

}  // namespace
}  // namespace tolv::client_share_e2e
