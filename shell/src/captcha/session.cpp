/*
 * Runs human verification from start to finish. A start opens a loopback listener, builds a page
 * address that names it as the callback, launches the session's receiver thread and puts the
 * session into the slot. The other operations look the session up in the slot and act only when
 * the trimmed id matches, or on a cancel without an id. Status and proof are changed under the
 * session's lock, taken inside the slot's. A session that leaves the slot is kept in a local
 * pointer until the locks are free, because its destructor joins a thread that takes the session's
 * lock.
 */
#include "shell/src/captcha/session.h"

#include <cctype>
#include <system_error>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/url/url.h"
#include "shell/src/app/config.h"
#include "shell/src/app/link_opener.h"
#include "shell/src/app/runtime.h"
#include "shell/src/app/verify_site.h"
#include "shell/src/captcha/form.h"
#include "shell/src/captcha/receiver.h"
#include "shell/src/captcha/view.h"

namespace tolv::shell {

namespace {

// An empty std::function tests false, so options without a clock get the steady clock, which
// changes to the system time do not move.
MonoClock ClockOf(const CaptchaOptions& options) {
  if (options.now) return options.now;
  return [] { return std::chrono::steady_clock::now(); };
}

// The std::thread constructor throws when the system refuses a thread. Turning that into a result
// lets StartReceiver report it like the failure of a supplied starter.
base::Result<std::thread> DefaultStartThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return base::Fail(std::string("cannot start a thread: ") + e.what());
  }
}

std::string HexDigitsOf(std::string_view uuid) {
  std::string out;
  for (char c : uuid) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

std::string_view Trimmed(std::string_view s) { return base::TrimSpace(s); }

}  // namespace

// Members are initialised in declaration order, so expires_at calls init.clock before clock_ moves
// it away. Declaring clock_ ahead of expires_at would call a moved-from function. The clock must
// not be empty.
CaptchaSession::CaptchaSession(Init init)
    : id(std::move(init.id)),
      verify_url(std::move(init.verify_url)),
      origin(std::move(init.origin)),
      state(std::move(init.state)),
      provider(std::move(init.provider)),
      expires_at(init.clock() + kCaptchaLifetime),
      clock_(std::move(init.clock)) {}

CaptchaSession::~CaptchaSession() {
  // The flag goes up before the join, since the receiver watches stopping() to know when to leave.
  // The join must finish before the members go, as the thread works on them by reference.
  stop_.store(true, std::memory_order_release);
  if (receiver_.joinable()) receiver_.join();
}

base::Error CaptchaSession::StartReceiver(platform::UniqueFd listener, uint16_t port,
                                          const ThreadStarter& start_thread) {
  if (receiver_.joinable()) return base::Error::New("the receiver is already running");
  // The listener travels in a shared box so that a thread that never
  // starts still closes it when the start function is dropped.
  auto box = std::make_shared<platform::UniqueFd>(std::move(listener));
  // The lambda holds a plain this. A shared pointer here would let the thread keep its own session
  // alive, and the destructor that stops it would not run.
  auto run = [this, box, port] { RunCallbackReceiver(std::move(*box), port, *this); };
  auto thread = start_thread ? start_thread(run) : DefaultStartThread(run);
  // On failure receiver_ stays unjoinable, so the destructor has nothing to wait for.
  if (!thread) return thread.error();
  receiver_ = std::move(*thread);
  return {};
}

void MarkCaptchaCancelled(CaptchaSession& session) {
  auto guard = session.mu.Lock();
  if (!guard) return;
  session.status = "cancelled";
  session.result.reset();
}

void InstallCaptchaState(VerificationState& state) { state.mark_cancelled = MarkCaptchaCancelled; }

// The prefix goes first and the braces second, so the length test sees the bare id: 38 characters
// in braces become 36, and 36 less four hyphens leaves 32 digits.
base::Result<std::string> CaptchaViewLabel(std::string_view id) {
  std::string_view s = id;
  if (s.size() >= 9 && base::AsciiEqualFold(s.substr(0, 9), "urn:uuid:")) s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string digits;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison refuses both a missing hyphen at 8, 13, 18 or 23 and a stray one anywhere
      // else.
      if (dash != (s[i] == '-')) return base::Fail(std::string(kCaptchaBadId));
      if (!dash) digits.push_back(s[i]);
    }
  } else if (s.size() == 32) {
    digits = s;
  } else {
    return base::Fail(std::string(kCaptchaBadId));
  }
  // Nothing has checked the digits until here. Lower-casing gives "AB..." and "ab..." the same
  // label, so a view is found again whichever spelling is used. The unsigned char casts matter
  // because the ctype functions are undefined for negative values.
  for (char& c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return base::Fail(std::string(kCaptchaBadId));
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return std::string(kCaptchaViewPrefix) + digits;
}

// The init script in view.cpp accepts a state of exactly 64 hexadecimal digits, so a change of
// length here must be made there too.
base::Result<std::string> NewCaptchaState() {
  auto a = platform::RandomUUID();
  if (!a) return base::Fail(a.error());
  auto b = platform::RandomUUID();
  if (!b) return base::Fail(b.error());
  return HexDigitsOf(*a) + HexDigitsOf(*b);
}

std::string CaptchaVerifyUrl(std::string_view origin, uint16_t port, std::string_view state) {
  std::string callback = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  return std::string(origin) + "/desktop-verify/#" +
         FormEncode({{"callback", callback}, {"state", std::string(state)}});
}

base::Result<CaptchaJson> StartCaptchaSession(VerificationState& slot, WebViewHost& host,
                                              const CaptchaOptions& options,
                                              std::string_view provider,
                                              std::optional<std::string_view> verify_base) {
  // Views close before anything is checked, so a refused start still closes them although the
  // previous session stays current.
  CloseAllCaptchaViews(host);
  auto origin = CheckVerifySite(verify_base.value_or(std::string_view()));
  if (!origin) return base::Fail(origin.error());
  std::string kind(Trimmed(provider));
  if (kind != "tencent" && kind != "turnstile") {
    return base::Fail("当前人机验证方式暂不支持桌面端回传。");
  }
  auto listener = OpenLoopbackListener();
  if (!listener) return base::Fail(listener.error());

  auto id = platform::RandomUUID();
  auto state = NewCaptchaState();
  if (!id || !state) return base::Fail(std::string(kTaskFailed));
  std::string verify_url = CaptchaVerifyUrl(*origin, listener->port, *state);
  if (!url::Parse(verify_url)) return base::Fail(std::string(kCaptchaBadAddress));

  auto session = std::make_shared<CaptchaSession>(
      CaptchaSession::Init{*id, verify_url, *origin, *state, kind, ClockOf(options)});
  // The receiver runs before the session becomes current: a thread that
  // cannot be started leaves the previous session in the slot.
  if (base::Error err =
          session->StartReceiver(std::move(listener->fd), listener->port, options.start_thread)) {
    return base::Fail(std::string(kTaskFailed));
  }

  std::shared_ptr<CaptchaSession> previous;  // released after the slot's lock
  {
    auto guard = slot.mu.Lock();
    if (!guard) {
      MarkCaptchaCancelled(*session);  // its receiver stops with it
      return base::Fail(guard.error());
    }
    // The swap and the cancellation happen under one hold of the slot's lock, so no other command
    // finds the old session in between. The old receiver is joined when previous goes at return.
    previous = std::exchange(slot.current, session);
    if (previous) MarkCaptchaCancelled(*previous);
  }

  CaptchaJson reply = CaptchaJson::object();
  reply["id"] = session->id;
  reply["url"] = session->verify_url;
  reply["expiresIn"] = kCaptchaLifetime.count();
  reply["presentation"] = "embedded";
  return reply;
}

base::Result<std::string> CaptchaPageUrl(VerificationState& slot, std::string_view id) {
  std::string wanted(Trimmed(id));
  auto slot_guard = slot.mu.Lock();
  if (!slot_guard) return base::Fail(std::string(kCaptchaStateBroken));
  if (!slot.current) return base::Fail(std::string(kCaptchaEnded));
  CaptchaSession& s = *slot.current;
  auto guard = s.mu.Lock();
  if (!guard) return base::Fail(std::string(kCaptchaStateBroken));
  // Expiry counts from the exact moment: 300 s after creation the page is already refused. The
  // status is left for PollCaptchaSession to change.
  if (s.id != wanted || s.status != "pending" || s.Expired()) {
    return base::Fail(std::string(kCaptchaEnded));
  }
  if (!url::Parse(s.verify_url)) return base::Fail(std::string(kCaptchaBadAddress));
  return s.verify_url;
}

base::Result<CaptchaJson> PollCaptchaSession(VerificationState& slot, WebViewHost& host,
                                             std::string_view id) {
  std::string wanted(Trimmed(id));
  CaptchaJson reply = CaptchaJson::object();
  std::shared_ptr<CaptchaSession> ended;  // released after both locks
  {
    auto slot_guard = slot.mu.Lock();
    if (!slot_guard) return base::Fail(std::string(kCaptchaStateBroken));
    if (!slot.current) {
      reply["status"] = "cancelled";
    } else {
      CaptchaSession& s = *slot.current;
      auto guard = s.mu.Lock();
      if (!guard) return base::Fail(std::string(kCaptchaStateBroken));
      if (s.id != wanted) {
        reply["status"] = "cancelled";
      } else {
        // A proof not fetched in time is lost, since "complete" also turns into "expired". A
        // cancelled session keeps its status.
        if (s.Expired() && s.status != "cancelled") {
          s.status = "expired";
          s.result.reset();
        }
        reply["status"] = s.status;
        reply["proof"] = s.result ? std::move(*s.result) : CaptchaJson(nullptr);
        // Moving from an optional leaves it engaged, so the reset is what makes it empty.
        s.result.reset();
        // A final status is reported once. After "complete" the slot is empty, and the next poll
        // with the same id answers "cancelled" without a "proof" key.
        if (s.status != "pending") ended = std::exchange(slot.current, nullptr);
      }
    }
  }
  // The view is closed with both locks free, so the host call cannot hold up the receiver or
  // another command.
  if (reply["status"] != "pending") CloseCaptchaView(host, wanted);
  return reply;
}

base::Result<CaptchaJson> CancelCaptchaSession(VerificationState& slot,
                                               std::optional<std::string_view> id) {
  std::shared_ptr<CaptchaSession> ended;  // released after both locks
  {
    auto slot_guard = slot.mu.Lock();
    if (!slot_guard) return base::Fail(std::string(kCaptchaStateBroken));
    if (slot.current) {
      CaptchaSession& s = *slot.current;
      auto guard = s.mu.Lock();
      if (!guard) return base::Fail(std::string(kCaptchaStateBroken));
      if (!id || s.id == Trimmed(*id)) {
        s.status = "cancelled";
        s.result.reset();
        ended = std::exchange(slot.current, nullptr);
      }
    }
  }
  return CaptchaJson{{"cancelled", true}};
}

base::Result<CaptchaJson> OpenCaptchaInBrowser(VerificationState& slot, WebViewHost& host,
                                               const CaptchaOptions& options, std::string_view id) {
  std::string wanted(Trimmed(id));
  // The embedded view goes first and stays closed even if the address is then refused or the
  // browser fails.
  CloseCaptchaView(host, wanted);
  auto page = CaptchaPageUrl(slot, wanted);
  if (!page) return base::Fail(page.error());
  auto u = url::Parse(*page);
  if (!u) return base::Fail(std::string(kCaptchaBadAddress));
  const auto hosts = VerifyHosts();
  bool query = !u->raw_query.empty() || u->force_query;
  // The host must be one of the two known sites and the path must match in full, so
  // "/desktop-verify/x" is refused.
  if (u->scheme != "https" || !u->user.empty() || !u->password.empty() || query ||
      u->EscapedPath() != "/desktop-verify/" || (u->host != hosts[0] && u->host != hosts[1])) {
    return base::Fail("验证页面地址无效。");
  }
  base::Error err =
      options.open_browser ? options.open_browser(*page) : LaunchDefaultBrowser(*page);
  if (err) return base::Fail(err.message());
  return CaptchaJson{{"opened", true}};
}

}  // namespace tolv::shell
