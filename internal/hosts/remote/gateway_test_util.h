// Test pieces shared by the gateway's tests: an event log of the test's own,
// a connect function whose sessions reach a local
// web::Server standing in for the remote workbench service, and the two
// ends of a folder share (the remote side's routes and a recording share).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/base/sync.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/hosts/remote/client_shares.h"
#include "internal/hosts/remote/gateway.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/http.h"

namespace tolv::hosts::remote::testing {

using namespace std::chrono_literals;

// The event log of a test: a store in a folder of the test made the
// default for as long as this lives. Lines gives what the remote area
// wrote ("<level> <message>", oldest first); Watch runs a function for each
// event of the area as it arrives, in order, from a thread of its own (the
// drain of folder shares announces itself in the log, and tests wait for
// that).
class RemoteEventLog {
 public:
  using WatchFunc = std::function<void(const std::string& level, const std::string& message)>;

  explicit RemoteEventLog(const std::string& dir)
      : store_(eventlog::Store::New(dir + "/logs")) {
    eventlog::SetDefault(store_);
  }
  ~RemoteEventLog() {
    if (watcher_.joinable()) {
      stop_ = true;
      watcher_.join();
    }
    eventlog::ClearDefault();
  }
  RemoteEventLog(const RemoteEventLog&) = delete;
  RemoteEventLog& operator=(const RemoteEventLog&) = delete;

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const eventlog::Event& e : Events()) out.push_back(e.level + " " + e.message);
    return out;
  }

  // Set once.
  void Watch(WatchFunc on_event) {
    watcher_ = std::thread([this, on_event = std::move(on_event)] {
      size_t seen = 0;
      while (!stop_.load()) {
        std::vector<eventlog::Event> events = Events();
        for (; seen < events.size(); ++seen) on_event(events[seen].level, events[seen].message);
        std::this_thread::sleep_for(1ms);
      }
    });
  }

 private:
  std::vector<eventlog::Event> Events() const {
    auto events = store_.EventsSince(std::chrono::system_clock::time_point{}, "remote");
    EXPECT_TRUE(events.has_value()) << (events ? "" : events.error().message());
    return events ? *events : std::vector<eventlog::Event>{};
  }

  eventlog::Store store_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// A session transport as far as these tests need one: a pooled transport
// that dials the stand-in service and ends the session on a 401, as the
// SSH session transport does. It strips nothing itself, so the tests see
// what the gateway sends.
class StandInTransport : public web::RoundTripper {
 public:
  StandInTransport(base::CancelFunc end_session) : end_session_(std::move(end_session)) {}
  base::Result<web::ClientResponse> RoundTrip(const web::ClientRequest& req) override {
    auto resp = inner_.RoundTrip(req);
    if (resp && resp->status == 401) {
      (void)resp->body->Close();
      end_session_();
      return base::Fail(std::string("remote session expired"));
    }
    return resp;
  }
  void CloseIdleConnections() override { inner_.CloseIdleConnections(); }

 private:
  web::Transport inner_;
  base::CancelFunc end_session_;
};

// Connects every attempt at once to origin (the stand-in service), or fails
// with fail when set. Keeps the passphrases it was given.
class StandInConnector {
 public:
  explicit StandInConnector(std::string origin) : origin_(std::move(origin)) {}

  ConnectFunc Func() {
    return [this](const base::Context& ctx, bool, std::span<const unsigned char> pass,
                  const PhaseFunc& phase,
                  const HostProfile&) -> base::Result<std::shared_ptr<Session>> {
      {
        std::lock_guard lock(mu_);
        passphrases_.emplace_back(pass.begin(), pass.end());
      }
      if (hold_.load()) {
        // Stay "connecting" until the attempt is cancelled.
        ctx.wait();
        return base::Fail(base::ErrCanceled());
      }
      if (!fail_.empty()) return base::Fail(Failure("ssh_connect_failed", fail_));
      phase("server_handshake");
      auto [sctx, scancel] = base::WithCancel(ctx);
      PublicManifest m;
      m.api_protocol = 1;
      m.instance_id = std::string(64, 'a');
      m.platform = "linux";
      m.capabilities = capabilities_;
      auto s = std::make_shared<Session>(sctx, m, origin_, [scancel] {
        scancel();
        return base::Error{};
      });
      s->transport = std::make_shared<StandInTransport>(scancel);
      return s;
    };
  }

  void Hold(bool on) { hold_ = on; }
  void FailWith(std::string message) { fail_ = std::move(message); }
  void SetCapabilities(std::map<std::string, bool> caps) { capabilities_ = std::move(caps); }
  std::vector<std::string> passphrases() {
    std::lock_guard lock(mu_);
    return passphrases_;
  }

 private:
  std::string origin_;
  std::mutex mu_;
  std::vector<std::string> passphrases_;
  std::atomic<bool> hold_{false};
  std::string fail_;
  std::map<std::string, bool> capabilities_;
};

// A folder share that serves nothing but reads the stream to its end. With
// a hold, its serving ends only once the hold is notified, so that a test
// decides when the clean-up of an ended share may run.
class RecordingShare : public FolderShare {
 public:
  RecordingShare(std::string folder, FileIdentity id, std::atomic<int>* open,
                 std::shared_ptr<base::Signal> hold = nullptr)
      : folder_(std::move(folder)), id_(id), open_(open), hold_(std::move(hold)) {
    ++*open_;
  }
  ~RecordingShare() override { Close(); }
  base::Error Serve(web::Conn& conn) override {
    char buf[256];
    for (;;) {
      auto n = conn.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
    if (hold_) hold_->wait();
    return {};
  }
  void Close() override {
    if (!closed_.exchange(true)) --*open_;
  }
  bool MatchesRoot(const FileIdentity& id) const override { return id == id_; }

 private:
  std::string folder_;
  FileIdentity id_;
  std::atomic<int>* open_;
  std::shared_ptr<base::Signal> hold_;
  std::atomic<bool> closed_{false};
};

// Opens every folder as a RecordingShare counted in *open, held by *hold
// when it is set at the time of opening.
inline OpenFolderShareFunc RecordingShares(std::atomic<int>* open,
                                           const std::shared_ptr<base::Signal>* hold = nullptr) {
  return [open, hold](const std::string& folder,
                      bool) -> base::Result<std::unique_ptr<FolderShare>> {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return base::Fail(std::string("cannot open"));
    return std::make_unique<RecordingShare>(
        folder, FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)},
        open, hold != nullptr ? *hold : nullptr);
  };
}

// The remote service's side of a share: how it answers the stream request
// and the confirmation.
struct RemoteSide {
  std::mutex mu;
  std::string upgrade = "tolv-sftp-v1";  // the token of the 101 reply
  int post_status = 101;                 // 200: answers without upgrading
  bool confirm = true;                   // false: always 409
  std::map<std::string, bool> mounted;   // id -> stream open
  std::atomic<int> posts{0};
  std::atomic<int> streams_ended{0};

  void Handle(web::ResponseWriter& w, web::Request& r) {
    std::string id;
    if (r.raw_query.starts_with("id=")) id = r.raw_query.substr(3);
    if (r.path != "/api/projects/client-share" || id.empty()) {
      web::NotFound(w);
      return;
    }
    if (r.method == "POST") {
      ++posts;
      std::string up;
      int status;
      {
        std::lock_guard lock(mu);
        up = upgrade;
        status = post_status;
      }
      if (status != 101 || r.header.Get("Upgrade") != "tolv-sftp-v1") {
        w.header().Set("Content-Type", "application/json");
        (void)w.Write("{}");
        return;
      }
      auto conn = w.Hijack();
      ASSERT_TRUE(conn.has_value());
      (void)(*conn)->Write(
          "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " + up + "\r\n\r\n");
      {
        std::lock_guard lock(mu);
        mounted[id] = true;
      }
      char buf[256];
      for (;;) {
        auto n = (*conn)->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
      }
      (void)(*conn)->Close();
      {
        std::lock_guard lock(mu);
        mounted[id] = false;
      }
      ++streams_ended;
      return;
    }
    bool ready;
    {
      std::lock_guard lock(mu);
      ready = confirm && mounted[id];
    }
    if (!ready) {
      web::Error(w, "not mounted", 409);
      return;
    }
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"workspace":"/run/client-projects/)" + id + R"("})");
  }
  int OpenStreams() {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& [id, open] : mounted) n += open;
    return n;
  }
};

// Waits until the gateway's connection state satisfies pred.
template <class Pred>
ConnectionState WaitState(Gateway& g, Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    ConnectionState s = g.manager().Snapshot();
    if (pred(s) || std::chrono::steady_clock::now() > deadline) return s;
    std::this_thread::sleep_for(2ms);
  }
}

// Sends one request to the gateway's client routes ("/api/client/" + path)
// with an optional JSON body and connection header, answered into w; the
// route must take it.
inline void SendClientRoute(Gateway& gw, web::ResponseWriter& w, const std::string& method,
                            const std::string& path, const std::string& body = "",
                            const std::string& connection = "") {
  web::Request r;
  r.method = method;
  r.path = "/api/client/" + path;
  r.target = r.path;
  web::StringBody b(body);
  if (!body.empty()) {
    r.header.Set("Content-Type", "application/json");
    r.body = &b;
    r.content_length = static_cast<int64_t>(body.size());
  }
  if (!connection.empty()) r.header.Set("X-Tolv-Connection", connection);
  EXPECT_TRUE(gw.Route(w, r));
}

// The same, answered into a recorder that it gives.
inline web::ResponseRecorder SendClientRoute(Gateway& gw, const std::string& method,
                                             const std::string& path, const std::string& body = "",
                                             const std::string& connection = "") {
  web::ResponseRecorder w;
  SendClientRoute(gw, w, method, path, body, connection);
  return w;
}

}  // namespace tolv::hosts::remote::testing
