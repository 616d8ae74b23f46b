// HTTP helpers of the VM layer: GET and HEAD with a success check and a
// readable status error, and a client whose every connection goes to one
// Unix-domain socket.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/web/client.h"

namespace tolv::vm::config::httpclientutil {

// An answer outside 200 to 299: its status and up to 64 KiB of its body.
// The message is the body's JSON "message" when the body (shorter than
// 64 KiB) is a JSON object or null, else "unexpected HTTP status <code>
// <reason>, body=<body>".
class HTTPStatusError : public base::ErrorNode {
 public:
  HTTPStatusError(int status, std::string body) : status_(status), body_(std::move(body)) {}
  std::string message() const override;
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_;
  std::string body_;
};

// None for a status of 200 to 299; else an HTTPStatusError with up to
// 64 KiB of the body (the body is then read).
base::Error Successful(web::ClientResponse& response);

// GET or HEAD with the context; an unsuccessful answer is closed and its
// error returned. The caller closes the body of a successful one.
base::Result<web::ClientResponse> Get(const base::Context& ctx, web::Client& client, std::string_view url);
base::Result<web::ClientResponse> Head(const base::Context& ctx, web::Client& client, std::string_view url);

// A client that dials the socket for every request, whatever host the URL
// names. Fails at once when the socket path does not exist.
base::Result<std::shared_ptr<web::Client>> NewHTTPClientWithSocketPath(const std::string& socket_path);

}  // namespace tolv::vm::config::httpclientutil
