// The client of a host agent's HTTP interface on the instance's ha.sock:
// every request goes to the socket, addressed to the host "vuvu-hostagent".
// Calls are bounded by their contexts.
#pragma once

#include <memory>
#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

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

// The largest screenshot accepted, in bytes.
inline constexpr size_t kScreenshotLimit = size_t{32} << 20;

class HostAgentClient {
 public:
  // Fails at once when the socket path does not exist.
  static base::Result<std::unique_ptr<HostAgentClient>> New(const std::string& socket_path);
  ~HostAgentClient();
  web::Client& HTTPClient() { return *http_; }
  // GET /v1/info.
  base::Result<Info> GetInfo(const base::Context& ctx);
  // GET /v1/screenshot?format=png|bmp ("png" when empty), at most 32 MiB.
  base::Result<std::string> Screenshot(const base::Context& ctx, const std::string& format);

 private:
  explicit HostAgentClient(std::shared_ptr<web::Client> http) : http_(std::move(http)) {}
  std::shared_ptr<web::Client> http_;
};

}  // namespace tolv::vm::drivers::client
