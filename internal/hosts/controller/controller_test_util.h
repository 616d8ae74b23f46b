// An in-process stand-in for a running controller, for the tests of the
// controller client and the launcher: a private configuration directory with
// control.json naming a loopback test server, control.lock held while the
// stand-in "runs", routes answered by functions the test sets, and a log of
// every request with its headers.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/error.h"
#include "internal/hosts/controller/control_files.h"
#include "internal/hosts/controller/protocol.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/test_server.h"

namespace tolv::hosts::controller::testing {

// The message of a failure, or "(no error)" when the call succeeded.
inline std::string Message(const base::Error& err) { return err ? err.message() : "(no error)"; }

template <class T>
std::string Message(const base::Result<T>& r) {
  return r ? "(no error)" : r.error().message();
}

struct LoggedRequest {
  std::string method;
  std::string path;
  web::Header header;
  std::string body;
};

class FakeController {
 public:
  using Route = std::function<void(web::ResponseWriter&, web::Request&, const std::string& body)>;

  FakeController() {
    EXPECT_TRUE(temp_);
    dir_ = temp_.path();
    server_ = std::make_unique<web::testing::TestServer>(
        [this](web::ResponseWriter& w, web::Request& r) { Serve(w, r); });
    record.port = server_->port();
    record.origin = "http://127.0.0.1:" + std::to_string(record.port);
    record.token = std::string(64, 'a');
    record.pid = 4242;
    record.controller = {"0.2.5", std::string(64, 'b'), 1, 4242};
    launch.client_only = true;
    launch.session_id = "linux-session:1";
    launch.controller = record.controller;
    launch.config_path = dir_ + "/config.json";
  }
  ~FakeController() {
    server_.reset();
    Release();
    EXPECT_FALSE(temp_.Remove());
  }

  const std::string& dir() const { return dir_; }
  int port() const { return record.port; }

  // Writes control.json from `record`.
  void Publish() { ASSERT_FALSE(records::WritePrivate(dir_ + "/" + kControlFileName, record)); }
  // Takes control.lock as a running service does.
  void Hold() {
    auto fd = OpenControllerLock(dir_, O_RDWR | O_CREAT);
    ASSERT_TRUE(fd.has_value());
    ASSERT_FALSE(LockController(fd->get()));
    lock_ = std::move(*fd);
  }
  // Lets control.lock go, as an exiting service does.
  void Release() {
    std::lock_guard lock(mu_);
    lock_.reset();
  }
  // Publishes the record and holds the lock.
  void Run() {
    Publish();
    Hold();
  }

  // The launch URL that /api/launch answers by default.
  std::string LaunchURL() const { return record.origin + "/?launch=0123abcd#ticket-1"; }

  void On(const std::string& path, Route route) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(route);
  }

  std::vector<LoggedRequest> requests() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  size_t Count(const std::string& path) {
    size_t n = 0;
    for (const auto& r : requests()) n += r.path == path;
    return n;
  }

  ControlFile record;
  LaunchResponse launch;

 private:
  void Serve(web::ResponseWriter& w, web::Request& r) {
    auto body = web::ReadAll(r.body);
    Route route;
    {
      std::lock_guard lock(mu_);
      log_.push_back({r.method, r.path, r.header, body ? *body : ""});
      auto it = routes_.find(r.path);
      if (it != routes_.end()) route = it->second;
    }
    if (route) return route(w, r, body ? *body : "");
    if (r.path == "/api/launch") {
      LaunchResponse reply = launch;
      if (reply.url.empty()) reply.url = LaunchURL();
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(*json::Encode(reply));
      return;
    }
    if (r.path == "/api/session") {
      w.header().Add("Set-Cookie", "tolv_session_" + std::to_string(record.port) +
                                       "=s3ss10n; Path=/; HttpOnly; SameSite=Strict");
      (void)w.Write("{\"ok\":true}");
      return;
    }
    web::Error(w, "404 page not found", 404);
  }

  platform::testing::TempDir temp_{"tolv-ctl"};
  std::string dir_;
  std::mutex mu_;
  std::optional<platform::UniqueFd> lock_;
  std::map<std::string, Route> routes_;
  std::vector<LoggedRequest> log_;
  std::unique_ptr<web::testing::TestServer> server_;
};

// A route that answers with a status and a body.
inline FakeController::Route Answer(int status, std::string body) {
  return [status, body](web::ResponseWriter& w, web::Request&, const std::string&) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(body);
  };
}

}  // namespace tolv::hosts::controller::testing
