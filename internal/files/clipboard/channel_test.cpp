/*
 * Runs the real channel code behind a local web server, with a scripted Python program in place of
 * the SSH bridge, and checks what reaches the page and what reaches the bridge. A test sets the
 * script, opens a raw WebSocket client, and then reads messages on the page side or the log of
 * lines the bridge has read. The script goes into the bridge's environment when the channel builds
 * its command, so it must be set before the client connects. The log is read only after an ack,
 * which shows that the bridge has got that far.
 */
#include "internal/files/clipboard/channel.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/base64.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/test_client.h"
#include "internal/foundation/web/test_server.h"
#include "tests/fixtures/websocket_frames.h"
#include "tests/support/paths.h"

namespace tolv::files::clipboard {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using web::testing::RawClient;

// The WebSocket opcode of a text frame, the kind that carries the channel's JSON.
constexpr uint8_t kText = 1;
const char* kDesktop = "0123456789abcdef01234567";

// The page receives a valid hello unchanged, so tests compare it with a second call. Equality of
// ordered_json objects depends on key order too, so expected objects must list their keys in the
// order they arrive.
Json Hello(std::string session = "s1", bool file_release = true) {
  Json h = {{"version", 1}, {"os", "linux"}, {"session", session},
            {"formats", {"text", "png", "files"}}, {"available", true}};
  if (file_release) h["file_release"] = true;
  return Json{{"hello", h}};
}

// A service with the channel route and the scripted fake bridge.
class ChannelTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    log_path_ = dir_ + "/bridge.jsonl";
    Core c;
    c.mu = &mu_;
    c.slot = &slot_;
    c.ready_locked = [this] { return ready_; };
    c.closing_locked = [] { return false; };
    c.bridge_program = [] { return std::string_view("print('bridge')\n"); };
    c.linux_template = [](std::string_view s) -> base::Result<std::string> {
      return std::string(s);
    };
    c.ssh_target = [] { return std::string("guest"); };
    c.ssh_command = [this](const std::vector<std::string>& args) -> base::Result<proc::Command> {
      {
        // The inner block lets go of script_mu_ before it is locked again below; std::mutex is not
        // recursive, so holding it across both would deadlock.
        std::lock_guard lock(script_mu_);
        ssh_args_.push_back(args);
      }
      proc::Command cmd;
      cmd.name = "/usr/bin/python3";
      cmd.args = {TOLV_FAKE_CLIPBOARD_BRIDGE};
      std::lock_guard lock(script_mu_);
      cmd.env = {"FAKE_BRIDGE_SCRIPT=" + script_.dump(), "FAKE_BRIDGE_LOG=" + log_path_};
      return cmd;
    };
    server_ = std::make_unique<web::testing::TestServer>(
        [this](web::ResponseWriter& w, web::Request& r) {
          // Six is the length of "/desk/": "/desk/0123456789abcdef01234567" gives the 24-digit id,
          // while the plain clipboard route gives the empty id of the default desktops.
          const std::string desktop = r.path == "/api/clipboard" ? "" : r.path.substr(6);
          channels_->Serve(w, r, desktop);
        });
    // The origin needs the server's port, so the server exists before the channels. Its handler
    // looks channels_ up per request, so no client may connect until the channels are made below.
    c.origin = "http://127.0.0.1:" + std::to_string(server_->port());
    origin_ = c.origin;
    channels_ = std::make_unique<Channels>(std::move(c));
  }
  void TearDown() override {
    // The handler uses channels_ and the bridge logs into the test directory, so the server goes
    // before both.
    server_.reset();
    TempDirTest::TearDown();
  }

  // Takes effect for the next channel; a bridge already running keeps the script it was started
  // with.
  void Script(Json steps) {
    std::lock_guard lock(script_mu_);
    script_ = std::move(steps);
  }
  // Sends the same origin that Core was given. Without a value the request could not be sent;
  // otherwise the status tells an open channel (101) from a refusal (409 or 502 in these tests).
  std::optional<web::testing::Reply> Open(RawClient& c, const std::string& path = "/api/clipboard") {
    if (!c.Send("GET " + path +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                "Origin: " +
                origin_ + "\r\n\r\n"))
      return std::nullopt;
    return c.ReadHead();
  }
  // The next text message as JSON; none once the channel ended.
  static std::optional<Json> Next(RawClient& c) {
    auto f = e2e::ReadFrame(c);
    // A frame of another kind, such as a close frame, counts as the end just like a lost
    // connection, so a false result covers both.
    if (!f || f->opcode != kText) return std::nullopt;
    return Json::parse(f->payload);
  }
  // True says only that the bytes went out. To know that the bridge has read the message, give it
  // a serial and wait for the ack.
  static bool Send(RawClient& c, const Json& message) {
    return c.Send(e2e::ClientFrame(kText, message.dump()));
  }
  // The lines the bridge read, as JSON.
  std::vector<Json> BridgeLog() {
    std::vector<Json> out;
    std::ifstream in(log_path_);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // The holder's cancel alone marks the slot as taken; guest_session stays set after a channel
  // ends and says nothing here.
  bool SlotFree() {
    std::lock_guard lock(mu_);
    return !slot_.cancel;
  }
  bool WaitSlotFree() {
    // Polls for at most 200 × 25 ms = 5 s, because the page can see the channel end before its
    // holder has let go of the slot.
    for (int i = 0; i < 200 && !SlotFree(); ++i) std::this_thread::sleep_for(25ms);
    return SlotFree();
  }

  // Plays the service lock: it guards slot_ and ready_, which the channel code reads on server
  // threads.
  std::mutex mu_;
  Slot slot_;
  bool ready_ = true;
  // Held by Script and ssh_command, which run on different threads, around script_ and ssh_args_.
  std::mutex script_mu_;
  Json script_ = Json::array();
  std::vector<std::vector<std::string>> ssh_args_;
  std::string log_path_;
  std::string origin_;
  std::unique_ptr<Channels> channels_;
  // Declared after channels_, so it is destroyed first even when TearDown did not reset it.
  std::unique_ptr<web::testing::TestServer> server_;
};

TEST_F(ChannelTest, RelaysTextBothWaysAndAcksThePagesSerial) {
  Script({{{"emit", Hello()}}, {{"emit", {{"text", "from guest"}}}}});
  RawClient c(server_->port());
  ASSERT_EQ(Open(c)->status, 101);
  EXPECT_EQ(Next(c), Hello());
  EXPECT_EQ(Next(c), (Json{{"text", "from guest"}}));
  ASSERT_TRUE(Send(c, {{"text", "from page"}, {"serial", 7}}));
  EXPECT_EQ(Next(c), (Json{{"ack", 7}}));
  // Empty text is a message of its own: it is acked and passed on, not dropped.
  ASSERT_TRUE(Send(c, {{"text", ""}, {"serial", 8}}));
  EXPECT_EQ(Next(c), (Json{{"ack", 8}}));
  // Keys a channel message does not have never reach the bridge; the known
  // ones go as they came.
  ASSERT_TRUE(Send(c, {{"command", "rm -rf /"},
                       {"text", "known"},
                       {"paths", {"/etc/shadow"}},
                       {"serial", 9},
                       {"", 1}}));
  EXPECT_EQ(Next(c), (Json{{"ack", 9}}));
  // Comparing the whole log shows both that the unknown keys were stripped from the third message
  // and that no extra line was sent.
  EXPECT_EQ(BridgeLog(), (std::vector<Json>{{{"text", "from page"}, {"serial", 7}},
                                            {{"text", ""}, {"serial", 8}},
                                            {{"text", "known"}, {"serial", 9}}}));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(slot_.guest_session, "s1");
    EXPECT_EQ(slot_.desktop, "");
  }
  // A second channel for the same desktops is refused; the first goes on.
  RawClient second(server_->port());
  auto refused = Open(second);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  // An ack on the first channel shows that the refused request did not cancel the holder.
  ASSERT_TRUE(Send(c, {{"text", "still here"}, {"serial", 10}}));
  EXPECT_EQ(Next(c), (Json{{"ack", 10}}));
  // A release from the page ends the channel.
  ASSERT_TRUE(Send(c, {{"release", Json::array()}}));
  EXPECT_FALSE(Next(c));
  EXPECT_TRUE(WaitSlotFree());
  // The command: the compressed program behind the loader.
  ASSERT_FALSE(ssh_args_.empty());
  // The SSH arguments are the option, the target, the separator and then the whole remote command
  // as one string.
  EXPECT_EQ(ssh_args_[0][0], "-T");
  EXPECT_EQ(ssh_args_[0][1], "guest");
  EXPECT_EQ(ssh_args_[0][2], "--");
  EXPECT_TRUE(ssh_args_[0][3].starts_with("exec sudo -n /usr/bin/python3 -c 'import sys,zlib"));
}

// One PNG chunk: length, type, data and its CRC.
std::string Chunk(std::string_view type, std::string_view data) {
  std::string out;
  const uint32_t n = static_cast<uint32_t>(data.size());
  // PNG numbers are big-endian: 13 data bytes give 00 00 00 0d.
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xff));
  // The CRC covers the type and the data but not the length, so those two are joined first.
  std::string body = std::string(type) + std::string(data);
  out += body;
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((crc >> shift) & 0xff));
  return out;
}

// A 1x1 grey PNG, with a text chunk (an author and a place) and a time
// chunk when marked.
std::string PNG(bool marked) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // The explicit length keeps the zero bytes; built from the bare literal, the string would end at
  // the first one.
  png += Chunk("IHDR", std::string("\0\0\0\1\0\0\0\1\x08\0\0\0\0", 13));
  if (marked) {
    // The length is 6 bytes of keyword, the zero separator and 26 bytes of text, 33 in all.
    png += Chunk("tEXt", std::string("Author\0Jane Roe, 48.8566N 2.3522E", 33));
    png += Chunk("tIME", std::string("\x07\xea\x0c\x1e\x0c\x00\x00", 7));
  }
  // One image row: the filter byte, then a single grey pixel.
  const std::string raw("\0\x80", 2);
  // compressBound gives an upper bound; compress then stores the real length in size, and the
  // buffer is cut to it.
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &size,
                     reinterpret_cast<const Bytef*>(raw.data()), raw.size()),
            Z_OK);
  packed.resize(size);
  png += Chunk("IDAT", packed);
  png += Chunk("IEND", "");
  return png;
}

// Pictures cross cleaned in both directions: the text and time chunks of a
// host picture never reach the bridge, nor those of a guest picture the
// page; a picture that is no PNG is not passed on.
TEST_F(ChannelTest, PicturesCrossWithoutTheirMetadataBothWays) {
  const std::string marked = base::Base64Encode(PNG(true), base::Base64Alphabet::Std);
  const std::string clean = base::Base64Encode(PNG(false), base::Base64Alphabet::Std);
  // Makes sure the marked picture really differs, or the checks below would pass without any
  // cleaning.
  ASSERT_NE(marked, clean);
  Script({{{"emit", Hello()}}, {{"emit", {{"png", marked}}}}});
  RawClient c(server_->port());
  ASSERT_EQ(Open(c)->status, 101);
  EXPECT_EQ(Next(c), Hello());
  // The match is exact, so cleaning must leave the remaining chunks byte for byte as they were.
  EXPECT_EQ(Next(c), (Json{{"png", clean}}));
  ASSERT_TRUE(Send(c, {{"png", marked}, {"serial", 3}}));
  EXPECT_EQ(Next(c), (Json{{"ack", 3}}));
  ASSERT_TRUE(Send(c, {{"png", base::Base64Encode("not a picture", base::Base64Alphabet::Std)}, {"serial", 4}}));
  ASSERT_TRUE(Send(c, {{"text", "after"}, {"serial", 5}}));
  // The next message is ack 5, not 4: the bad picture was dropped without an ack, and the channel
  // stayed open.
  EXPECT_EQ(Next(c), (Json{{"ack", 5}}));
  EXPECT_EQ(BridgeLog(), (std::vector<Json>{{{"png", clean}, {"serial", 3}}, {{"text", "after"}, {"serial", 5}}}));
  ASSERT_TRUE(Send(c, {{"release", Json::array()}}));
  EXPECT_FALSE(Next(c));
  EXPECT_TRUE(WaitSlotFree());
}

TEST_F(ChannelTest, BridgeMessagesThatBreakTheRulesEndTheChannel) {
  Json many = Json::array();
  for (int i = 0; i < 101; ++i) many.push_back("/tmp/f" + std::to_string(i));
  Json hello_windows = Hello();
  hello_windows["hello"]["os"] = "windows";
  Json hello_v2 = Hello();
  hello_v2["hello"]["version"] = 2;
  // Each of these is the bridge's first message, so finding none on the page side shows that it
  // was not relayed before the channel ended.
  std::vector<Json> bad = {
      hello_windows,
      hello_v2,
      Hello(""),
      {{"files", Json::array()}, {"source", "tolv"}},
      {{"files", many}, {"source", "tolv"}},
      {{"files", {"/tmp/a"}}, {"source", "root"}},
      {{"files", {"/tmp/a"}}},
  };
  for (const Json& message : bad) {
    Script({{{"emit", message}}});
    RawClient c(server_->port());
    ASSERT_EQ(Open(c)->status, 101) << message.dump();
    EXPECT_FALSE(Next(c)) << message.dump();
    // The next round opens the same default desktops and would get a 409 while this holder still
    // has the slot.
    EXPECT_TRUE(WaitSlotFree()) << message.dump();
  }
  // A line that is not JSON, and one past 30 MiB.
  for (Json step : {Json{{"raw", "not json\n"}}, Json{{"big", kChannelReadLimit + 1}}}) {
    // The big step is one byte over the limit of 30 × 1,048,576 = 31,457,280.
    Script({step});
    RawClient c(server_->port());
    ASSERT_EQ(Open(c)->status, 101);
    EXPECT_FALSE(Next(c));
    EXPECT_TRUE(WaitSlotFree());
  }
}

TEST_F(ChannelTest, FileSelectionsTravelAsIdsOfThisChannel) {
  const Json files = {{"files", {"/tmp/a.txt", "/tmp/dir"}}, {"source", "tolv-browser"}};
  // The same selection is emitted twice to show that an equal copy keeps its id.
  Script({{{"emit", Hello()}}, {{"emit", files}}, {{"emit", files}}});
  RawClient c(server_->port());
  ASSERT_EQ(Open(c)->status, 101);
  ASSERT_EQ(Next(c), Hello());
  auto first = Next(c);
  auto second = Next(c);
  ASSERT_TRUE(first && second);
  // The page gets one id string where the bridge sent a list of paths; the source stays behind as
  // the selection's user.
  ASSERT_TRUE((*first)["files"].is_string());
  EXPECT_FALSE(first->contains("source"));
  EXPECT_EQ(*first, *second);  // the same copy, the same id
  const std::string id = (*first)["files"];
  auto selection = channels_->selections().Get(id);
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->user, "tolv-browser");
  // The page's id becomes the paths again.
  ASSERT_TRUE(Send(c, {{"files", id}, {"serial", 1}}));
  EXPECT_EQ(Next(c), (Json{{"ack", 1}}));
  EXPECT_EQ(BridgeLog().back(),
            (Json{{"files", {"/tmp/a.txt", "/tmp/dir"}}, {"serial", 1}}));
  // Retiring it hands its paths back to the bridge.
  channels_->selections().Retire(id);
  ASSERT_TRUE(Send(c, {{"text", "x"}, {"serial", 2}}));
  // The ack follows the release line, so the log now holds the files message, the release and the
  // text, in that order.
  EXPECT_EQ(Next(c), (Json{{"ack", 2}}));
  auto log = BridgeLog();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[1], (Json{{"release", {"/tmp/a.txt", "/tmp/dir"}}}));
  // An unknown id ends the channel, and every id ends with it.
  auto again = channels_->selections().Register({"/tmp/b"}, "tolv", "");
  ASSERT_TRUE(again);
  ASSERT_TRUE(Send(c, {{"files", "00000000-0000-4000-8000-000000000000"}, {"serial", 3}}));
  EXPECT_FALSE(Next(c));
  EXPECT_TRUE(WaitSlotFree());
  EXPECT_FALSE(channels_->selections().Get(*again));
}

TEST_F(ChannelTest, ANewBridgeSessionForgetsEverySelection) {
  // The read step holds back the second hello until the page has sent a line, which leaves time to
  // register a selection under the first session.
  Script({{{"emit", Hello("s1")}}, {{"read", 1}}, {{"emit", Hello("s2")}}});
  RawClient c(server_->port());
  ASSERT_EQ(Open(c)->status, 101);
  ASSERT_EQ(Next(c), Hello("s1"));
  auto id = channels_->selections().Register({"/tmp/a"}, "tolv", "");
  ASSERT_TRUE(id);
  // Without a serial there is no ack, so the next message is the second hello.
  ASSERT_TRUE(Send(c, {{"text", "go"}}));
  EXPECT_EQ(Next(c), Hello("s2"));
  EXPECT_FALSE(channels_->selections().Get(*id));
  std::lock_guard lock(mu_);
  EXPECT_EQ(slot_.guest_session, "s2");
}

TEST_F(ChannelTest, ABridgeThatStopsReadingEndsTheChannelAfterEightSeconds) {
  Script({{{"emit", Hello()}}, {{"stall", 60}}});
  RawClient c(server_->port());
  ASSERT_EQ(Open(c)->status, 101);
  ASSERT_EQ(Next(c), Hello());
  const auto start = std::chrono::steady_clock::now();
  // Far more than a pipe holds.
  ASSERT_TRUE(Send(c, {{"text", std::string(2 << 20, 'a')}, {"serial", 1}}));
  EXPECT_FALSE(Next(c));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound leaves half a second of slack under the guard. The upper one stays far below
  // the 60 s stall, so the bridge waking up cannot be what ended the channel.
  EXPECT_GE(took, 7500ms);
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(WaitSlotFree());
}

TEST_F(ChannelTest, AnotherDesktopTakesTheSlotWhenTheHolderLetsGo) {
  Script({{{"emit", Hello()}}});
  RawClient c(server_->port());
  ASSERT_EQ(Open(c)->status, 101);
  ASSERT_EQ(Next(c), Hello());
  // A request for a different desktop cancels the holder and waits, where one for the same desktop
  // is refused at once.
  RawClient desk(server_->port());
  ASSERT_EQ(Open(desk, std::string("/desk/") + kDesktop)->status, 101);
  EXPECT_FALSE(Next(c));  // the default channel ended
  ASSERT_EQ(Next(desk), Hello());
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(slot_.desktop, kDesktop);
  }
  // The tail is 35 characters: 11 for the flag with its spaces and 24 for the id.
  EXPECT_EQ(ssh_args_.back()[3].substr(ssh_args_.back()[3].size() - 35),
            std::string(" --desktop ") + kDesktop);
  // A holder that does not let go within 4 s: the request is refused.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stuck = std::make_shared<base::Signal>();
  std::unique_lock hold(mu_);
  // Pretend another channel holds the slot and never finishes.
  Slot saved = slot_;
  // A cancel that is set but does nothing makes the slot look held, and the signal is never fired,
  // so the wait must run out. The desktop id differs from the requested one because an equal id
  // would be refused without waiting.
  slot_.cancel = [] {};
  slot_.done = stuck;
  slot_.desktop = "ffffffffffffffffffffffff";
  hold.unlock();
  const auto start = std::chrono::steady_clock::now();
  auto refused = channels_->AcquireSlot(ctx, kDesktop);
  EXPECT_FALSE(refused);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3900ms);
  hold.lock();
  // Gives the slot back to the desktop channel that is still open, so that it ends with its own
  // record in place.
  slot_ = saved;
  hold.unlock();
  cancel();
}

TEST_F(ChannelTest, NotReadyOrABadDesktopIdIsRefusedBeforeTheUpgrade) {
  {
    std::lock_guard lock(mu_);
    ready_ = false;
  }
  RawClient c(server_->port());
  auto head = Open(c);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 409);
  {
    std::lock_guard lock(mu_);
    ready_ = true;
  }
  RawClient d(server_->port());
  // The right length, but with upper-case hex digits, which a desktop id may not have.
  head = Open(d, "/desk/0123456789ABCDEF01234567");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 502);
  // The refused request must not leave the slot taken, or later channels would be blocked.
  EXPECT_TRUE(SlotFree());
}

TEST(ClipboardCommand, TheLoaderRunsTheCompressedProgramWithItsArguments) {
  // The loader itself, run by the real interpreter on a small program.
  auto line = CompressedClipboardCommand("import sys\nprint(sys.argv)\n");
  ASSERT_TRUE(line);
  const std::string prefix = "exec sudo -n /usr/bin/python3 -c ";
  ASSERT_TRUE(line->starts_with(prefix));
  // Drops sudo and keeps the quoted loader as it is. The argument with a space shows that it
  // passes through the shell in one piece.
  const std::string run = "exec /usr/bin/python3 -c " + line->substr(prefix.size()) + " --desktop 'x y'";
  auto out = proc::Run(base::Context::Background(), proc::Command{"/bin/bash", {"-c", run}});
  ASSERT_TRUE(out) << out.error().message();
  // The loader puts its own name in argv[0], and the real arguments follow it.
  EXPECT_EQ(out->out, "['<clipboard-bridge>', '--desktop', 'x y']\n");
  EXPECT_TRUE(ValidDesktopID(kDesktop));
  // In order: empty, 23 digits, upper case, 25 digits, and 24 characters ending in a letter that
  // is no hex digit.
  for (const char* bad : {"", "0123456789abcdef0123456", "0123456789ABCDEF01234567",
                          "0123456789abcdef012345678", "0123456789abcdef0123456g"}) {
    EXPECT_FALSE(ValidDesktopID(bad)) << bad;
  }
}

}  // namespace
}  // namespace tolv::files::clipboard
