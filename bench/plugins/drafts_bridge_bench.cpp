// The plugin drafts and reverse-bridge benchmarks; each section is one
// first argument.
//
// "bridge": 2,000 sequential tool calls through the reverse plugin bridge
// (the remote end's call function, a "call" frame over the upgraded
// loopback connection, an in-process echo client answering with a
// "result" frame) against a reference measured in the same run: 2,000
// round trips of newline JSON over a plain loopback TCP socket between the
// same threads (the request encoded, decoded and answered, the answer
// decoded). Five rounds each; prints the medians per call, the ratio and
// whether the goal (at most 1.5) is met. Exits 1 only when a measurement
// itself fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/tools/hosttools/bridge_frames.h"
#include "internal/tools/hosttools/client_bridge_remote.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/line_reader.h"
#include "internal/foundation/web/server.h"
#include "internal/foundation/web/socket.h"

namespace {

using namespace tolv;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 2000;
constexpr int kRounds = 5;
constexpr double kBridgeGoal = 1.5;
const std::string kArguments = R"({"text":"hello from the remote agent","count":3})";

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The echo client of the bridge: answers each "call" with a result
// carrying its arguments.
void EchoClient(web::Conn& conn) {
  tolv::tools::hosttools::BridgeFrameReader reader(conn);
  tolv::tools::hosttools::BridgeFrameWriter writer(conn, base::Error::New("bridge frame too large"));
  while (true) {
    auto f = reader.Next();
    if (!f || !*f) return;
    if ((*f)->type != "call") continue;
    tolv::tools::hosttools::BridgeFrame r;
    r.type = "result";
    r.id = (*f)->id;
    r.result = json::Value{{"content", json::Value::array({{{"type", "text"}, {"text", (*f)->arguments.text}}})}};
    if (writer.Send(r)) return;
  }
}

// Seconds per call through the bridge, or a negative value on failure.
double BridgeRound(tolv::tools::hosttools::ServerBridgeConn& conn) {
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; i++) {
    auto r = conn.CallTool(base::Context::Background(), "echo", kArguments);
    if (!r || !*r) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / kCalls;
}

// The reference: newline JSON over a plain loopback TCP connection, the
// answering side in another thread as the echo client is.
double PlainRound(web::Conn& caller) {
  web::LineReader lines(caller, 8192, 4 << 20, base::Error::New("line too long"));
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; i++) {
    json::Value req = {{"type", "call"}, {"id", std::to_string(i)}, {"tool", "echo"}};
    req["arguments"] = *json::Parse(kArguments);
    auto text = json::Write(req);
    if (!text || !caller.Write(*text + "\n")) return -1;
    auto line = lines.Next();
    if (!line || !*line) return -1;
    auto reply = json::Parse(**line);
    if (!reply || !reply->contains("result")) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / kCalls;
}

void PlainEcho(web::Conn& conn) {
  web::LineReader lines(conn, 8192, 4 << 20, base::Error::New("line too long"));
  while (true) {
    auto line = lines.Next();
    if (!line || !*line) return;
    auto req = json::Parse(**line);
    if (!req) return;
    json::Value reply = {{"type", "result"}, {"id", (*req)["id"]}};
    reply["result"] = json::Value{{"content", json::Value::array({{{"type", "text"}, {"text", (*req)["arguments"].dump()}}})}};
    auto text = json::Write(reply);
    if (!text || !conn.Write(*text + "\n")) return;
  }
}

int Bridge() {
  // The remote end on its own loopback server.
  auto bridge = std::make_shared<tolv::tools::hosttools::ServerClientPluginBridge>();
  tolv::tools::hosttools::ClientBridgeRouteEnv env;
  env.remote_desktop = [](const web::Request&) { return true; };
  web::ServerOptions options;
  options.handler = tolv::tools::hosttools::ClientBridgeHandler(bridge, env);
  auto server = web::Server::Listen("127.0.0.1:0", std::move(options));
  if (!server || (*server)->Start()) {
    std::fprintf(stderr, "bridge: the remote end did not start\n");
    return 1;
  }
  web::Transport transport;
  auto req = web::NewRequest(base::Context::Background(), "POST",
                             "http://127.0.0.1:" + std::to_string((*server)->port()) + "/api/host-tools/client-bridge");
  if (!req) return 1;
  req->header.Set("Connection", "Upgrade");
  req->header.Set("Upgrade", std::string(tolv::tools::hosttools::kBridgeProtocol));
  auto resp = transport.RoundTrip(*req);
  if (!resp || resp->status != 101) {
    std::fprintf(stderr, "bridge: the upgrade failed\n");
    return 1;
  }
  auto upgraded = web::UpgradedConn(std::move(resp->body));
  if (!upgraded) return 1;
  std::unique_ptr<web::Conn> client = std::move(*upgraded);
  std::thread echo([&] { EchoClient(*client); });
  std::shared_ptr<tolv::tools::hosttools::ServerBridgeConn> conn;
  for (int i = 0; i < 1000 && !(conn = bridge->Active()); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!conn) {
    std::fprintf(stderr, "bridge: no active connection\n");
    return 1;
  }

  // The reference's plain connection.
  auto listener = web::Listener::Listen("127.0.0.1:0");
  auto caller = listener ? web::DialTCP(base::Context::Background(), (*listener)->addr())
                         : base::Result<std::unique_ptr<web::Conn>>(base::Fail("no listener"));
  auto accepted = caller ? (*listener)->Accept() : base::Result<std::unique_ptr<web::Socket>>(base::Fail("no dial"));
  if (!accepted) {
    std::fprintf(stderr, "bridge: the plain loopback connection failed\n");
    return 1;
  }
  auto answerer = std::make_unique<web::SocketConn>(std::shared_ptr<web::Socket>(std::move(*accepted)), "");
  std::thread plain([&] { PlainEcho(*answerer); });

  std::vector<double> ours, ref;
  (void)BridgeRound(*conn);  // warm-up
  (void)PlainRound(**caller);
  int status = 0;
  for (int r = 0; r < kRounds; r++) {
    const double b = BridgeRound(*conn);
    const double p = PlainRound(**caller);
    if (b < 0 || p < 0) {
      std::fprintf(stderr, "bridge: a round trip failed\n");
      status = 1;
      break;
    }
    ours.push_back(b);
    ref.push_back(p);
  }
  if (status == 0) {
    const double b = Median(ours), p = Median(ref);
    const double ratio = p > 0 ? b / p : 0;
    std::printf("bridge: %d sequential tool calls, median of %d rounds\n", kCalls, kRounds);
    std::printf("  ours (upgraded bridge, frames):      %8.1f us/call\n", b * 1e6);
    std::printf("  reference (newline JSON over TCP):   %8.1f us/call\n", p * 1e6);
    std::printf("  ratio %.2f (goal <= %.1f): %s\n", ratio, kBridgeGoal, ratio <= kBridgeGoal ? "met" : "NOT met");
  }
  (void)(*caller)->Close();
  (void)answerer->Close();
  plain.join();
  bridge->Close();
  (void)client->Close();
  echo.join();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string section = argc > 1 ? argv[1] : "";
  if (section == "bridge") return Bridge();
  std::fprintf(stderr, "usage: drafts_bridge_bench bridge\n");
  return 2;
}
