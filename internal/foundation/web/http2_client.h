// A small HTTP/2 client over one established connection, on libnghttp2's
// client API: the requests are sent over one connection and the call
// returns when every reply is complete. Tests and the test phone use it to
// speak to ServeHTTP2 as a phone would.
#pragma once

#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/http.h"

namespace tolv::web {

struct HTTP2Request {
  std::string method = "GET";
  std::string path = "/";
  std::string authority;
  Header header;
  std::string body;
  bool has_body = false;  // send DATA even when body is empty
};

struct HTTP2Reply {
  int status = 0;
  Header header;
  std::string body;
  // The stream was reset instead of answered (its error code).
  uint32_t reset = 0;
};

struct HTTP2ClientOptions {
  // The windows offered for the replies.
  int32_t stream_window = 8 << 20;
  int32_t connection_window = 64 << 20;
  // Sent before the requests (the idle time-out test sends none).
  bool send_requests = true;
};

class HTTP2Client {
 public:
  HTTP2Client(Conn& conn, HTTP2ClientOptions options = {});
  ~HTTP2Client();
  HTTP2Client(const HTTP2Client&) = delete;
  HTTP2Client& operator=(const HTTP2Client&) = delete;

  // Sends the requests at once (as concurrent streams) and waits for every
  // reply; an error when the connection ended first.
  base::Result<std::vector<HTTP2Reply>> Do(const std::vector<HTTP2Request>& requests);
  // Reads until the server closes the connection (or it fails).
  void WaitClosed();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tolv::web
