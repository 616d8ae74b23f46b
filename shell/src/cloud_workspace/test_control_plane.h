// A scripted control plane for the cloud sign-in tests: plain HTTP on
// 127.0.0.1 (a loopback base URL may use http), replies queued per path or
// made by a handler, and a log of every request as it arrived.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/web/http.h"
#include "internal/web/test_server.h"

namespace tolv::shell::testing {

struct PlaneReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct PlaneRequest {
  std::string method;
  std::string path;
  bool has_authorization = false;
  std::string authorization;
  std::string content_type;
  std::string accept_encoding;
  std::string body;
};

class ScriptedControlPlane {
 public:
  ScriptedControlPlane()
      : server_([this](web::ResponseWriter& w, web::Request& r) { Serve(w, r); }) {}

  // "http://127.0.0.1:<port>"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  // Answers the next request for path with reply (queued replies go first,
  // in order).
  void Queue(const std::string& path, PlaneReply reply) {
    std::lock_guard lock(mu_);
    queued_[path].push_back(std::move(reply));
  }
  // Answers requests that find nothing queued; 404 with an empty body when
  // unset. Runs outside the plane's lock, possibly on several threads.
  void SetHandler(std::function<PlaneReply(const PlaneRequest&)> handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  std::vector<PlaneRequest> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  size_t Count(const std::string& path) {
    size_t n = 0;
    for (const auto& r : log()) n += r.path == path ? 1 : 0;
    return n;
  }

 private:
  void Serve(web::ResponseWriter& w, web::Request& r) {
    PlaneRequest seen;
    seen.method = r.method;
    seen.path = r.path;
    seen.has_authorization = r.header.Has("Authorization");
    seen.authorization = r.header.Get("Authorization");
    seen.content_type = r.header.Get("Content-Type");
    seen.accept_encoding = r.header.Get("Accept-Encoding");
    auto body = web::ReadAll(r.body);
    seen.body = body ? *body : std::string();
    std::optional<PlaneReply> reply;
    std::function<PlaneReply(const PlaneRequest&)> handler;
    {
      std::lock_guard lock(mu_);
      log_.push_back(seen);
      auto& queue = queued_[seen.path];
      if (!queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
      }
      handler = handler_;
    }
    if (!reply) reply = handler ? handler(seen) : PlaneReply{404, ""};
    for (const auto& [name, value] : reply->headers) w.header().Set(name, value);
    w.header().Set("Content-Length", std::to_string(reply->body.size()));
    w.WriteHeader(reply->status);
    (void)w.Write(reply->body);
  }

  std::mutex mu_;
  std::map<std::string, std::deque<PlaneReply>> queued_;
  std::function<PlaneReply(const PlaneRequest&)> handler_;
  std::vector<PlaneRequest> log_;
  web::testing::TestServer server_;
};

}  // namespace tolv::shell::testing
