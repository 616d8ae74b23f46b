// Test pieces shared by the gateway's tests: an environment with the JSON
// rules of the service, and a connect function whose sessions reach a local
// web::Server standing in for the remote workbench service.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/remote/gateway.h"
#include "internal/web/client.h"
#include "internal/web/dialer.h"
#include "internal/web/http.h"

namespace tolv::remote::testing {

using namespace std::chrono_literals;

// JSON helpers with the service's rules, enough for the routes.
inline void FillJSONHelpers(GatewayEnv& env) {
  env.read_json = [](web::ResponseWriter& w, const web::Request& r,
                     const std::function<base::Error(std::string_view)>& decode) {
    if (!r.header.Get("Content-Type").starts_with("application/json")) {
      web::Error(w, "需要 JSON 请求", 415);
      return false;
    }
    auto body = web::ReadAll(r.body);
    if (!body) {
      web::Error(w, body.error().message(), 400);
      return false;
    }
    if (base::Error err = decode(*body)) {
      web::Error(w, "bad body: " + err.message(), 400);
      return false;
    }
    return true;
  };
  env.request_error = [](web::ResponseWriter& w, const base::Error& err) {
    web::Error(w, err.message(), 400);
  };
  env.json_reply = [](web::ResponseWriter& w, base::Result<std::string> encoded) {
    ASSERT_TRUE(encoded);
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    (void)w.Write(*encoded + "\n");
  };
}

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
// with an optional JSON body and connection header; the route must take it.
inline web::ResponseRecorder SendClientRoute(Gateway& gw, const std::string& method,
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
  web::ResponseRecorder w;
  EXPECT_TRUE(gw.Route(w, r));
  return w;
}

}  // namespace tolv::remote::testing
