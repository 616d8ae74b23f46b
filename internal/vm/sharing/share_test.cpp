/*
 * Runs ServeConfined, ServeConfinedAs and CloudShare against a temporary folder and checks the
 * replies, the error texts and who closes the stream. Calls that end at once use a fake stream on
 * the test thread. The others serve one end of a socketpair on a second thread, as serving blocks
 * until the stream ends, while the test plays the peer on the other end. That thread stores its
 * outcome in a local of the test, which may be read only after join.
 */
#include "internal/vm/sharing/share.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/private_files.h"
#include "internal/vm/sharing/sftp/packets.h"
#include "internal/web/fd_conn.h"

namespace tolv::vm::sharing {
namespace {

using namespace std::chrono_literals;

// A stream that only records whether it was closed.
class RecordingConn : public web::Conn {
 public:
  // Zero bytes without an error reads as the end of the stream, so serving this conn returns at
  // once with EOF and needs no second thread.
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
  // Stays null if the socketpair or the conn cannot be made, so tests assert it before use.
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
    // The length 5 counts the type byte and the four version bytes: type 1 is INIT, followed by
    // version 3.
    const char init[] = {0, 0, 0, 5, 1, 0, 0, 0, 3};
    if (::write(peer, init, sizeof init) != static_cast<ssize_t>(sizeof init)) return -1;
    unsigned char len[4];
    if (!ReadFull(reinterpret_cast<char*>(len), 4)) return -1;
    // The length is big-endian: bytes 0, 0, 1, 2 give 258. Each byte is widened before its shift,
    // since a top byte of 128 or more would not fit a signed int.
    size_t n = (size_t{len[0]} << 24) | (size_t{len[1]} << 16) | (size_t{len[2]} << 8) | len[3];
    std::string body(n, '\0');
    if (!ReadFull(body.data(), n)) return -1;
    // Without the cast a type byte of 255 could come out as -1 and look like the end of the
    // stream.
    return static_cast<unsigned char>(body[0]);
  }
  // A stream may deliver a packet in pieces, say one byte and then three, so this loops until n
  // bytes are in. An end or an error before that gives false.
  bool ReadFull(char* p, size_t n) const {
    while (n > 0) {
      ssize_t r = ::read(peer, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // Blocks until a byte or the end arrives. A waiting byte is consumed and gives false, so unread
  // replies count as not being at the end.
  bool AtEnd() const {
    char c;
    return ::read(peer, &c, 1) == 0;
  }
};

// Each test gets its own tmp_/proj/sub tree. The shared folder is proj, one level down, so that
// tests have both a parent and a child that are not the share.
class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable string.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolv-cloud-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    char real[PATH_MAX];
    // Resolves links in the temporary path, so paths built from tmp_ are real ones and can be
    // compared exactly with those in error texts.
    ASSERT_NE(::realpath(tmpl.c_str(), real), nullptr);
    tmp_ = real;
    dir_ = tmp_ + "/proj";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0755), 0);
  }
  void TearDown() override { (void)platform::RemoveAllWritable(tmp_); }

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
  // The VERSION reply proves that the first stream is being served. Without this wait the second
  // Serve could get in first.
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
  // Checked before join, because Close itself must have ended the serving by the time it returns.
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
  // The loop left st describing sub, which never matches. Only with the root's own data does the
  // check after Close show anything.
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_FALSE((*share)->Close());
  EXPECT_FALSE((*share)->MatchesRoot(&st));
}

// A small client on the other end of a socketpair.
class Client {
 public:
  explicit Client(int fd) {
    // The conn gets duplicates, so closing them leaves the descriptor that Pipe closes itself. A
    // shutdown on that one still ends the stream, as it acts on the socket and not on a single
    // descriptor.
    auto c = web::NewFdConn(::dup(fd), ::dup(fd));
    if (c) conn_ = std::move(*c);
  }
  // Sends one request and takes the next packet as its reply, so calls must not overlap. The
  // packet is passed by value: the id is set on a copy, and the caller can reuse its own.
  template <class P>
  sftp::Reply Call(P p) {
    p.id = ++id_;
    std::string bytes = p.MarshalBinary();
    EXPECT_FALSE(sftp::SendPacket(*conn_, bytes));
    auto raw = sftp::RecvPacket(*conn_);
    EXPECT_TRUE(raw) << raw.error().message();
    // ASSERT macros need a void function, so a failure is recorded by EXPECT and an empty status
    // keeps the test running.
    if (!raw) return sftp::StatusReply{};
    auto reply = sftp::ParseReply(raw->type, raw->body());
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? std::move(*reply) : sftp::Reply(sftp::StatusReply{});
  }
  std::string Handle(sftp::Reply r) {
    auto* h = std::get_if<sftp::HandleReply>(&r);
    EXPECT_TRUE(h);
    return h ? h->handle : "";
  }
  static sftp::StatusError Status(const sftp::Reply& r) {
    auto* s = std::get_if<sftp::StatusReply>(&r);
    EXPECT_TRUE(s);
    return s ? s->status : sftp::StatusError{};
  }
  void Init() {
    sftp::InitPacket init;
    init.version = 3;
    std::string bytes = init.MarshalBinary();
    ASSERT_FALSE(sftp::SendPacket(*conn_, bytes));
    auto raw = sftp::RecvPacket(*conn_);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->type, sftp::kFxpVersion);
  }

 private:
  std::unique_ptr<web::Conn> conn_;
  uint32_t id_ = 0;
};

TEST_F(ShareTest, ConfinedRequestsByHandle) {
  ::umask(022);
  std::ofstream(dir_ + "/f") << "original";
  Pipe p;
  ASSERT_TRUE(p.conn);
  base::Error result;
  std::thread serving([&] { result = ServeConfined(*p.conn, dir_, false, {}); });
  Client c(p.peer);
  c.Init();

  sftp::OpenPacket open_read;
  open_read.path = dir_ + "/f";
  open_read.pflags = sftp::kOpenRead;
  open_read.attrs = std::string();
  const std::string rh = c.Handle(c.Call(open_read));
  EXPECT_EQ(rh, "1");

  // The file behind the read handle is replaced: a change through the handle
  // would reach another file and is refused.
  std::ofstream(dir_ + "/g") << "replacement";
  // The rename gives the name f to another file, while the open handle still refers to the old
  // one.
  ASSERT_EQ(::rename((dir_ + "/g").c_str(), (dir_ + "/f").c_str()), 0);
  sftp::FsetstatPacket set;
  set.handle = rh;
  set.flags = sftp::kAttrPermissions;
  sftp::FileStat mode;
  mode.mode = 0600;
  set.attrs = mode;
  auto st = Client::Status(c.Call(set));
  EXPECT_EQ(st.code, sftp::kFxNoSuchFile);
  EXPECT_EQ(st.msg, "setstat " + dir_ + "/f: file does not exist");
  sftp::FstatPacket fstat;
  fstat.handle = rh;
  auto attrs = c.Call(fstat);
  ASSERT_TRUE(std::holds_alternative<sftp::AttrsReply>(attrs));
  // "original" has 8 bytes and "replacement" 11, so the size tells which file answered.
  EXPECT_EQ(std::get<sftp::AttrsReply>(attrs).attrs.size, 8u);  // the open file, not the new one
  // 13 is 1 + 4 + 8, for size, permissions and times; the owner bit, 2, is missing.
  EXPECT_EQ(std::get<sftp::AttrsReply>(attrs).flags, 13u);      // never an owner

  // Through a write handle the change applies; a chown without an owner is
  // refused with the system's text.
  sftp::OpenPacket open_write;
  open_write.path = dir_ + "/w";
  open_write.pflags = sftp::kOpenWrite | sftp::kOpenCreat;
  open_write.attrs = std::string();
  const std::string wh = c.Handle(c.Call(open_write));
  EXPECT_EQ(wh, "2");
  set.handle = wh;
  // Only the handle differs from the request refused above; flags and mode are the same.
  EXPECT_EQ(Client::Status(c.Call(set)).code, sftp::kFxOk);
  struct stat w {};
  ASSERT_EQ(::stat((dir_ + "/w").c_str(), &w), 0);
  EXPECT_EQ(w.st_mode & 07777, 0600u);
  set.flags = sftp::kAttrUidGid;
  set.attrs = sftp::FileStat{};
  st = Client::Status(c.Call(set));
  EXPECT_EQ(st.code, sftp::kFxFailure);
  EXPECT_EQ(st.msg, "chown " + dir_ + "/w: not supported by windows");
  sftp::FsyncPacket fsync;
  fsync.handle = wh;
  EXPECT_EQ(Client::Status(c.Call(fsync)).code, sftp::kFxOk);

  // The stream ends with both handles open.
  ::shutdown(p.peer, SHUT_WR);
  serving.join();
  // With handles still open the end is reported as unexpected, unlike the plain EOF in
  // CloudShareEndsWithTheStream, where none were opened.
  EXPECT_EQ(result.message(), "unexpected EOF");
}

}  // namespace
}  // namespace tolv::vm::sharing
