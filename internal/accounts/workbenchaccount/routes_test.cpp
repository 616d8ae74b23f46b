// The account routes of a service without an account object (a client-only
// service or a desktop entry whose paths were not forwarded).
#include "internal/accounts/workbenchaccount/routes.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/foundation/web/http.h"

namespace tolv::accounts::workbenchaccount {
namespace {

web::ResponseRecorder Call(Routes& routes, const std::string& method, const std::string& action,
                           const std::string& body) {
  web::Request r;
  r.method = method;
  r.path = action.empty() ? "/api/account" : "/api/account/" + action;
  r.target = r.path;
  web::StringBody b(body);
  if (!action.empty()) {
    r.SetPathValue("action", action);
    r.header.Set("Content-Type", "application/json");
    r.content_length = static_cast<int64_t>(body.size());
    r.body = &b;
  }
  web::ResponseRecorder w;
  if (action.empty()) {
    routes.AccountStatus(w, r);
  } else {
    routes.AccountAction(w, r);
  }
  return w;
}

TEST(AccountRoutesWithoutAccount, ReportIsEmptyAndActionsAre503) {
  Core core;
  core.vm_running = [] { return true; };
  Routes routes(nullptr, core);
  web::ResponseRecorder report = Call(routes, "GET", "", "");
  EXPECT_EQ(report.status(), 200);
  EXPECT_EQ(report.body(),
            R"({"recovery_ready":false,"exists":false,"unlocked":false,"username":"",)"
            R"("background_running":true,"device_binding":"","require_authentication":false})"
            "\n");
  // Every action, known or not, before its body is read.
  for (const char* action : {"create", "unlock", "suspend", "logout", "no-such-action"}) {
    web::ResponseRecorder w = Call(routes, "POST", action, "{\"password\":\"x\"}");
    EXPECT_EQ(w.status(), 503) << action;
    EXPECT_EQ(w.body(), "本地账户尚未初始化\n") << action;
  }
}

}  // namespace
}  // namespace tolv::accounts::workbenchaccount
