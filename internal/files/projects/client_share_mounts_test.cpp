// The accepting end of client folder shares over a real HTTP server and a
// scripted guest: the guest commands are recorded and answered by the test,
// and the SSH process that would run sshfs in the guest is `cat`, so what
// the client sends on the stream comes straight back.
#include "internal/files/projects/client_share_mounts.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/sharing/folders/client_mounts.h"
#include "internal/foundation/web/mux.h"
#include "internal/foundation/web/server.h"
#include "internal/foundation/web/test_client.h"

namespace tolv::files::projects {
namespace {

using namespace std::chrono_literals;
using web::testing::RawClient;

const std::string kID = "0123456789abcdef0123456789abcdef";
const std::string kOtherID = "fedcba9876543210fedcba9876543210";

// The id goes in as given, so a caller can send a malformed or escaped one. The empty body leaves
// the bytes after the blank line to the stream.
std::string UpgradeRequest(const std::string& id) {
  return "POST /api/projects/client-share?id=" + id +
         " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: tolv-sftp-v1\r\n"
         "Content-Length: 0\r\n\r\n";
}

std::string ConfirmRequest(const std::string& id) {
  return "GET /api/projects/client-share?id=" + id + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Polls every 10 ms and gives up once the bound has passed. The condition is tested before the
// clock, so one already true passes at once. The 20 s default leaves room for the 3 s mount budget
// set in SetUp.
template <class F>
bool Eventually(F cond, std::chrono::seconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Runs ClientShareMounts behind a real server on a local port, with a Core whose guest and SSH
// calls are lambdas over this fixture's members. Those lambdas run while the test's own thread
// reads the same members, hence the locks: scripts_, ssh_args_ and mounted_ go with guest_mu_,
// ready_ with mu_.
class ClientShareMountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [life, end] = base::WithCancel(base::Context::Background());
    life_ = life;
    end_life_ = end;
    // A 3 s budget in place of the default 25 s keeps the never-mounted case short.
    mounts_ = std::make_shared<ClientShareMounts>(MakeCore(), 3000ms);
    auto m = mounts_;
    ASSERT_FALSE(mux_.HandleFunc("POST /api/projects/client-share",
                                 [m](web::ResponseWriter& w, web::Request& r) { m->Accept(w, r); }));
    ASSERT_FALSE(mux_.HandleFunc("GET /api/projects/client-share",
                                 [m](web::ResponseWriter& w, web::Request& r) { m->Confirm(w, r); }));
    web::ServerOptions o;
    o.handler = mux_.AsHandler();
    // Port 0 lets the system pick a free port; clients read it back from server_->port().
    auto s = web::Server::Listen("127.0.0.1:0", std::move(o));
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    ASSERT_FALSE(server_->Start());
  }
  void TearDown() override {
    // Ending the lifetime first ends the mounts still served. The wait for Live() to reach 0 keeps
    // the members in place until their clean-up is over, since the core's lambdas point into this
    // fixture.
    end_life_();
    if (server_) (void)server_->Close();
    EXPECT_TRUE(Eventually([&] { return mounts_->Live() == 0; }));
  }

  Core MakeCore() {
    Core c;
    c.mu = &mu_;
    c.ready_locked = [this] { return ready_; };
    c.closing_locked = [] { return false; };
    c.lifetime = [this] { return life_; };
    c.client_mounts = &table_;
    // Answers by the script's text: the clean-up and scripts not matched here succeed with empty
    // output, the preparation yields an owner and group of 1000, which become uid=1000,gid=1000 in
    // the sshfs options, and the mount check succeeds or fails with mounted_. The context is
    // ignored, as the answers are immediate.
    c.guest = [this](const base::Context&, const std::string& script) -> base::Result<std::string> {
      std::lock_guard lock(guest_mu_);
      scripts_.push_back(script);
      if (script == sharing::folders::ClientMountCleanupScript()) return std::string();
      if (script.starts_with("if findmnt")) return std::string("1000\n1000\n");
      if (script.starts_with("test \"$(findmnt")) {
        if (!mounted_) return base::Fail(std::string("exit status 1"));
        return std::string();
      }
      return std::string();
    };
    c.ssh_target = [] { return base::Result<std::string>(std::string("guest")); };
    // The arguments are recorded for the tests and play no part in the command that runs.
    c.ssh_command = [this](const std::vector<std::string>& args) -> base::Result<proc::Command> {
      std::lock_guard lock(guest_mu_);
      ssh_args_.push_back(args);
      proc::Command cmd;
      cmd.name = "/bin/cat";
      return cmd;
    };
    // Not managed, so Accept leaves the user empty and does not ask work_user.
    c.managed_host = [] { return false; };
    c.work_user = [] { return std::string("tolv"); };
    return c;
  }

  // Sends the request without reading, so the caller chooses how to read the head; the returned
  // client must be kept for as long as the stream is wanted.
  std::unique_ptr<RawClient> Open(const std::string& id) {
    auto c = std::make_unique<RawClient>(server_->port());
    c->Send(UpgradeRequest(id));
    return c;
  }
  std::optional<web::testing::Reply> Confirm(const std::string& id) {
    RawClient c(server_->port());
    return c.RoundTrip(ConfirmRequest(id));
  }
  size_t Count(std::string_view prefix) {
    std::lock_guard lock(guest_mu_);
    size_t n = 0;
    for (const std::string& s : scripts_) n += s.starts_with(prefix);
    return n;
  }
  void SetMounted(bool v) {
    std::lock_guard lock(guest_mu_);
    mounted_ = v;
  }

  base::Context life_;
  base::CancelFunc end_life_;
  // The core's state lock, handed to table_ as well; it stands before table_ because members are
  // built in order of declaration.
  std::mutex mu_;
  bool ready_ = true;
  sharing::folders::ClientMounts table_{mu_};
  std::mutex guest_mu_;
  std::vector<std::string> scripts_;
  std::vector<std::vector<std::string>> ssh_args_;
  bool mounted_ = true;
  std::shared_ptr<ClientShareMounts> mounts_;
  web::ServeMux mux_;
  // Declared last, so it is destroyed first, before the handlers and the state they use.
  std::unique_ptr<web::Server> server_;
};

TEST_F(ClientShareMountsTest, TheStreamIsMountedConfirmedAndEndsWithTheMount) {
  // Set before the request, or the first poll could confirm the mount and the early 409 below
  // would not be certain.
  SetMounted(false);
  auto client = Open(kID);
  auto head = client->ReadUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: tolv-sftp-v1\r\n\r\n");

  // Not mounted yet: the confirmation waits.
  auto early = Confirm(kID);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 409);
  EXPECT_EQ(early->body, "本机项目共享尚未挂载\n");

  SetMounted(true);
  std::optional<web::testing::Reply> ok;
  // The service polls the guest about every 100 ms, so the 200 follows the switch with a delay.
  ASSERT_TRUE(Eventually([&] {
    ok = Confirm(kID);
    return ok && ok->status == 200;
  }));
  EXPECT_EQ(ok->body, "{\"workspace\":\"/run/client-projects/" + kID + "\"}\n");
  auto ws = table_.Workspace("/run/client-projects/" + kID);
  ASSERT_TRUE(ws) << ws.error().message();
  std::vector<std::string> listed;
  table_.Append(listed);
  EXPECT_EQ(listed, std::vector<std::string>{"/run/client-projects/" + kID});

  // The guest's sshfs runs in slave mode on the SSH process's pipes, at the
  // share's mount point, after the clean-up of earlier runs.
  {
    std::lock_guard lock(guest_mu_);
    ASSERT_EQ(ssh_args_.size(), 1u);
    ASSERT_EQ(ssh_args_[0].size(), 4u);
    EXPECT_EQ(ssh_args_[0][0], "-T");
    EXPECT_EQ(ssh_args_[0][1], "guest");
    // rfind from position 0 yields 0 just when the string starts with this text, so whatever
    // follows the gid is left open.
    EXPECT_EQ(ssh_args_[0][3].rfind("exec sshfs :/ /run/client-projects/" + kID +
                                        " -o slave,allow_other,cache=no,nodev,nosuid,uid=1000,gid=1000",
                                    0),
              0u)
        << ssh_args_[0][3];
    ASSERT_FALSE(scripts_.empty());
    EXPECT_EQ(scripts_[0], sharing::folders::ClientMountCleanupScript());
  }

  // The bytes pass both ways between the stream and the guest's side.
  ASSERT_TRUE(client->Send("sftp bytes"));
  auto echoed = client->ReadExactly(10);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "sftp bytes");

  // The client ends the stream: the mount leaves the table, the guest lifts
  // it, and a project open from it reports the share gone.
  client->Close();
  // Live() drops after the guest's lift and the removal from the table, the place being given back
  // last, so the checks below need no waiting of their own.
  ASSERT_TRUE(Eventually([&] { return mounts_->Live() == 0; }));
  auto gone = table_.Workspace("/run/client-projects/" + kID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), sharing::folders::kClientMountGone);
  EXPECT_EQ(Count("fusermount3 -uz /run/client-projects/" + kID + " "), 1u);
  auto after = Confirm(kID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 409);
}

TEST_F(ClientShareMountsTest, RequestsThatAreNotASharesStreamAreRefused) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"no id", UpgradeRequest(""), 400, "共享编号无效\n"},
      {"upper case", UpgradeRequest("0123456789ABCDEF0123456789ABCDEF"), 400, "共享编号无效\n"},
      {"short", UpgradeRequest(kID.substr(1)), 400, "共享编号无效\n"},
      {"long", UpgradeRequest(kID + "0"), 400, "共享编号无效\n"},
      {"a path", UpgradeRequest("..%2F..%2Fetc0123456789abcdef01234"), 400, "共享编号无效\n"},
      {"not hex", UpgradeRequest("0123456789abcdeg0123456789abcdef"), 400, "共享编号无效\n"},
      {"no upgrade",
       "POST /api/projects/client-share?id=" + kID + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       426, "需要升级到 tolv-sftp-v1\n"},
      {"websocket",
       "POST /api/projects/client-share?id=" + kID +
           " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nContent-Length: 0\r\n\r\n",
       426, "需要升级到 tolv-sftp-v1\n"},
      {"confirm without id", ConfirmRequest(""), 400, "共享编号无效\n"},
      {"confirm of a bad id", ConfirmRequest("zz"), 400, "共享编号无效\n"},
      {"confirm of an unknown id", ConfirmRequest(kOtherID), 409, "本机项目共享尚未挂载\n"},
  };
  // A fresh connection for each case keeps one refusal from affecting the next.
  for (const Case& c : cases) {
    RawClient raw(server_->port());
    auto reply = raw.RoundTrip(c.request);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
  }
  std::lock_guard lock(guest_mu_);
  EXPECT_TRUE(ssh_args_.empty());
}

TEST_F(ClientShareMountsTest, OneMountPerIDAndABoundOnLiveMounts) {
  auto first = Open(kID);
  ASSERT_TRUE(first->ReadUntil("\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return table_.Workspace("/run/client-projects/" + kID).has_value(); }));

  // The same id again is refused and leaves the first mount as it is.
  RawClient again(server_->port());
  // Refused by the table's Add; the echo below shows that the first stream still runs through its
  // own pipes.
  auto refused = again.RoundTrip(UpgradeRequest(kID));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->body, "此共享已在挂载\n");
  EXPECT_TRUE(table_.Workspace("/run/client-projects/" + kID));
  ASSERT_TRUE(first->Send("still"));
  EXPECT_EQ(first->ReadExactly(5).value_or(""), "still");

  // Up to the bound, further ids are taken; one more is refused.
  std::vector<std::unique_ptr<RawClient>> others;
  // Starts at 1 because the first mount holds a place: 15 more make 16.
  for (size_t i = 1; i < kMaxClientShareMounts; ++i) {
    char id[33];
    // Zero-padded hex keeps the ids valid and distinct: i = 10 gives 31 zeros and an a. The 33rd
    // byte is for the terminator.
    std::snprintf(id, sizeof id, "%032zx", i);
    others.push_back(Open(id));
    ASSERT_TRUE(others.back()->ReadUntil("\r\n\r\n")) << i;
  }
  ASSERT_TRUE(Eventually([&] { return mounts_->Live() == kMaxClientShareMounts; }));
  RawClient over(server_->port());
  // This id is not in use, so the refusal comes from the bound and not from a duplicate.
  auto full = over.RoundTrip(UpgradeRequest(kOtherID));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 409);
  EXPECT_EQ(full->body, "同时共享的项目已达上限\n");

  // Once one ends, a place is free again.
  others.back()->Close();
  // The place stays taken until the guest's clean-up is over, so the count is awaited before the
  // next request.
  ASSERT_TRUE(Eventually([&] { return mounts_->Live() == kMaxClientShareMounts - 1; }));
  auto later = Open(kOtherID);
  auto head = later->ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 101);
}

TEST_F(ClientShareMountsTest, AStreamTheGuestNeverMountsIsEnded) {
  // The mount check now fails each time, so Accept polls until its 3 s budget ends the mount.
  SetMounted(false);
  auto client = Open(kID);
  ASSERT_TRUE(client->ReadUntil("\r\n\r\n"));
  // The mount budget runs out: the service closes the stream, nothing is
  // left in the table and the mount point is lifted.
  EXPECT_TRUE(client->AtEOF());
  ASSERT_TRUE(Eventually([&] { return mounts_->Live() == 0; }));
  EXPECT_FALSE(table_.Workspace("/run/client-projects/" + kID));
  EXPECT_EQ(Count("fusermount3 -uz /run/client-projects/" + kID + " "), 1u);
  auto c = Confirm(kID);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 409);
}

TEST_F(ClientShareMountsTest, NothingIsMountedWhileTheEnvironmentIsNotReady) {
  {
    // The handler reads ready_ under this lock.
    std::lock_guard lock(mu_);
    ready_ = false;
  }
  RawClient raw(server_->port());
  auto reply = raw.RoundTrip(UpgradeRequest(kID));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 409);
  EXPECT_EQ(reply->body, "环境尚未就绪，请启动环境后重新共享\n");
  std::lock_guard lock(guest_mu_);
  // Readiness is checked before Recover, so not even the clean-up script has run.
  EXPECT_TRUE(scripts_.empty());
}

TEST_F(ClientShareMountsTest, TheServiceEndingEndsTheMount) {
  auto client = Open(kID);
  ASSERT_TRUE(client->ReadUntil("\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return table_.Workspace("/run/client-projects/" + kID).has_value(); }));
  // Ends the lifetime alone: the client keeps its side open, so the end of stream below comes from
  // the service.
  end_life_();
  EXPECT_TRUE(client->AtEOF());
  ASSERT_TRUE(Eventually([&] { return mounts_->Live() == 0; }));
  EXPECT_FALSE(table_.Workspace("/run/client-projects/" + kID));
}

}  // namespace
}  // namespace tolv::files::projects
