// Clipboard files from a remote host: the built `tolv-client serve` connects
// over OpenSSH's sshd on loopback to tolv-fullmode-harness as the remote
// host's service (through `server-entry`), whose stand-in guest runs the
// guest's own clipboard agent. A selection made on the remote side is
// downloaded through the local service's forward: the archive arrives
// chunked with its status trailer after it, and `tolv-client
// clipboard-files --connection ... receive` unpacks it on this side. Every
// wait is a generous bound, not a measure of speed.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/sshd_fixture.h"
#include "tests/fixtures/sshd_suite.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ClipboardRemoteTest : public testing::SshdSuite<> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in guest needs root";
    ASSERT_NE(sshd_, nullptr);
    ASSERT_EQ(client_.Prepare(), "");
    key_ = client_.root() + "/id_ed25519";
    ASSERT_NO_FATAL_FAILURE(CopyUserKey(key_));
    pin_ = testing::PublicKeyFingerprint(sshd_->host_key() + ".pub");
    ASSERT_EQ(client_.Start(), "");
    cookie_ = client_.SessionCookie();
    ASSERT_FALSE(cookie_.empty()) << client_.Output();
  }
  void TearDown() override {
    client_.Stop();
    remote_.Stop();
    for (int pid : e2e::ProcessesNaming(remote_.config_dir() + "/state/vuvu")) ::kill(pid, SIGKILL);
  }

  // The remote service with its guest running.
  void StartRemote() {
    ASSERT_EQ(remote_.Prepare(), "");
    ASSERT_EQ(::mkdir(remote_.config_dir().c_str(), 0700), 0);
    std::ofstream(remote_.config_dir() + "/harness.json") << R"({"account": "open"})";
    ASSERT_EQ(remote_.Start({"serve"}), "");
    const std::string cookie = remote_.SessionCookie();
    auto started = remote_.PostJSON("/api/start", "{}", cookie);
    ASSERT_TRUE(started && started->status == 200) << (started ? started->body : "");
    ASSERT_TRUE(e2e::Eventually([&] {
      auto s = remote_.GetAs("/api/status", cookie);
      json j = s ? json::parse(s->body, nullptr, false) : json();
      return j.is_object() && j.value("ready", false) && !j["job"].value("running", true);
    })) << "the remote guest did not start";
  }

  // Saves and connects the loopback host running the remote service's
  // server-entry; its connection id.
  std::string Connect() {
    json profile = LoopbackHost(key_, TOLV_FULLMODE_HARNESS_PATH, remote_.config_dir() + "/config.json");
    profile["host_key"] = {{"algorithm", "ssh-ed25519"}, {"fingerprint", pin_}};
    const std::vector<e2e::HeaderLine> from_page = {{"Origin", client_.control().origin},
                                                    {"Content-Type", "application/json"},
                                                    {"Cookie", cookie_}};
    auto saved = client_.Send({.method = "POST", .target = "/api/client/hosts", .headers = from_page,
                               .body = profile.dump()});
    EXPECT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "");
    const std::string host_id = saved ? json::parse(saved->body).value("id", "") : "";
    auto started = client_.Send({.method = "POST", .target = "/api/client/connect", .headers = from_page,
                                 .body = json{{"host_id", host_id}}.dump()});
    EXPECT_TRUE(started && started->status == 202) << (started ? started->body : "");
    json ctx;
    for (int i = 0; i < 3000; ++i) {
      auto r = client_.Send({.target = "/api/client/context", .headers = {{"Cookie", cookie_}}});
      ctx = r ? json::parse(r->body, nullptr, false) : json();
      if (!ctx.is_object() || ctx["connection"]["state"] != "connecting") break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(ctx["connection"]["state"], "connected") << ctx.dump() << "\n" << sshd_->Log();
    return ctx.value("connection_id", "");
  }

  e2e::ServeHarness client_{TOLV_CLIENT_PATH};
  e2e::ServeHarness remote_{TOLV_FULLMODE_HARNESS_PATH};
  std::string key_;
  std::string pin_;
  std::string cookie_;
};

TEST_F(ClipboardRemoteTest, AForwardedDownloadKeepsItsTrailer) {
  ASSERT_NO_FATAL_FAILURE(StartRemote());
  // A selection on the remote side, made by the remote host's own command.
  const std::string src = remote_.root() + "/remote-files";
  std::filesystem::create_directories(src);
  std::ofstream(src + "/notes.txt") << "remote clipboard notes\n";
  auto sent = remote_.RunProgram(TOLV_CLIENT_PATH, {"clipboard-files", "--json", "send", src + "/notes.txt"});
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
  const std::string id = json::parse(sent.out, nullptr, false).value("files", "");
  ASSERT_EQ(id.size(), 36u) << sent.out;

  const std::string connection = Connect();
  ASSERT_FALSE(connection.empty());

  // The download through the local service's forward: the chunked
  // archive, then the trailer.
  auto download = client_.Send({.target = "/api/clipboard/files/" + id,
                                .headers = {{"Origin", client_.control().origin},
                                            {"Cookie", cookie_},
                                            {"X-Tolv-Connection", connection},
                                            {"Content-Type", "application/x-tar"}}});
  ASSERT_TRUE(download);
  ASSERT_EQ(download->status, 200) << download->body;
  EXPECT_EQ(download->header.Get("Content-Type"), "application/x-tar");
  EXPECT_EQ(download->header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(download->trailer.Get("X-Tolv-Clipboard-Status"), "ok");
  EXPECT_NE(download->body.find("notes.txt"), std::string::npos);
  EXPECT_NE(download->body.find("remote clipboard notes\n"), std::string::npos);

  // The command on this side receives it through the same forward.
  auto got = client_.RunProgram(TOLV_CLIENT_PATH,
                                {"clipboard-files", "--json", "--connection", connection, "receive", id});
  ASSERT_EQ(got.code, 0) << got.out << got.err;
  json reply = json::parse(got.out, nullptr, false);
  ASSERT_TRUE(reply.is_object() && reply["paths"].is_array() && reply["paths"].size() == 1) << got.out;
  EXPECT_EQ(platform::testing::ReadFile(reply["paths"][0].get<std::string>()), "remote clipboard notes\n");
}

}  // namespace
}  // namespace tolv
