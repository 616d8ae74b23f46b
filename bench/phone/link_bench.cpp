// The helper of bench/phone/link.sh: the phone link end to end in one
// process. The phone area runs over a fake relay on loopback and a
// loopback listener that answers sessions and the phone routes as the
// service does; a test phone pairs and sends its requests over HTTP/2 in
// TLS 1.3 in the relay's WebSocket messages. Two floors are measured in the
// same run:
//   (a) the same request straight to the loopback listener over HTTP/1.1
//       keep-alive with the session cookie and the room proof (what the
//       gate forwards);
//   (b) a bare round trip through the fake relay between two WebSocket
//       clients: 200 bytes each way, or 200 bytes up and the reply's size
//       down in 32 KiB messages;
//   (c) the pinned TLS 1.3 link carrying HTTP/2 over a socket pair, with no
//       relay and no forward: the test phone's HTTP/2 client against the
//       HTTP/2 server the link runs (a worker per stream), whose handler
//       answers the same body itself.
// Prints one line per figure: "name median_ms p90_ms".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "internal/foundation/base/context.h"
#include "internal/foundation/json/codec.h"
#include "internal/browser/phonerelay/gate.h"
#include "internal/browser/phonerelay/relay.h"
#include "internal/browser/phone/area.h"
#include "internal/foundation/platform/data_protection.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/http2_server.h"
#include "internal/foundation/web/server.h"
#include "internal/foundation/web/socket.h"
#include "internal/foundation/web/tls.h"
#include "internal/foundation/web/websocket.h"
#include "internal/foundation/webjson/webjson.h"
#include "tests/fixtures/fake_relay/fake_relay.h"
#include "tests/fixtures/test_phone/test_phone.h"

namespace {

using namespace tolv;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double median = 0;
  double p90 = 0;
};
Figures Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)]};
}

void Print(const char* name, const Figures& f) {
  std::printf("%s %.3f %.3f\n", name, f.median, f.p90);
  std::fflush(stdout);
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "phone_link_bench: %s\n", what.c_str());
  std::exit(1);
}

// A favorites document of n entries.
std::string FavoritesFile(int n) {
  std::string out = "{\"items\":[";
  for (int i = 0; i < n; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "%024x", i + 1);
    if (i) out += ",";
    out += "{\"id\":\"" + std::string(id) + "\",\"title\":\"Favorite page number " +
           std::to_string(i) + " with a title\",\"url\":\"https://www.example.com/section/page-" +
           std::to_string(i) + "/index.html\",\"folder_id\":\"\"}";
  }
  return out + "],\"folders\":[]}";
}

// The relay floor: n round trips of up bytes from the client and down
// bytes back (in 32 KiB messages).
std::vector<double> RelayFloor(const std::string& relay, size_t up, size_t down, int n) {
  base::Context ctx = base::Context::Background();
  auto inv = tolv::browser::phonerelay::CreateRoom(ctx, relay, "", "");
  if (!inv) Fail("room: " + inv.error().message());
  auto host = tolv::browser::phonerelay::Join(ctx, relay, inv->id, "host", inv->host_token);
  if (!host) Fail("host join: " + host.error().message());
  auto client = tolv::browser::phonerelay::Join(ctx, relay, inv->id, "client", inv->client_token);
  if (!client) Fail("client join: " + client.error().message());
  const std::string request(up, 'q');
  const std::string piece(32768, 'r');
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    if ((*client)->WriteMessage(web::MessageType::kBinary, request)) Fail("client write");
    size_t got = 0;
    while (got < up) {
      auto m = (*host)->ReadMessage();
      if (!m) Fail("host read");
      got += m->data.size();
    }
    for (size_t sent = 0; sent < down;) {
      size_t len = std::min(piece.size(), down - sent);
      if ((*host)->WriteMessage(web::MessageType::kBinary, std::string_view(piece).substr(0, len)))
        Fail("host write");
      sent += len;
    }
    for (got = 0; got < down;) {
      auto m = (*client)->ReadMessage();
      if (!m) Fail("client read");
      got += m->data.size();
    }
    out.push_back(Ms(Clock::now() - start));
  }
  (*client)->CloseNow();
  (*host)->CloseNow();
  return out;
}

// The TLS and HTTP/2 floor: both ends of the pinned link over a socket
// pair, set up as tolv::browser::phonetls::Handshake sets up the TLS layer (TLS 1.3, the
// link's protocol, each end's identity, the peer checked against its pin),
// HTTP/2 served on it as the room serves it, the authority checked, and the
// handler answering the body it is given.
class LinkStage {
 public:
  LinkStage(const tolv::browser::phonetls::Identity& host, const tolv::browser::phonetls::Identity& phone) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Fail("socketpair");
    auto end = [](int fd) -> std::unique_ptr<web::Conn> {
      return std::make_unique<web::SocketConn>(std::make_shared<web::Socket>(fd), "");
    };
    std::unique_ptr<web::Conn> host_end = end(fds[0]);
    std::unique_ptr<web::Conn> phone_end = end(fds[1]);
    server_ = std::thread([this, &host, &phone, conn = std::move(host_end)]() mutable {
      auto link = web::TLSLink(base::Context::Background(), std::move(conn),
                               Config(host, phone.pin, true));
      if (!link) Fail("stage link (host): " + link.error().message());
      web::HTTP2ServerOptions options;
      options.handler = [this](web::ResponseWriter& w, web::Request& r) {
        if (r.host != tolv::browser::phonerelay::kPseudoAuthority) {
          web::Error(w, "invalid mobile authority", 403);
          return;
        }
        const Answer* a = answer_.load();
        w.header().Set("Content-Type", a->content_type);
        (void)w.Write(a->body);
      };
      (void)web::ServeHTTP2(base::Context::Background(), **link, options);
    });
    auto link = web::TLSLink(base::Context::Background(), std::move(phone_end),
                             Config(phone, host.pin, false));
    if (!link) Fail("stage link (phone): " + link.error().message());
    link_ = std::move(*link);
    client_ = std::make_unique<web::HTTP2Client>(*link_);
  }
  ~LinkStage() {
    client_.reset();
    if (link_) link_->Close();
    server_.join();
  }

  // What the handler answers from now on.
  void Serve(std::string content_type, std::string body) {
    answers_.push_back(std::make_unique<Answer>(std::move(content_type), std::move(body)));
    answer_.store(answers_.back().get());
  }
  // One request; the size of the body answered.
  size_t Do(const web::HTTP2Request& request) {
    auto got = client_->Do({request});
    if (!got || (*got)[0].status != 200) Fail("stage request");
    return (*got)[0].body.size();
  }

 private:
  struct Answer {
    std::string content_type;
    std::string body;
  };
  static web::TLSLinkConfig Config(const tolv::browser::phonetls::Identity& own, std::string_view peer_pin,
                                   bool server) {
    auto verifier = tolv::browser::phonetls::PeerVerifier(peer_pin);
    if (!verifier) Fail("stage pin");
    web::TLSLinkConfig tls;
    tls.server = server;
    tls.cert_der = own.certificate[0];
    tls.key_der = own.private_key.view();
    tls.protocols = {std::string(tolv::browser::phonetls::kProtocol)};
    tls.check = *verifier;
    return tls;
  }

  std::vector<std::unique_ptr<Answer>> answers_;  // every one kept: a stream may still read it
  std::atomic<const Answer*> answer_{nullptr};
  std::thread server_;
  std::unique_ptr<web::Conn> link_;
  std::unique_ptr<web::HTTP2Client> client_;
};

}  // namespace

int main(int argc, char** argv) {
  const int small_runs = argc > 1 ? std::atoi(argv[1]) : 500;
  const int large_runs = argc > 2 ? std::atoi(argv[2]) : 20;
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("tolv-phone-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);  // the user key beside the records stays private
  struct RemoveDir {
    fs::path p;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove_dir{dir};

  auto relay_or = fakerelay::FakeRelay::Start();
  if (!relay_or) Fail("relay: " + relay_or.error().message());
  std::unique_ptr<fakerelay::FakeRelay> relay = std::move(*relay_or);
  const std::string relay_url = relay->url();

  // The phone area and the loopback listener it forwards to.
  const std::string ticket = std::string(43, 'T');
  std::mutex token_mu;
  std::string last_token;
  std::unique_ptr<tolv::browser::phone::Area> area;
  std::unique_ptr<web::Server> listener;
  std::string cookie_name;
  web::ServerOptions options;
  options.handler = [&](web::ResponseWriter& w, web::Request& r) {
    if (r.path == "/api/session") {
      auto body = web::ReadAll(r.body);
      if (body && *body == "{\"token\":\"" + ticket + "\"}")
        w.header().Add("Set-Cookie", cookie_name + "=s; Path=/");
      (void)w.Write("{}");
      return;
    }
    if (r.header.Get("Cookie").find(cookie_name + "=s") == std::string::npos) {
      web::Error(w, "no session", 401);
      return;
    }
    if (r.path != "/api/mobile-pair" && !area->PairedPhoneRoom(r)) {
      web::Error(w, "请通过已配对的手机连接", 403);
      return;
    }
    if (r.path == "/api/mobile-pair" && r.method == "POST") return area->ServePair(w, r);
    if (r.path == "/api/mobile/browser/favorites") return area->ServeFavorites(w, r);
    if (r.path == "/api/mobile/device") return area->ServeDevice(w, r);
    web::Error(w, "404 page not found", 404);
  };
  auto l = web::Server::Listen("127.0.0.1:0", std::move(options));
  if (!l) Fail("listen: " + l.error().message());
  listener = std::move(*l);
  const std::string origin = "http://127.0.0.1:" + std::to_string(listener->port());
  cookie_name = "tolv_session_" + std::to_string(listener->port());

  auto protector = std::make_shared<platform::DataProtector>(
      platform::DataProtector::Options{nullptr, (dir / "user-key.json").string()});
  tolv::browser::phone::Core core;
  core.config_dir = dir.string();
  core.protect = [protector](std::string_view purpose, std::string_view plain) {
    return protector->Protect(purpose, plain);
  };
  core.unprotect = [protector](std::string_view purpose, std::string_view blob) {
    return protector->Unprotect(purpose, blob);
  };
  core.access = []() -> std::optional<base::Context> { return base::Context::Background(); };
  core.mobile_authorized = [](const base::Context&) { return true; };
  core.mobile_relay = [&] { return relay_url; };
  core.issue_ticket = [&] { return ticket; };
  core.service_origin = [&] { return origin; };
  core.random_token = [&] {
    std::string t = platform::RandomToken();
    std::lock_guard lock(token_mu);
    last_token = t;
    return t;
  };
  core.log = [](std::string_view level, std::string_view source, std::string_view message) {
    std::fprintf(stderr, "%.*s %.*s: %.*s\n", static_cast<int>(level.size()), level.data(),
                 static_cast<int>(source.size()), source.data(), static_cast<int>(message.size()),
                 message.data());
  };
  area = std::make_unique<tolv::browser::phone::Area>(std::move(core));
  if (listener->Start()) Fail("listener start");

  web::Client http;
  auto post = [&](const std::string& path, const std::string& body) {
    web::ClientRequest req;
    req.method = "POST";
    req.url = *url::Parse(origin + path);
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Cookie", cookie_name + "=s");
    req.body = std::make_shared<web::StringBody>(body);
    req.content_length = static_cast<int64_t>(body.size());
    req.ctx = base::Context::Background();
    return http.Do(std::move(req));
  };
  // Pairing: from the request to the phone's PairedHost line.
  auto lasting = std::move(*tolv::browser::phonetls::IdentityFromKey(std::vector<uint8_t>(64, 9)));
  std::vector<double> pairing;
  std::string host_line;
  {
    auto session_reply = post("/api/session", "{\"token\":\"" + ticket + "\"}");
    if (!session_reply) Fail("session");
    const auto start = Clock::now();
    auto reply = post("/api/mobile-pair", "{}");
    if (!reply || reply->status != 200) Fail("pairing request");
    auto body = web::ReadAll(reply->body.get());
    auto code = body ? json::Parse(*body) : base::Result<json::Value>(base::Fail(std::string("")));
    if (!code || !code->contains("manual")) Fail("pairing reply");
    auto line = testphone::Pair((*code)["manual"].get<std::string>(), lasting);
    if (!line) Fail("pair: " + line.error().message());
    pairing.push_back(Ms(Clock::now() - start));
    host_line = *line;
  }
  auto host = json::Parse(host_line).value();
  const std::string lookup = host["lookup_token"].get<std::string>();
  const std::string host_pin = host["host_pin"].get<std::string>();
  web::HTTP2Request fav{.path = "/api/mobile/browser/favorites",
                        .authority = std::string(tolv::browser::phonerelay::kPseudoAuthority)};

  // Joining a discoverable room to the first answer (the room is made by
  // the room loop once the pairing is saved).
  std::unique_ptr<testphone::Session> session;
  std::vector<double> first_answer;
  for (int tries = 0; tries < 500 && !session; ++tries) {
    auto start = Clock::now();
    auto s = testphone::Session::Open(relay_url, lookup, host_pin, lasting);
    if (!s) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto got = (*s)->Do({fav});
    if (!got || (*got)[0].status != 200) Fail("first answer");
    first_answer.push_back(Ms(Clock::now() - start));
    session = std::move(*s);
  }
  if (!session) Fail("no session");
  std::string proof;
  {
    std::lock_guard lock(token_mu);
    proof = last_token;
  }

  auto direct_get = [&]() -> size_t {
    web::ClientRequest req;
    req.url = *url::Parse(origin + "/api/mobile/browser/favorites");
    req.header.Set("Cookie", cookie_name + "=s");
    req.header.Set(std::string(tolv::browser::phonerelay::kPhoneRoomHeader), proof);
    req.ctx = base::Context::Background();
    auto reply = http.Do(std::move(req));
    if (!reply || reply->status != 200) Fail("direct request");
    auto body = web::ReadAll(reply->body.get());
    if (!body) Fail("direct body");
    return body->size();
  };
  // The three stages' floors side by side with the link: (c) answers what
  // the link answered before the runs.
  auto stage_host = std::move(*tolv::browser::phonetls::IdentityFromKey(std::vector<uint8_t>(64, 7)));
  LinkStage stage(stage_host, lasting);
  struct Series {
    std::vector<double> link, a, c;
  };
  auto measure = [&](int runs, size_t* size) {
    auto first = session->Do({fav});
    if (!first || (*first)[0].status != 200) Fail("phone request");
    stage.Serve((*first)[0].header.Get("Content-Type"), (*first)[0].body);
    Series s;
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      auto got = session->Do({fav});
      if (!got || (*got)[0].status != 200) Fail("phone request");
      s.link.push_back(Ms(Clock::now() - start));
      *size = (*got)[0].body.size();
      start = Clock::now();
      if (direct_get() != *size) Fail("the two paths answer differently");
      s.a.push_back(Ms(Clock::now() - start));
      start = Clock::now();
      if (stage.Do(fav) != *size) Fail("the stage answers differently");
      s.c.push_back(Ms(Clock::now() - start));
    }
    return s;
  };

  // Small requests: the empty document.
  size_t small_size = 0;
  Series small = measure(small_runs, &small_size);
  auto small_b = RelayFloor(relay_url, 200, 200, small_runs);
  // Large replies: about 3 MiB of favorites.
  {
    std::ofstream(dir / "favorites.json", std::ios::binary) << FavoritesFile(20000);
    fs::permissions(dir / "favorites.json", fs::perms::owner_read | fs::perms::owner_write);
  }
  size_t large_size = 0;
  Series large = measure(large_runs, &large_size);
  auto large_b = RelayFloor(relay_url, 200, large_size, large_runs);

  std::printf("small_bytes %zu\nlarge_bytes %zu\n", small_size, large_size);
  Print("small_link", Summarise(small.link));
  Print("small_floor_a", Summarise(small.a));
  Print("small_floor_b", Summarise(small_b));
  Print("small_floor_c", Summarise(small.c));
  Print("large_link", Summarise(large.link));
  Print("large_floor_a", Summarise(large.a));
  Print("large_floor_b", Summarise(large_b));
  Print("large_floor_c", Summarise(large.c));
  Print("pairing", Summarise(pairing));
  Print("first_answer", Summarise(first_answer));
  session->Close();
  area->Stop();
  listener->Close();
  return 0;
}
