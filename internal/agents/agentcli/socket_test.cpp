/*
 * Runs Bridge against a loopback WebSocket server and checks the lines it writes, the error it
 * returns and the messages the server received. Each BridgeTest case hands its frames to Run,
 * which puts them in a pipe, waits for Bridge to return and parses the output file into lines_ and
 * raw_ for the assertions. The words "close", "abort" and "later" sent as message data choose how
 * the server ends the connection, so a case scripts its own ending through its input. The last
 * test calls Socket directly with paths that must be refused and needs no server.
 */
#include "internal/agents/agentcli/socket.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/agents/agentops/errors.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/server.h"

namespace tolv::agents::agentcli {
namespace {

using namespace std::chrono_literals;

// Echoes messages; "close" closes with 1000, "abort" drops the connection,
// "later" answers "late" after a pause and then closes with 1000.
class EchoServer {
 public:
  EchoServer() {
    web::ServerOptions opts;
    opts.handler = [this](web::ResponseWriter& w, web::Request& r) {
      web::UpgradeOptions uo;
      uo.check_origin = [](const web::Request&) { return true; };
      auto ws = web::Upgrade(w, r, uo);
      if (!ws) return;
      while (true) {
        auto msg = (*ws)->ReadMessage();
        if (!msg) break;
        {
          // The handler and received() share received_, so both hold mu_. A message is recorded
          // before its word is acted on, so "close" and "abort" appear in the list too.
          std::lock_guard lock(mu_);
          received_.push_back(msg->data);
        }
        if (msg->data == "close") {
          (void)(*ws)->Close(1000, "");
          break;
        }
        if (msg->data == "abort") {
          (*ws)->CloseNow();
          break;
        }
        if (msg->data == "later") {
          // The pause gives Bridge time to reach the end of its input before "late" is sent, which
          // is what ClosedInputKeepsReceiving depends on.
          std::this_thread::sleep_for(300ms);
          (void)(*ws)->WriteMessage(web::MessageType::kText, "late");
          (void)(*ws)->Close(1000, "");
          break;
        }
        // The echo keeps the message type, so a binary frame comes back as binary. A returned
        // error ends the loop.
        if ((*ws)->WriteMessage(msg->type, msg->data)) break;
      }
    };
    opts.error_log = [](std::string_view) {};
    // Port 0 lets the system pick a free port; URL() reads the chosen one back.
    auto s = web::Server::Listen("127.0.0.1:0", std::move(opts));
    EXPECT_TRUE(s.has_value());
    server_ = std::move(*s);
    EXPECT_FALSE(server_->Start());
  }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws"; }
  std::vector<std::string> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> received_;
  std::unique_ptr<web::Server> server_;
};

class BridgeTest : public platform::testing::TempDirTest {
 protected:
  // Runs the bridge with the given input lines; close_input ends the input
  // after them (else it stays open).
  base::Error Run(const std::string& input, bool close_input = true) {
    web::Client client;
    auto ws = web::DialWebSocket(base::Context::Background(), client, server_.URL(), {});
    EXPECT_TRUE(ws);
    if (!ws) return base::Error::New("no socket");
    int in[2];
    EXPECT_EQ(::pipe(in), 0);
    // Nothing reads the pipe yet, so the input must fit in the pipe's buffer or this write would
    // block forever.
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    if (close_input) ::close(in[1]);
    const std::string out_path = Path("out");
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    base::Error err = Bridge(base::Context::Background(), **ws, in[0], out);
    ::close(out);
    ::close(in[0]);
    // The write end stays open until Bridge has returned, so a Bridge that waited for another
    // input line would hang the test here.
    if (!close_input) ::close(in[1]);
    std::ifstream f(out_path);
    lines_.clear();
    raw_.assign(std::istreambuf_iterator<char>(f), {});
    std::istringstream text(raw_);
    for (std::string line; std::getline(text, line);) lines_.push_back(nlohmann::json::parse(line));
    return err;
  }

  EchoServer server_;
  std::vector<nlohmann::json> lines_;
  std::string raw_;
};

TEST_F(BridgeTest, EchoThenNormalClose) {
  base::Error err = Run(
      R"({"type":"text","data":"hello","extra":1})" "\n"
      R"({"type":"binary","data":"AAEC"})" "\n"
      R"({"type":"text","data":"close"})" "\n",
      false);
  EXPECT_FALSE(err) << err.message();
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0], nlohmann::json::parse(R"({"protocol":1,"status":"connected"})"));
  EXPECT_EQ(lines_[1], nlohmann::json::parse(R"({"type":"text","data":"hello"})"));
  EXPECT_EQ(lines_[2], nlohmann::json::parse(R"({"type":"binary","data":"AAEC"})"));
  // The parsed comparison ignores key order and spacing; this one pins the exact bytes of the
  // first line.
  EXPECT_EQ(raw_.substr(0, raw_.find('\n')), R"({"protocol":1,"status":"connected"})");
  EXPECT_NE(raw_.find(R"({"type":"text","data":"hello"})"), std::string::npos);
}

TEST_F(BridgeTest, DroppedConnectionIsConnectionClosed) {
  base::Error err = Run(R"({"type":"text","data":"abort"})" "\n", false);
  ASSERT_TRUE(err);
  EXPECT_EQ(agentops::RecordOf(err).code, "connection_closed");
  EXPECT_EQ(agentops::RecordOf(err).next_action, "status");
}

TEST_F(BridgeTest, InvalidFramesAreNotSent) {
  for (const char* bad : {R"({"type":"ping","data":"x"})", R"({"type":"text","data":5})",
                          R"({"type":"binary","data":"***"})", "not json"}) {
    base::Error err = Run(std::string(R"({"type":"text","data":"first"})") + "\n" + bad + "\n" +
                              R"({"type":"text","data":"never"})" + "\n",
                          false);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.message(), "Invalid NDJSON WebSocket input; the failed input was not executed")
        << bad;
    EXPECT_EQ(agentops::RecordOf(err).code, "invalid_input");
    // received_ grows over the four rounds, as they share one server, so "never" must be absent
    // from all rounds so far.
    for (const auto& m : server_.received()) EXPECT_NE(m, "never") << bad;
  }
}

TEST_F(BridgeTest, ClosedInputKeepsReceiving) {
  base::Error err = Run(R"({"type":"text","data":"later"})" "\n", true);
  EXPECT_FALSE(err) << err.message();
  // The connected line comes first, then "late"; the "later" message itself is not echoed.
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1]["data"], "late");
}

TEST(SocketPath, RefusedBeforeAnyConnection) {
  for (const char* p : {"/status", "/api/x#y", "/api/a\\b", "/api/http://x"}) {
    base::Error err = Socket(base::Context::Background(), "/nonexistent/config.json", "local", "",
                             p, 0, 1);
    ASSERT_TRUE(err) << p;
    EXPECT_EQ(err.message(), "Use a relative /api/ WebSocket path") << p;
    EXPECT_EQ(agentops::RecordOf(err).next_action, "routes");
  }
}

}  // namespace
}  // namespace tolv::agents::agentcli
