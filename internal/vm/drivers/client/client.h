// The client of a host agent's HTTP interface on the instance's ha.sock:
// every request goes to the socket, addressed to the host "vuvu-hostagent".
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/codec.h"

namespace tolv::web {
class Client;
}

namespace tolv::vm::drivers::client {

struct Info {
  std::string auto_started_identifier;
  int64_t ssh_local_port = 0;
};
constexpr auto JsonFields(const Info*) {
  return json::Fields(json::Field("autoStartedIdentifier", &Info::auto_started_identifier, json::OmitEmpty),
                      json::Field("sshLocalPort", &Info::ssh_local_port, json::OmitEmpty));
}

// An answer outside 200 to 299: its status and up to 64 KiB of its body.
// The message is the body's JSON "message" when the body is such an
// object, else "unexpected HTTP status <code> <reason>, body=<body>".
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

class HostAgentClient {
 public:
  // Fails at once when the socket path does not exist.
  static base::Result<std::unique_ptr<HostAgentClient>> New(const std::string& socket_path);
  ~HostAgentClient();
  // GET /v1/info, bounded by the context.
  base::Result<Info> GetInfo(const base::Context& ctx);

 private:
  explicit HostAgentClient(std::shared_ptr<web::Client> http) : http_(std::move(http)) {}
  std::shared_ptr<web::Client> http_;
};

}  // namespace tolv::vm::drivers::client
