// The client of a user-mode network's control API: one operation per
// service route. Operations have no time limit of their own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/vm/network/config.h"
#include "internal/foundation/web/client.h"

namespace tolv::vm::network::client {

class Client {
 public:
  // base is the address each route is appended to ("http://vuvu").
  Client(std::shared_ptr<web::Client> http, std::string base) : client_(std::move(http)), base_(std::move(base)) {}

  base::Result<std::vector<ExposeRequest>> List();
  base::Error Expose(const ExposeRequest& req);
  base::Error Unexpose(const UnexposeRequest& req);
  base::Result<std::vector<ZoneJSON>> ListDNS();
  base::Error AddDNS(const ZoneJSON& zone);
  base::Result<std::map<std::string, std::string>> ListDHCPLeases();

 private:
  base::Result<std::string> GetBody(const std::string& route);
  base::Error Post(const std::string& route, base::Result<std::string> body);

  std::shared_ptr<web::Client> client_;
  std::string base_;
};

}  // namespace tolv::vm::network::client
