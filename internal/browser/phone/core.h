// What the phone area needs of the service. Every member has an absent
// form, named in its comment, that the area takes when the service leaves
// it empty.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/keepawake/keepawake.h"
#include "internal/foundation/web/client.h"

namespace tolv::browser::phone {

// Opening Claude Desktop's default session, which the desktops area does;
// the phone asks for it when a phone opens the desktop while it is down.
class ClaudeDesktopStarter {
 public:
  virtual ~ClaudeDesktopStarter() = default;
  // Prepares and opens the default session (runs inside a job).
  virtual base::Error StartClaudeDesktop() = 0;
};

struct Core {
  // The configuration directory (mobile-paired-device.json lives there).
  std::string config_dir;
  // Where photo uploads are buffered. Empty: the system's temporary folder.
  std::string temp_dir;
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
  // The secure random source of the pairing: a phone's key, lookup token
  // and id. Absent: platform::RandomBytes.
  std::function<base::Error(void* buf, size_t n)> random_bytes;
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

  // ---- The phone surfaces and the photo upload ----
  // The live account epoch that the guard stored in a request context.
  // Absent: none, so every surface request answers as locked.
  std::function<std::optional<base::Context>(const base::Context& request)> request_epoch;
  // The guest browser's home page: the saved preference, or the built-in
  // home when none is saved (read under the service's main lock). Absent:
  // none, so the open leaves the page to the guest.
  std::function<std::string()> browser_home;
  // Whether the service marks the guest as needing an update. Absent: no.
  std::function<bool()> guest_update_required;
  // The network condition of the surfaces: the service ready, not closing,
  // the network neither paused nor lost, and the gate controller open
  // under a report that authorizes this configuration's run now. Absent:
  // never holds.
  std::function<bool(const base::Context& ctx)> surface_network;
  // Shows the Claude Desktop display for one more viewer; the release
  // (called once). Absent: succeeds with a release that does nothing.
  std::function<base::Result<std::function<void()>>()> acquire_desktop_view;
  // Whether the default Claude Desktop instance exists. Absent: no.
  std::function<bool()> has_default_desktop;
  // The current job record. Absent: none.
  struct JobView {
    std::string id;
    std::string kind;
    bool running = false;
    std::string error;
  };
  std::function<std::optional<JobView>()> current_job;
  // Submits a background job (initiator "desktop") of this kind running
  // body; the job's id. Absent: the refusal NotBuiltText("环境桌面与音频").
  std::function<base::Result<std::string>(std::string_view kind, std::function<base::Error()> body)>
      submit_job;
  // Claude Desktop's default session, as the desktops area starts it.
  // Absent: starting fails with NotBuiltText("环境桌面与音频").
  std::shared_ptr<ClaudeDesktopStarter> claude_desktop;
  // One request to the default desktop session's file service: the reply
  // object's text. Absent: every request fails.
  std::function<base::Result<std::string>(const base::Context& ctx, std::string_view method,
                                          std::string_view route, std::string body)>
      desktop_files;
  // The image check of pasted pictures: the PNG with its metadata removed,
  // or the user's text. Absent: every picture is refused.
  std::function<base::Result<std::string>(std::string_view png)> validate_image;
};

}  // namespace tolv::browser::phone
