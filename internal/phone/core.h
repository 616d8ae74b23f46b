// What the phone area needs of the service. Every member has an absent
// form, named in its comment, that the area takes when the service leaves
// it empty.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/keepawake/keepawake.h"
#include "internal/web/client.h"

namespace tolv::phone {

struct Core {
  // The configuration directory (mobile-paired-device.json lives there).
  std::string config_dir;
  // The service's lifetime. Absent: the background context.
  std::function<base::Context()> lifetime;
  // The user-scope data protection. Absent: sealing fails, so no phone
  // is saved or restored.
  std::function<base::Result<std::string>(std::string_view purpose, std::string_view plain)>
      protect;
  std::function<base::Result<std::string>(std::string_view purpose, std::string_view blob)>
      unprotect;
  // The workbench account's lock, taken before the pairing lock. Absent: no
  // lock.
  std::function<std::unique_lock<std::mutex>()> hold_account;
  // The account's epoch when it is open for desktop use. Absent: locked.
  std::function<std::optional<base::Context>()> access;
  // Whether a request context carries the live epoch of the unlocked
  // account. Absent: never.
  std::function<bool(const base::Context&)> mobile_authorized;
  // The account's desktop-only message for phones when it is open to the
  // desktop only. Absent: never desktop-only.
  std::function<std::optional<std::string>()> desktop_only_message;
  // The saved relay preference (mobile_relay). Absent: none saved.
  std::function<std::string()> mobile_relay;
  // A fresh launch ticket of the service, and the service's own origin
  // ("http://127.0.0.1:<port>"). Absent: sessions cannot open.
  std::function<std::string()> issue_ticket;
  std::function<std::string()> service_origin;
  // Keeps the host awake until ctx ends, reporting each change. Absent:
  // nothing is requested and the report stays inactive.
  std::function<void(const base::Context& ctx,
                     const std::function<void(const keepawake::State&)>& report)>
      keep_awake;
  // The event log. Absent: nothing logged.
  std::function<void(std::string_view level, std::string_view source, std::string_view message)>
      log;
  // 64 lower-case hexadecimal digits from the service's token maker.
  // Absent: platform::RandomToken.
  std::function<std::string()> random_token;
  // What the guest calls need of the service, read under its main lock:
  // whether it is ready and not closing, and the controller token. Absent:
  // never ready.
  struct GuestState {
    bool ready = false;
    bool closing = false;
    std::string token;
  };
  std::function<GuestState()> guest_state;
  // One call to the browser controller in the guest (the browser area's
  // open): status and body (the caller closes it), or a transport failure.
  // Absent: every call fails.
  struct GuestReply {
    int status = 0;
    std::unique_ptr<web::ResponseBody> body;
  };
  std::function<base::Result<GuestReply>(const base::Context& ctx, const std::string& token,
                                         std::string_view path, std::string body,
                                         std::chrono::nanoseconds timeout)>
      guest_post;
  // Waits d or until ctx ends (false then). Absent: a real wait.
  std::function<bool(const base::Context& ctx, std::chrono::nanoseconds d)> sleep;
};

}  // namespace tolv::phone
