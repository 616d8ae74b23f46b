// A small HTTPS server for TLS tests of the package and of code built on it
// (certificates from test_certs.h).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/foundation/base/context.h"
#include "internal/foundation/web/socket.h"
#include "internal/foundation/web/tls.h"

namespace tolv::web::testing {

// An HTTPS server on 127.0.0.1 with a port of its own that answers the
// first request of each connection with the first reply and a second request
// on the same connection with the second (raw HTTP/1.1 replies).
class TLSTestServer {
 public:
  explicit TLSTestServer(TLSServerConfig config,
                         std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure",
                         std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain")
      : config_(std::move(config)), first_(std::move(first)), second_(std::move(second)) {
    auto l = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      for (;;) {
        auto sock = listener_->Accept();
        if (!sock) return;
        auto raw = std::make_unique<SocketConn>(std::shared_ptr<Socket>(std::move(*sock)), "");
        auto [ctx, cancel] =
            base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
        auto tls = TLSServer(ctx, std::move(raw), config_);
        cancel();
        if (!tls) continue;  // the client refused the certificate
        if (!ReadHead(**tls)) continue;
        (void)(*tls)->Write(first_);
        // Keep the connection for a second request on it.
        if (ReadHead(**tls)) (void)(*tls)->Write(second_);
      }
    });
  }
  ~TLSTestServer() {
    listener_->Close();
    thread_.join();
  }
  int port() const { return listener_->port(); }

 private:
  static bool ReadHead(Conn& conn) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto got = conn.Read(buf, sizeof buf);
      if (!got || *got == 0) return false;
      req.append(buf, *got);
    }
    return true;
  }

  TLSServerConfig config_;
  std::string first_;
  std::string second_;
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
};

}  // namespace tolv::web::testing
