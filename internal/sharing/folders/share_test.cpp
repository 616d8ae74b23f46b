#include "internal/sharing/folders/share.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/rlimit.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/sharing/sftp/test_client.h"
#include "internal/foundation/web/fd_conn.h"

namespace tolv::sharing::folders {
namespace {

using namespace std::chrono_literals;

// A stream that only records whether it was closed.
class RecordingConn : public web::Conn {
 public:
  base::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
  base::Error Close() override {
    closed = true;
    return {};
  }
  base::Error CloseWrite() override { return {}; }
  base::Error SetReadDeadline(base::Clock::time_point) override { return {}; }
  base::Error SetWriteDeadline(base::Clock::time_point) override { return {}; }
  std::atomic<bool> closed{false};
};

// One end of a socketpair served as a Conn; the test speaks raw SFTP on the
// other end.
struct Pipe {
  std::unique_ptr<web::Conn> conn;
  int peer = -1;
  Pipe() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    peer = sv[1];
    auto c = web::NewFdConn(sv[0], sv[0]);
    if (c) conn = std::move(*c);
  }
  ~Pipe() {
    if (peer >= 0) ::close(peer);
  }
  // Sends INIT and reads the reply's type byte (2 for VERSION), or -1 at
  // the end of the stream.
  int Init() const {
    const char init[] = {0, 0, 0, 5, 1, 0, 0, 0, 3};
    if (::write(peer, init, sizeof init) != static_cast<ssize_t>(sizeof init)) return -1;
    unsigned char len[4];
    if (!ReadFull(reinterpret_cast<char*>(len), 4)) return -1;
    size_t n = (size_t{len[0]} << 24) | (size_t{len[1]} << 16) | (size_t{len[2]} << 8) | len[3];
    std::string body(n, '\0');
    if (!ReadFull(body.data(), n)) return -1;
    return static_cast<unsigned char>(body[0]);
  }
  bool ReadFull(char* p, size_t n) const {
    while (n > 0) {
      ssize_t r = ::read(peer, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  bool AtEnd() const {
    char c;
    return ::read(peer, &c, 1) == 0;
  }
};

// A share of folder served on one end of a Pipe by a thread of its own (the
// confined share, or a cloud share), with a client on the other end. The
// stream ends when it goes.
class ServedShare {
 public:
  ServedShare(const std::string& folder, bool cloud) {
    if (!p_.conn) return;
    if (cloud) {
      auto s = CloudShare::Open(folder, false);
      if (!s) return;
      share_ = std::move(*s);
    }
    serving_ = std::thread([this, folder] {
      result_ = share_ ? share_->Serve(*p_.conn) : ServeConfined(*p_.conn, folder, false, {});
    });
    auto conn = web::NewFdConn(::dup(p_.peer), ::dup(p_.peer));
    if (!conn) return;
    client_conn_ = std::move(*conn);
    client_.emplace(*client_conn_);
  }
  ~ServedShare() { (void)End(); }

  // Null when the share could not start.
  sftp::TestClient* client() { return client_ ? &*client_ : nullptr; }
  // Ends the stream and gives what serving returned.
  base::Error End() {
    if (serving_.joinable()) {
      ::shutdown(p_.peer, SHUT_WR);
      serving_.join();
    }
    return result_;
  }

 private:
  Pipe p_;
  std::unique_ptr<CloudShare> share_;
  std::thread serving_;
  base::Error result_;
  std::unique_ptr<web::Conn> client_conn_;
  std::optional<sftp::TestClient> client_;
};

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_) << "cannot make a temporary directory";
    tmp_ = std::filesystem::canonical(temp_.path()).string();
    dir_ = tmp_ + "/proj";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0755), 0);
  }
  platform::testing::TempDir temp_{"tolv-cloud"};
  std::string tmp_, dir_;
};

TEST_F(ShareTest, ServeConfinedLeavesTheStreamOpenWhenTheFolderCannotOpen) {
  RecordingConn conn;
  base::Error err = ServeConfined(conn, tmp_ + "/missing", false, {});
  EXPECT_EQ(err.message(), "open " + tmp_ + "/missing: no such file or directory");
  EXPECT_FALSE(conn.closed);
  err = ServeConfinedAs(conn, tmp_ + "/missing", 1, 1, false, {});
  EXPECT_TRUE(err);
  EXPECT_FALSE(conn.closed);

  // Once serving has begun, the stream is closed on the way out.
  RecordingConn served;
  err = ServeConfined(served, dir_, false, {});
  EXPECT_TRUE(base::Is(err, base::ErrEOF())) << err.message();
  EXPECT_TRUE(served.closed);
}

TEST_F(ShareTest, CloudShareServesOneStreamOnly) {
  auto share = CloudShare::Open(dir_, false);
  ASSERT_TRUE(share) << share.error().message();
  Pipe first;
  ASSERT_TRUE(first.conn);
  base::Error result;
  std::thread serving([&] { result = (*share)->Serve(*first.conn); });
  ASSERT_EQ(first.Init(), 2);

  // A second stream is refused and closed; the first goes on.
  RecordingConn second;
  base::Error err = (*share)->Serve(second);
  EXPECT_EQ(err.message(), "file already closed");
  EXPECT_TRUE(second.closed);
  EXPECT_EQ(first.Init(), 2);

  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_TRUE((*share)->MatchesRoot(&st));

  // Close during Serve returns once serving has ended and the folder is
  // closed.
  EXPECT_FALSE((*share)->Close());
  EXPECT_FALSE((*share)->MatchesRoot(&st));
  EXPECT_TRUE(first.AtEnd());
  serving.join();
  EXPECT_FALSE((*share)->Close());
  EXPECT_FALSE((*share)->MatchesRoot(&st));
  RecordingConn late;
  EXPECT_EQ((*share)->Serve(late).message(), "file already closed");
  EXPECT_TRUE(late.closed);
}

TEST_F(ShareTest, CloudShareClosedBeforeServing) {
  auto share = CloudShare::Open(dir_, true);
  ASSERT_TRUE(share);
  EXPECT_FALSE((*share)->Close());
  EXPECT_FALSE((*share)->Close());
  RecordingConn conn;
  EXPECT_EQ((*share)->Serve(conn).message(), "file already closed");
  EXPECT_TRUE(conn.closed);
}

TEST_F(ShareTest, CloudShareEndsWithTheStream) {
  auto share = CloudShare::Open(dir_, false);
  ASSERT_TRUE(share);
  Pipe p;
  ASSERT_TRUE(p.conn);
  base::Error result;
  std::thread serving([&] { result = (*share)->Serve(*p.conn); });
  ASSERT_EQ(p.Init(), 2);
  ::shutdown(p.peer, SHUT_WR);
  serving.join();
  EXPECT_TRUE(base::Is(result, base::ErrEOF())) << result.message();
  EXPECT_FALSE((*share)->Close());
}

TEST_F(ShareTest, MatchesRootNamesOnlyTheFolder) {
  auto share = CloudShare::Open(dir_, false);
  ASSERT_TRUE(share);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_TRUE((*share)->MatchesRoot(&st));
  for (const std::string& other : {tmp_, dir_ + "/sub"}) {
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_FALSE((*share)->MatchesRoot(&st)) << other;
  }
  EXPECT_FALSE((*share)->MatchesRoot(nullptr));
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_FALSE((*share)->Close());
  EXPECT_FALSE((*share)->MatchesRoot(&st));
}

TEST_F(ShareTest, ConfinedRequestsByHandle) {
  ::umask(022);
  std::ofstream(dir_ + "/f") << "original";
  Pipe p;
  ASSERT_TRUE(p.conn);
  base::Error result;
  std::thread serving([&] { result = ServeConfined(*p.conn, dir_, false, {}); });
  auto client_conn = web::NewFdConn(::dup(p.peer), ::dup(p.peer));
  ASSERT_TRUE(client_conn);
  sftp::TestClient c(**client_conn);
  ASSERT_TRUE(c.Init());

  auto rh = c.Open(dir_ + "/f", sftp::kOpenRead);
  ASSERT_TRUE(rh);
  EXPECT_EQ(*rh, "1");

  // The file behind the read handle is replaced: a change through the handle
  // would reach another file and is refused.
  std::ofstream(dir_ + "/g") << "replacement";
  ASSERT_EQ(::rename((dir_ + "/g").c_str(), (dir_ + "/f").c_str()), 0);
  sftp::FileStat mode;
  mode.mode = 0600;
  auto st = c.Fsetstat(*rh, sftp::kAttrPermissions, mode);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, sftp::kFxNoSuchFile);
  EXPECT_EQ(st->msg, "setstat " + dir_ + "/f: file does not exist");
  auto attrs = c.Fstat(*rh);
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->attrs.size, 8u);  // the open file, not the new one
  EXPECT_EQ(attrs->flags, 13u);      // never an owner

  // Through a write handle the change applies; a chown without an owner is
  // refused with the system's text.
  auto wh = c.Open(dir_ + "/w", sftp::kOpenWrite | sftp::kOpenCreat);
  ASSERT_TRUE(wh);
  EXPECT_EQ(*wh, "2");
  EXPECT_FALSE(sftp::TestClient::Ok(c.Fsetstat(*wh, sftp::kAttrPermissions, mode)));
  struct stat w {};
  ASSERT_EQ(::stat((dir_ + "/w").c_str(), &w), 0);
  EXPECT_EQ(w.st_mode & 07777, 0600u);
  st = c.Fsetstat(*wh, sftp::kAttrUidGid, sftp::FileStat{});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, sftp::kFxFailure);
  EXPECT_EQ(st->msg, "chown " + dir_ + "/w: not supported by windows");
  EXPECT_FALSE(sftp::TestClient::Ok(c.Fsync(*wh)));

  // The stream ends with both handles open.
  ::shutdown(p.peer, SHUT_WR);
  serving.join();
  EXPECT_EQ(result.message(), "unexpected EOF");
}

// The same attacks through the request server of each share: paths reach
// the handlers as sent (a NUL byte included) and nothing hangs on a FIFO.
TEST_F(ShareTest, AttacksThroughTheServer) {
  ASSERT_EQ(::mkdir((tmp_ + "/outside").c_str(), 0755), 0);
  std::ofstream(tmp_ + "/outside/secret") << "secret";
  ASSERT_EQ(::symlink("../outside/secret", (dir_ + "/out").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
  for (bool cloud : {false, true}) {
    SCOPED_TRACE(cloud ? "cloud" : "confined");
    ServedShare served(dir_, cloud);
    ASSERT_TRUE(served.client());
    sftp::TestClient& c = *served.client();
    ASSERT_TRUE(c.Init());
    const std::string root = cloud ? "" : dir_;
    auto code = [](const auto& r) -> uint32_t {
      if (r) return sftp::kFxOk;
      auto st = sftp::StatusOf(r.error());
      return st ? st->code : 0xFFFFFFFFu;
    };
    EXPECT_EQ(code(c.Stat(root + "/out")), cloud ? sftp::kFxPermissionDenied : sftp::kFxFailure);
    EXPECT_EQ(code(c.Open(root + "/fifo", sftp::kOpenRead)), sftp::kFxPermissionDenied);
    EXPECT_EQ(code(c.Open(root + "/fifo", sftp::kOpenWrite)), sftp::kFxPermissionDenied);
    EXPECT_EQ(code(c.Open(root + std::string("/sub\0/x", 7), sftp::kOpenRead)),
              sftp::kFxBadMessage);
    auto rm = c.Remove(root + "/../outside/secret");
    ASSERT_TRUE(rm);
    EXPECT_EQ(rm->code, cloud ? sftp::kFxNoSuchFile : sftp::kFxPermissionDenied);
    auto rp = c.Realpath("..");
    ASSERT_TRUE(rp);
    EXPECT_EQ(*rp, cloud ? "/" : tmp_);
    (void)served.End();
  }
  std::ifstream in(tmp_ + "/outside/secret");
  std::string secret;
  in >> secret;
  EXPECT_EQ(secret, "secret");
}

// Each share's own limits: how many handles it keeps open at once (files
// and directories alike), and the most bytes one read returns.
TEST_F(ShareTest, EachShareKeepsItsOwnLimits) {
  // The confined share holds a descriptor for each of its handles.
  (void)platform::RaiseOpenFileLimit();
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream(dir_ + "/big", std::ios::binary) << big;
  const struct Case {
    bool cloud;
    int handles;
  } cases[] = {{false, 4096}, {true, 64}};
  const sftp::StatusError too_many{sftp::kFxFailure, "too many open handles", ""};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cloud ? "cloud" : "confined");
    const std::string root = c.cloud ? "" : dir_;
    ServedShare served(dir_, c.cloud);
    ASSERT_TRUE(served.client());
    sftp::TestClient& client = *served.client();
    ASSERT_TRUE(client.Init());
    std::vector<std::string> handles;
    for (int i = 1; i <= c.handles; ++i) {
      auto h = i % 2 ? client.Open(root + "/big", sftp::kOpenRead) : client.Opendir(root + "/sub");
      ASSERT_TRUE(h) << i << ": " << h.error().message();
      ASSERT_EQ(*h, std::to_string(i));
      handles.push_back(*h);
    }
    auto file = client.Open(root + "/big", sftp::kOpenRead);
    ASSERT_FALSE(file);
    EXPECT_EQ(sftp::StatusOf(file.error()), too_many);
    auto dir = client.Opendir(root + "/sub");
    ASSERT_FALSE(dir);
    EXPECT_EQ(sftp::StatusOf(dir.error()), too_many);

    // A read asking for more gets 65536 bytes, from anywhere in the file.
    for (uint64_t offset : {uint64_t{0}, uint64_t{1000}}) {
      auto data = client.Read(handles[0], offset, 100000);
      ASSERT_TRUE(data) << data.error().message();
      EXPECT_EQ(data->size(), 65536u);
      EXPECT_TRUE(*data == big.substr(offset, 65536)) << offset;
    }

    // A closed handle makes room for one more; the refused opens used no
    // number.
    auto closed = client.Close(handles[1]);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, sftp::kFxOk);
    auto again = client.Open(root + "/big", sftp::kOpenRead);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, std::to_string(c.handles + 1));
    EXPECT_EQ(served.End().message(), "unexpected EOF");
  }
}

}  // namespace
}  // namespace tolv::sharing::folders
