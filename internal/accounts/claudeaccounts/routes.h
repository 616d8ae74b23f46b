// The HTTP handlers of the Claude accounts: GET and POST
// /api/claude-accounts and POST /api/claude-account-browsers. The core
// registers them behind the request guard and the workbench lock.
#pragma once

#include <memory>

#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/foundation/web/http.h"

namespace tolv::accounts::claudeaccounts {

class Routes {
 public:
  explicit Routes(std::shared_ptr<Accounts> accounts) : accounts_(std::move(accounts)) {}

  void List(web::ResponseWriter& w, web::Request& r);              // GET /api/claude-accounts
  void Mutate(web::ResponseWriter& w, web::Request& r);            // POST /api/claude-accounts
  void NewAccountBrowser(web::ResponseWriter& w, web::Request& r);  // POST /api/claude-account-browsers

 private:
  std::shared_ptr<Accounts> accounts_;
};

}  // namespace tolv::accounts::claudeaccounts
