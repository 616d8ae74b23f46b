// The HTTP handlers of the account area: the account report and actions,
// the vault and its browser bridge, and the local trusted login. The core
// registers them in its route table.
#pragma once

#include <memory>

#include "internal/accounts/workbenchaccount/core.h"
#include "internal/accounts/workbenchaccount/local_account.h"
#include "internal/foundation/web/http.h"

namespace tolv::accounts::workbenchaccount {

class Routes {
 public:
  // account may be null (a service without an account object).
  Routes(std::shared_ptr<LocalAccount> account, Core core);

  void AccountStatus(web::ResponseWriter& w, web::Request& r);  // GET /api/account
  void AccountAction(web::ResponseWriter& w, web::Request& r);  // POST /api/account/{action}
  void VaultList(web::ResponseWriter& w, web::Request& r);      // GET /api/vault
  void VaultMutation(web::ResponseWriter& w, web::Request& r);  // POST /api/vault
  void VaultBrowser(web::ResponseWriter& w, web::Request& r);   // POST /api/vault/browser
  void LocalTrustedLogin(web::ResponseWriter& w,
                         web::Request& r);  // POST /api/desktop-local/trusted-login

  // syncLoginPreferences: the login-browser marker in the guest.
  base::Error SyncLoginPreferences(const base::Context& ctx, bool on);
  // Tells the browser controller to forget what it holds under lease.
  void ClearBrowserVault(const std::string& lease);

 private:
  std::shared_ptr<LocalAccount> account_;
  Core core_;
};

}  // namespace tolv::accounts::workbenchaccount
