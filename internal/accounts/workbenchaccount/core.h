// What the account area needs of the workbench core. The core fills one of
// these at start-up; an empty member behaves as the comment says.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/web/http.h"

namespace tolv::accounts::workbenchaccount {

// The guest browser controller as the core knows it, read under the
// service's state lock.
struct BrowserController {
  std::string token;
  bool ready = false;  // the environment is ready and the controller known
};

// One request to the guest API (5 s limit, bounded by ctx): the reply's
// status and body.
using GuestAPI = std::function<base::Result<std::pair<int, std::string>>(
    const base::Context& ctx, std::string_view method, std::string_view path,
    const std::string& body, const std::string& token)>;
// Runs a one-shot guest script.
using GuestScript = std::function<base::Error(const base::Context& ctx, const std::string& script)>;

struct Core {
  std::string profile;           // the configuration directory
  std::string controller_token;  // of control.json
  std::string instance_id;       // of the server manifest

  // Starts an activity of the service; an error once the service closes.
  // The function returned ends it. Empty: always allowed.
  std::function<base::Result<std::function<void()>>()> begin_activity;
  // Whether the request carries the trusted desktop view proof.
  std::function<bool(const web::Request&)> has_trusted_view;
  // The stop route's machinery with the logout flag: answers the request.
  std::function<void(web::ResponseWriter&, web::Request&, bool logout)> request_stop;
  // Takes the operation lock without waiting; the function returned
  // releases it. nullopt while busy. Empty: always free.
  std::function<std::optional<std::function<void()>>()> try_operation_lock;
  // Whether a job is running. Empty: none.
  std::function<bool()> job_running;
  // Whether the environment's VM runs. Empty: false.
  std::function<bool()> vm_running;
  // Whether this is a managed cloud host. Empty: false.
  std::function<bool()> is_managed_host;
  // The browser controller (taken under Server::mu; never called while the
  // account's lock is held). Empty: not ready.
  std::function<BrowserController()> browser_controller;
  // Empty: unavailable.
  GuestAPI guest_api;
  GuestScript guest;
  // After an unlock. Empty: nothing to do.
  std::function<void()> refresh_shell_login_watch;
  std::function<void()> restart_plugins_after_unlock;
};

}  // namespace tolv::accounts::workbenchaccount
