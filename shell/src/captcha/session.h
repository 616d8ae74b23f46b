// Human verification: the session record, the slot's operations (start,
// status, cancel, the page address, the browser fallback) and the label of
// a session's embedded view.
//
// Lock order: the slot (VerificationState::mu) first, then a session's own
// lock. The receiver takes only its session's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/error.h"
#include "internal/foundation/platform/fd.h"
#include "shell/src/app/app_state.h"
#include "shell/src/app/poison_lock.h"
#include "shell/src/app/web_view_host.h"

namespace tolv::shell {

using CaptchaJson = nlohmann::ordered_json;
using MonoTime = std::chrono::steady_clock::time_point;
using MonoClock = std::function<MonoTime()>;
// Starts fn on a new thread, or says why it could not.
using ThreadStarter = std::function<base::Result<std::thread>(std::function<void()> fn)>;

inline constexpr std::string_view kCaptchaStateBroken = "验证码状态异常。";
inline constexpr std::string_view kCaptchaEnded = "人机验证已结束，请重新登录。";
inline constexpr std::string_view kCaptchaBadAddress = "验证地址无效。";
inline constexpr std::string_view kCaptchaBadId = "验证会话无效。";
inline constexpr std::chrono::seconds kCaptchaLifetime{300};
inline constexpr std::string_view kCaptchaViewPrefix = "captcha-";

// What the operations take from outside; every member has a default.
struct CaptchaOptions {
  MonoClock now;  // default: std::chrono::steady_clock::now
  // Hands an address to the desktop's browser; default LaunchDefaultBrowser.
  std::function<base::Error(const std::string& address)> open_browser;
  // Starts a receiver's thread; default std::thread.
  ThreadStarter start_thread;
};

// One verification session, shared by the slot and the commands. It owns
// its receiver thread: the thread works on the session by reference, and
// the session's end (the last reference going) stops and joins it.
class CaptchaSession {
 public:
  struct Init {
    std::string id;          // version-4 UUID, hyphenated lower case
    std::string verify_url;  // the verification page, fragment included
    std::string origin;      // "https://" + the site's lower-case host
    std::string state;       // 64 lower-case hexadecimal digits
    std::string provider;    // "turnstile" or "tencent"
    MonoClock clock;
  };
  explicit CaptchaSession(Init init);
  ~CaptchaSession();
  CaptchaSession(const CaptchaSession&) = delete;
  CaptchaSession& operator=(const CaptchaSession&) = delete;

  const std::string id;
  const std::string verify_url;
  const std::string origin;
  const std::string state;
  const std::string provider;
  const MonoTime expires_at;  // creation + 300 s on the session's clock

  MonoTime Now() const { return clock_(); }
  bool Expired() const { return Now() >= expires_at; }

  // Guards status and result.
  PoisonableMutex mu{std::string(kCaptchaStateBroken)};
  std::string status = "pending";  // "pending", "complete", "expired", "cancelled"
  std::optional<CaptchaJson> result;

  // Starts the receiver on listener (bound to 127.0.0.1:port) on a thread
  // of its own. Once only.
  base::Error StartReceiver(platform::UniqueFd listener, uint16_t port,
                            const ThreadStarter& start_thread);
  // True once the session is being destroyed: the receiver stops.
  bool stopping() const { return stop_.load(std::memory_order_acquire); }

 private:
  MonoClock clock_;
  std::atomic<bool> stop_{false};
  std::thread receiver_;
};

// Marks the session cancelled and drops its proof (a broken lock: nothing).
void MarkCaptchaCancelled(CaptchaSession& session);

// Puts MarkCaptchaCancelled into the state for the window's close hook.
void InstallCaptchaState(VerificationState& state);

// "captcha-" + the 32 lower-case hexadecimal digits of id read as a UUID
// (hyphenated, simple, braced or "urn:uuid:" form, any letter case), or
// "验证会话无效。".
base::Result<std::string> CaptchaViewLabel(std::string_view id);

// The 64-digit state token: two random version-4 UUIDs without hyphens.
base::Result<std::string> NewCaptchaState();

// origin + "/desktop-verify/#" + the form of ("callback",
// "http://127.0.0.1:<port>/callback") and ("state", state).
std::string CaptchaVerifyUrl(std::string_view origin, uint16_t port, std::string_view state);

// Starts a session: closes every "captcha-" view, checks the site (blank or
// absent: the default site) before the provider, opens the receiver's
// listener, makes the session and starts its receiver, and only then puts
// it into the slot in place of the previous one (which is cancelled). Any
// failure leaves the slot as it was. Reply {"id", "url", "expiresIn": 300,
// "presentation": "embedded"}.
base::Result<CaptchaJson> StartCaptchaSession(VerificationState& slot, WebViewHost& host,
                                              const CaptchaOptions& options,
                                              std::string_view provider,
                                              std::optional<std::string_view> verify_base);

// The page address of the current session when its id is id (trimmed) and
// it is pending and unexpired; changes nothing.
base::Result<std::string> CaptchaPageUrl(VerificationState& slot, std::string_view id);

// {"status", "proof"} of the current session with this id (the proof moved
// out, so it is handed over once; a session past its expiry becomes
// "expired"; a session that is no longer pending leaves the slot), or
// {"status": "cancelled"} for any other id. When the answer is not
// "pending" the id's embedded view is closed.
base::Result<CaptchaJson> PollCaptchaSession(VerificationState& slot, WebViewHost& host,
                                             std::string_view id);

// Cancels the current session when id is absent or equals its id (trimmed):
// status "cancelled", proof dropped, slot emptied. {"cancelled": true}
// also when nothing matched. Closes no view.
base::Result<CaptchaJson> CancelCaptchaSession(VerificationState& slot,
                                               std::optional<std::string_view> id);

// Closes the id's embedded view, checks the live session's page address
// once more and hands it to the browser. Reply {"opened": true}.
base::Result<CaptchaJson> OpenCaptchaInBrowser(VerificationState& slot, WebViewHost& host,
                                               const CaptchaOptions& options, std::string_view id);

}  // namespace tolv::shell
