// A web::Server on 127.0.0.1 with a port of its own, serving on its own
// thread, for tests of the package and of code built on it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/web/server.h"

namespace tolv::web::testing {

// How long a test waits for what should come at once.
inline constexpr auto kWait = std::chrono::seconds(30);

class TestServer {
 public:
  explicit TestServer(HandlerFunc handler, ServerOptions options = {}) {
    options.handler = std::move(handler);
    options.error_log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    auto s = Server::Listen("127.0.0.1:0", std::move(options));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    server_ = std::move(*s);
    EXPECT_FALSE(server_->Start());
  }

  Server& server() { return *server_; }
  int port() const { return server_->port(); }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  bool LogContains(std::string_view text) {
    for (const auto& line : log()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> log_;
  std::unique_ptr<Server> server_;
};

}  // namespace tolv::web::testing
