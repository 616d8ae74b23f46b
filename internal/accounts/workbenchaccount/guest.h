// What the account area asks of the environment's guest: the guest browser
// controller, one request to the guest API, a one-shot guest script, and
// the refresh of the shell login watch after an unlock. AbsentGuest is the
// account without a guest.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/accounts/workbenchaccount/core.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::accounts::workbenchaccount {

class Guest {
 public:
  virtual ~Guest() = default;

  // The guest browser controller; called with the service's state lock
  // held, and only while the environment is ready.
  virtual BrowserController BrowserControllerLocked() = 0;
  // One request to the guest API (see GuestAPI).
  virtual base::Result<std::pair<int, std::string>> API(const base::Context& ctx,
                                                        std::string_view method,
                                                        std::string_view path,
                                                        const std::string& body,
                                                        const std::string& token) = 0;
  // Runs a one-shot guest script.
  virtual base::Error RunScript(const base::Context& ctx, const std::string& script) = 0;
  // Refreshes the shell login watch after an unlock.
  virtual void RefreshShellLoginWatch() = 0;
};

// The account without a guest: the browser controller is never ready, the
// guest API and the guest script are unavailable, and there is no watch to
// refresh.
class AbsentGuest : public Guest {
 public:
  BrowserController BrowserControllerLocked() override { return {}; }
  base::Result<std::pair<int, std::string>> API(const base::Context&, std::string_view,
                                                std::string_view, const std::string&,
                                                const std::string&) override {
    return base::Fail("guest API unavailable");
  }
  base::Error RunScript(const base::Context&, const std::string&) override {
    return base::Error::New("guest script unavailable");
  }
  void RefreshShellLoginWatch() override {}
};

}  // namespace tolv::accounts::workbenchaccount
