// The phone's guest browser and Claude Desktop surfaces.

#include "internal/browser/phone/surfaces.h"

#include <unistd.h>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/text.h"
#include "internal/browser/browser/saved_download.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/browser/phonerelay/relay.h"
#include "internal/browser/phone/area.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::browser::phone {

namespace {

// Bounds a guest reply that carries a frame, both as it is read and again after members have been
// added to it; other replies get kSmallCap.
constexpr size_t kFrameCap = 3 * 1024 * 1024;
constexpr size_t kSmallCap = 4096;
constexpr int64_t kSurfaceBody = 48 * 1024;
constexpr auto kGuestLimit = std::chrono::seconds(15);
constexpr auto kCloseTimeout = std::chrono::seconds(3);  // the guest's close of a session
// How long after an open the desktop may answer that it is not ready without the session being
// given up. The first frame delivered ends this period early.
constexpr auto kDesktopGrace = std::chrono::seconds(90);
constexpr std::string_view kDesktopStartJob = "claude-desktop-start";
constexpr std::string_view kNetworkRefused = "请在电脑启动 Tolv，并确保网络检查已放行。";

struct IdReply {
  std::string id;
};
constexpr auto JsonFields(const IdReply*) { return json::Fields(json::Field("id", &IdReply::id)); }
struct LiveReply {
  std::string id;
  bool action_frame = false;
};
constexpr auto JsonFields(const LiveReply*) {
  return json::Fields(json::Field("id", &LiveReply::id),
                      json::Field("action_frame", &LiveReply::action_frame));
}
struct HomeReply {
  std::string id;
  bool action_frame = true;
  std::string home_notice;
};
constexpr auto JsonFields(const HomeReply*) {
  return json::Fields(json::Field("id", &HomeReply::id),
                      json::Field("action_frame", &HomeReply::action_frame),
                      json::Field("home_notice", &HomeReply::home_notice));
}

// Both bounds are inclusive: 240 by 160 and 1440 by 1600 pass, 239 by 160 does not.
bool SurfaceSize(const SurfaceInput& in) {
  return in.width >= 240 && in.width <= 1440 && in.height >= 160 && in.height <= 1600;
}

// Accepts only http and https with a host and without a user name or password. The length is
// checked before parsing, and the scheme is compared in lower case, so HTTPS passes.
bool SurfaceURL(std::string_view text) {
  if (text.size() > 16384) return false;
  auto u = url::Parse(text);
  if (!u) return false;
  const std::string scheme = base::AsciiLower(u->scheme);
  if (scheme != "http" && scheme != "https") return false;
  return !u->host.empty() && !u->has_user && !u->has_password;
}

bool QualityWord(std::string_view q) { return q == "standard" || q == "smooth"; }

// An empty string passes as well, so the caller has to check the length.
bool LowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The body with "action_frame":true as its last member; none when the
// body is not an object.
std::optional<std::string> WithActionFrame(std::string_view body) {
  std::string_view t = base::TrimSpace(body);
  // Works on the text, so a large frame is not decoded and written again. {"id":"x"} becomes
  // {"id":"x","action_frame":true}, and {} becomes {"action_frame":true} without a leading comma.
  // It looks only at the outer braces; SurfaceGuest has already checked that the body parses.
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return std::nullopt;
  std::string_view inner = base::TrimSpace(t.substr(1, t.size() - 2));
  std::string out(t.substr(0, t.size() - 1));
  if (!inner.empty()) out += ',';
  out += "\"action_frame\":true}";
  return out;
}

// A desktop frame with the capability members its controls allow.
std::string WithDesktopCapabilities(const std::string& body) {
  auto v = json::Parse(body);
  // A body that is not an object goes back unchanged, as does one that cannot be written again. A
  // control counts only when it is the boolean true, not 1 or "true".
  if (!v || !v->is_object()) return body;
  auto on = [&](const char* control) {
    auto it = v->find(control);
    return it != v->end() && it->is_boolean() && it->get<bool>();
  };
  const std::pair<const char*, const char*> pairs[] = {
      {"pixel_ratio_control", "pixel_ratio_supported"},
      {"action_frame_control", "action_frame"},
      {"frame_tag_control", "frame_tag_supported"},
      {"quality_control", "quality_supported"},
  };
  for (const auto& [control, member] : pairs)
    if (on(control)) (*v)[member] = true;
  (*v)["photo_upload_supported"] = true;
  auto out = json::Write(*v);
  return out ? *out : body;
}

// Writes a guest body with status 200, tied to ctx: when ctx ends during
// the write (the session is over), the connection is interrupted, so a
// write blocked on a phone that is gone fails at once.
void WriteGuestBody(web::ResponseWriter& w, const base::Context& ctx, std::string_view body) {
  w.header().Set("Content-Type", "application/json");
  // The callback holds w by reference, so it is untied before this function returns and w goes
  // back to the caller.
  std::function<bool()> untie = base::AfterFuncJoined(ctx, [&w] {
    (void)w.Interrupt();  // errors ignored: the reply is over either way
  });
  w.WriteHeader(200);
  (void)w.Write(body);
  (void)untie();
}

}  // namespace

std::string_view SurfaceWord(SurfaceKind kind) {
  return kind == SurfaceKind::kBrowser ? "browser" : "desktop";
}

std::string_view SurfaceName(SurfaceKind kind) {
  return kind == SurfaceKind::kBrowser ? "远程浏览器" : "Claude Desktop";
}

bool IsMobileID(std::string_view id) {
  // The canonical form, then the version digit and the variant.
  return browser::IsDownloadID(id) && base::AsciiLower(id) == id && id[14] == '4' &&
         (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

// Checks the fields that only some operations allow first, then the operation, then the action's
// type. A pixel ratio of 0 and an empty quality mean the field was not given. For example, a pixel
// ratio of 2 passes on a desktop open or resize and fails on a tap or on any browser request.
bool ValidSurfaceInput(const SurfaceInput& in, SurfaceKind kind, std::string_view op) {
  const bool desktop = kind == SurfaceKind::kDesktop;
  const bool browser = !desktop;
  if (in.pixel_ratio != 0) {
    if (!desktop || in.pixel_ratio < 1 || in.pixel_ratio > 8) return false;
    if (op != "open" && !(op == "action" && in.type == "resize")) return false;
  }
  if (!in.quality.empty()) {
    if (!desktop || !QualityWord(in.quality)) return false;
    if (op != "open" && !(op == "action" && (in.type == "resize" || in.type == "quality")))
      return false;
  }
  if (op == "open") {
    if (!SurfaceSize(in)) return false;
    // An open without an address is valid for both kinds; ServeSurface may put in the home page
    // for a browser.
    if (in.url.empty()) return true;
    return browser && SurfaceURL(in.url);
  }
  if (op == "frame" || op == "close") return true;
  if (op != "action") return false;
  if (in.document.size() > 128 || in.focus.size() > 128) return false;
  const std::string& t = in.type;
  if (t == "resize") return SurfaceSize(in);
  if (t == "quality") return desktop && QualityWord(in.quality);
  if (t == "navigate") return browser && SurfaceURL(in.url);
  // The types above act on the whole view. Those below act on what the phone last saw, so they
  // must name its document.
  if (in.document.empty()) return false;
  if (t == "key") {
    // One printable ASCII character is a key on the desktop only, and needs a focus to go to. In
    // the browser "a" matches none of the names below and is refused. Enter needs a focus on both,
    // while Tab or Escape does not.
    if (desktop && in.key.size() == 1 && in.key[0] >= ' ' && in.key[0] <= '~')
      return !in.focus.empty();
    for (std::string_view k : {"Tab", "Delete", "Escape", "ArrowUp", "ArrowDown", "ArrowLeft",
                               "ArrowRight", "Backspace"})
      if (in.key == k) return true;
    return in.key == "Enter" && !in.focus.empty();
  }
  if (t == "tap" || t == "scroll") return in.x.has_value() && in.y.has_value();
  if (t == "text") return !in.focus.empty() && !in.text.empty() && in.text.size() <= 8192;
  if (t == "back" || t == "forward" || t == "reload") return browser;
  if (t == "login" || t == "desktop") return desktop;
  return false;
}

void DesktopUpload::CloseAndRemove() {
  // Both fields are reset after use, so a second call neither closes a reused descriptor nor
  // removes a file again.
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (!temp_path.empty()) ::unlink(temp_path.c_str());
  temp_path.clear();
}

SurfaceSession::~SurfaceSession() = default;

// ---- The network condition and the guest call --------------------------------

bool Area::SurfaceNetwork(const base::Context& ctx) {
  // Without the hook the answer is no, so surfaces stay closed when the condition cannot be asked.
  return core_.surface_network && core_.surface_network(ctx);
}

Area::GuestAnswer Area::SurfaceGuest(const base::Context& ctx, SurfaceKind kind,
                                     const std::string& token, std::string_view op,
                                     const SurfaceInput& in) {
  // The answer has two kinds of failure. err is set when the call could not be made or its reply
  // not read, and ServeSurface treats that as 502. A status without err is the guest's own
  // refusal, or 502 for a reply that is too large or not JSON.
  auto body = json::Encode(in);
  if (!body) return {400, "", body.error()};
  if (!core_.guest_post) return {502, "", base::Error::New("browser controller not available")};
  const std::string path = "/phone-" + std::string(SurfaceWord(kind)) + "/" + std::string(op);
  auto reply = core_.guest_post(ctx, token, path, std::move(*body), kGuestLimit);
  if (!reply) return {502, "", reply.error()};
  // Covers each return below, including the one for a status other than 200, whose body is dropped
  // unread.
  base::ScopeExit close_body([&] {
    if (reply->body) reply->body->Close();
  });
  if (reply->status != 200) return {reply->status, "", {}};
  const size_t cap = (op == "frame" || in.return_frame) ? kFrameCap : kSmallCap;
  auto bytes = phonerelay::Limited(reply->body.get(), cap);
  if (!bytes) {
    if (bytes.error().message() == "payload exceeds limit") return {502, "", {}};
    return {502, "", bytes.error()};
  }
  if (!json::Parse(*bytes)) return {502, "", {}};
  return {200, std::move(*bytes), {}};
}

// ---- Ending a session ------------------------------------------------------------

void Area::RetireSurface(const std::shared_ptr<SurfaceState>& state, SurfaceKind kind,
                         const std::shared_ptr<SurfaceSession>& session) {
  // Makes a repeated call harmless: once the session has left its slot, or a newer one has taken
  // it, nothing happens. The callers hold the slot's op lock, which keeps this test and the reset
  // below together.
  if (!state || !session || state->session != session) return;
  state->session.reset();
  // The watch is stopped before the cancel, since cancelling the session's context is what sets it
  // off and would queue another retirement.
  if (session->stop_watch) session->stop_watch();
  if (session->stop_epoch) session->stop_epoch();
  if (session->cancel) session->cancel();
  CleanupUploads(*session);
  SurfaceInput close;
  close.id = session->id;
  std::string token = session->token;
  auto closed = std::make_shared<base::Signal>();
  state->closed = closed;
  // The guest is told in a task, so the caller does not wait for it. The task uses copies of the
  // id and token and a background context, because the session's own context is already cancelled.
  base::Error queued = tasks_.Go([this, kind, close, token, closed] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCloseTimeout);
    (void)SurfaceGuest(ctx, kind, token, "close", close);
    cancel();
    closed->notify();
  });
  // The task was not taken, so nothing else would signal and the next open would wait out its
  // whole time limit.
  if (queued) closed->notify();
  if (auto release = std::move(session->release_display)) release();
  session->release_display = nullptr;
}

// ---- One request -------------------------------------------------------------------

void Area::ServeSurface(SurfaceKind kind, web::ResponseWriter& w, web::Request& r) {
  const std::string name(SurfaceName(kind));
  const bool desktop = kind == SurfaceKind::kDesktop;
  // 1. The phone, its slot, room and profile.
  std::shared_ptr<SurfaceState> state;
  std::optional<base::Context> room;
  std::string peer;
  {
    std::lock_guard lock(mu_);
    // mu_ is held only while the slot's pointers and context are copied out; the guest calls later
    // run without it. The browser state belongs to the phone's slot, but desktop_ is one state for
    // the whole area, so phones share it and its op lock.
    if (auto slot = MatchLocked(r)) {
      state = desktop ? desktop_ : slot->browser;
      room = slot->room_ctx;
      peer = Peer(slot->record);
    }
  }
  if (!state || !room) {
    web::Error(w, "请通过电脑 Tolv 的二维码或配对码连接这台主机，再打开" + name + "。", 403);
    return;
  }
  // 2. The account epoch.
  std::optional<base::Context> epoch =
      core_.request_epoch ? core_.request_epoch(r.ctx) : std::nullopt;
  // An unset hook gives no epoch and is answered as locked.
  if (!epoch || epoch->done()) {
    web::Error(w, "请先解锁 Tolv", 423);
    return;
  }
  // 3-6. The operation and its input.
  const std::string op(r.path.substr(r.path.rfind('/') + 1));
  SurfaceInput in;
  if (r.method == "POST" && !webjson::ReadJSON(w, r, in, kSurfaceBody)) return;
  // after and profile are filled in here from the query and the phone's record, so a body may not
  // set them. The id comes from the body for an open and from the path otherwise.
  if (!in.after.empty() || !in.profile.empty() || (!in.id.empty() && op != "open") ||
      (in.return_frame && op != "action")) {
    web::Error(w, "图形会话请求无效", 400);
    return;
  }
  if (!r.raw_query.empty()) {
    std::string_view q = r.raw_query;
    // The 38 characters are "after=" with 6 and 32 lower-case hexadecimal digits. Only a frame
    // request may have a query.
    if (op != "frame" || !q.starts_with("after=") || q.size() != 38 || !LowerHex(q.substr(6))) {
      web::Error(w, "画面请求无效", 400);
      return;
    }
    in.after = std::string(q.substr(6));
  }
  if (op != "open") in.id = r.PathValue("id");
  if (!IsMobileID(in.id)) {
    web::Error(w, "手机会话编号无效", 400);
    return;
  }
  if (!ValidSurfaceInput(in, kind, op)) {
    web::Error(w, "操作参数或画面尺寸无效", 400);
    return;
  }
  // 7. A browser open gets the phone's profile and the home page.
  bool home_fallback = false;
  if (!desktop && op == "open") {
    // The profile is the identity of the matched phone, not something the request chose. The home
    // address comes from the host after the input was checked, and home_fallback records that the
    // phone did not ask for it.
    in.profile = peer;
    if (in.url.empty()) {
      in.url = core_.browser_home ? core_.browser_home() : std::string();
      home_fallback = !in.url.empty();
    }
  }
  // 8. The slot, until the reply is written.
  std::lock_guard op_lock(state->op);
  // Waiting for the op lock can take as long as another request's guest call, so the request, the
  // room and the epoch are looked at again before anything is changed.
  auto ended = [&] { return r.ctx.done() || room->done() || epoch->done(); };
  if (ended()) {
    web::Error(w, name + "授权已结束", 403);
    return;
  }
  // 10-11. The slot's session.
  std::shared_ptr<SurfaceSession> session = state->session;
  // Opening with a new id replaces the session in the slot. On the desktop state that can be a
  // session another phone opened. Opening with the same id keeps it and is answered in step 14.
  if (session && (session->ctx.done() || (op == "open" && session->id != in.id))) {
    RetireSurface(state, kind, session);
    session.reset();
  }
  if (op != "open" && (!session || session->id != in.id)) {
    web::Error(w, name + "会话已结束，请重新打开", 410);
    return;
  }
  // 12. Close needs no network.
  if (op == "close") {
    RetireSurface(state, kind, session);
    webjson::JSONReply(w, IdReply{in.id});
    return;
  }
  // 13. The network condition.
  if (!SurfaceNetwork(r.ctx)) {
    // For a first open session is still null, and RetireSurface returns at once.
    RetireSurface(state, kind, session);
    web::Error(w, kNetworkRefused, 409);
    return;
  }
  // 14. Re-opening the live session.
  if (op == "open" && session) {
    webjson::JSONReply(w, LiveReply{in.id, !desktop});
    return;
  }
  // 15. A new session.
  if (op == "open") {
    // Taking the signal out of the state means only one open waits for it. The wait lets the guest
    // finish closing the old session before the new one is opened, and lasts at most 4 seconds: 3
    // for the close and 1 more. It looks every 50 ms whether the request has ended.
    if (std::shared_ptr<base::Signal> closed = std::move(state->closed)) {
      // The close has its own time limit; this bound only guards against a
      // task that never ran.
      const auto until = std::chrono::steady_clock::now() + kCloseTimeout + std::chrono::seconds(1);
      while (!closed->wait_for(std::chrono::milliseconds(50)) && !ended() &&
             std::chrono::steady_clock::now() < until) {
      }
      if (ended()) {
        web::Error(w, name + "授权已结束", 403);
        return;
      }
    }
    session = std::make_shared<SurfaceSession>();
    session->id = in.id;
    {
      Core::GuestState guest = core_.guest_state ? core_.guest_state() : Core::GuestState{};
      session->token = std::move(guest.token);
    }
    // The context hangs from the room and not from the request, so the session outlives the open
    // that made it. The end of the account epoch cancels it as well.
    auto [ctx, cancel] = base::WithCancel(*room);
    session->ctx = ctx;
    session->cancel = cancel;
    session->stop_epoch = base::AfterFunc(*epoch, cancel);
    if (desktop) session->ready_until = std::chrono::steady_clock::now() + kDesktopGrace;
    // Stored before the display is acquired, because RetireSurface acts only on the session its
    // slot holds; the failure path below depends on that.
    state->session = session;
    if (desktop) {
      base::Result<std::function<void()>> release =
          core_.acquire_desktop_view ? core_.acquire_desktop_view()
                                     : base::Result<std::function<void()>>(std::function<void()>());
      if (!release) {
        RetireSurface(state, kind, session);
        web::Error(w, "无法恢复 Claude Desktop 画面，请重新打开", 502);
        return;
      }
      session->release_display = std::move(*release);
    }
    // The session owns stop_watch, so a strong pointer in the callback would keep the session
    // alive through itself.
    std::weak_ptr<SurfaceSession> weak = session;
    std::weak_ptr<SurfaceState> weak_state = state;
    session->stop_watch = base::AfterFunc(ctx, [this, kind, weak, weak_state] {
      (void)tasks_.Go([this, kind, weak, weak_state] {
        auto st = weak_state.lock();
        if (!st) return;
        // Retiring needs the op lock, which a request may be holding when the context ends, so it
        // waits in a task and not in the callback. If the session has gone or been replaced by
        // then, RetireSurface does nothing.
        std::lock_guard lock(st->op);
        RetireSurface(st, kind, weak.lock());
      });
    });
  }
  // 16. The work context ends with the request and with the session.
  auto [work, cancel_work] = base::WithCancel(r.ctx);
  auto stop_session_watch = base::AfterFunc(session->ctx, cancel_work);
  base::ScopeExit end_work([&] {
    stop_session_watch();
    cancel_work();
  });
  auto grace = [&] {
    // False for a browser session, which has no ready_until, and for a desktop that has already
    // delivered a frame.
    return session->ready_until && std::chrono::steady_clock::now() < *session->ready_until;
  };
  // 17. A pending desktop open is retried first.
  if (desktop && (!session->start_job.empty() || session->open_input)) {
    // The open was answered before the guest had accepted it, so whichever operation comes next
    // has to complete it. A job that failed ends the session and one still running gives 425. In
    // other cases, such as a job that has finished or is no longer the current one, the saved open
    // is sent again, and on success the request goes on to its own operation.
    std::optional<Core::JobView> job = core_.current_job ? core_.current_job() : std::nullopt;
    const bool ours = !session->start_job.empty() && job && job->id == session->start_job;
    if (ours && !job->running && !job->error.empty()) {
      RetireSurface(state, kind, session);
      web::Error(w, "电脑上的 Claude Desktop 未能启动，请在电脑上查看操作详情", 502);
      return;
    }
    if (ours && job->running && grace()) {
      web::Error(w, "正在打开电脑上的 Claude Desktop", 425);
      return;
    }
    // Sends the input of the first open, so its size, pixel ratio and quality are kept although
    // this request may be a frame without them.
    SurfaceInput saved = session->open_input.value_or(SurfaceInput{});
    if (saved.id.empty()) saved.id = session->id;
    GuestAnswer retried = SurfaceGuest(work, kind, session->token, "open", saved);
    if (!retried.err && retried.status == 200) {
      session->start_job.clear();
      session->open_input.reset();
    } else if (!retried.err &&
               (retried.status == 409 || retried.status == 412 || retried.status == 503) &&
               grace()) {
      web::Error(w, "正在打开 Claude Desktop", 425);
      return;
    } else {
      RetireSurface(state, kind, session);
      web::Error(w, "无法连接电脑上的 Claude Desktop，请重新打开", 502);
      return;
    }
  }
  // 18. The guest, with the default-home fallback.
  GuestAnswer answer = SurfaceGuest(work, kind, session->token, op, in);
  bool fell_back = false;
  // Only an address the host supplied is dropped and tried again empty. One the phone typed keeps
  // its 400 or 403, so the user sees that it was refused.
  if (home_fallback && !answer.err && (answer.status == 400 || answer.status == 403) &&
      !work.done()) {
    in.url.clear();
    answer = SurfaceGuest(work, kind, session->token, op, in);
    fell_back = true;
  }
  // 19. The session or the phone went away meanwhile.
  if (session->ctx.done() || epoch->done() || room->done()) {
    RetireSurface(state, kind, session);
    web::Error(w, name + "授权已结束", 410);
    return;
  }
  if (r.ctx.done()) {
    // The phone never learned that its open succeeded, so the session is not kept. For other
    // operations it stays for the next request.
    if (op == "open") RetireSurface(state, kind, session);
    return;
  }
  const bool transport = static_cast<bool>(answer.err);
  // 20. The desktop session is down: start it.
  if (desktop && op == "open" && !transport && answer.status == 412) {
    if (!core_.has_default_desktop || !core_.has_default_desktop()) {
      RetireSurface(state, kind, session);
      web::Error(w, "请在电脑的「新建 Desktop」中选择「恢复默认 Desktop」，然后从手机重试", 409);
      return;
    }
    std::optional<Core::JobView> job = core_.current_job ? core_.current_job() : std::nullopt;
    std::string job_id;
    // A start already running is shared, so a second open does not submit another job.
    if (job && job->running && job->kind == kDesktopStartJob) {
      job_id = job->id;
    } else {
      // This error stands if there is no way to submit a job, and is replaced by the result when
      // there is.
      base::Result<std::string> submitted = base::Fail(webjson::NotBuiltText("环境桌面与音频"));
      if (core_.submit_job) {
        // Copied into the job, which may run after this request has returned.
        std::shared_ptr<ClaudeDesktopStarter> starter = core_.claude_desktop;
        submitted = core_.submit_job(kDesktopStartJob, [starter]() -> base::Error {
          if (!starter) return base::Error::New(webjson::NotBuiltText("环境桌面与音频"));
          return starter->StartClaudeDesktop();
        });
      }
      if (!submitted) {
        RetireSurface(state, kind, session);
        web::Error(w, submitted.error().message(), 409);
        return;
      }
      job_id = *submitted;
    }
    // Both are saved for step 17, and the phone gets its id at once and then asks for frames,
    // which answer 425 until the desktop is up.
    session->open_input = in;
    session->start_job = job_id;
    webjson::JSONReply(w, IdReply{in.id});
    return;
  }
  // 21. Within the start-up grace the desktop may not be there yet.
  if (desktop && !transport &&
      (answer.status == 409 || answer.status == 412 || answer.status == 503) && grace()) {
    if (op == "open") {
      session->open_input = in;
      webjson::JSONReply(w, IdReply{in.id});
      return;
    }
    if (op == "frame") {
      web::Error(w, "正在等待 Claude Desktop 窗口", 425);
      return;
    }
  }
  const bool frame_reply = op == "frame" || (op == "action" && in.return_frame);
  // 22. A frame must still pass the network condition.
  if (!transport && answer.status == 200 && frame_reply && !SurfaceNetwork(work)) {
    RetireSurface(state, kind, session);
    web::Error(w, "电脑上的 Tolv 网络检查已暂停", 409);
    return;
  }
  // 23. Failures.
  if (transport || answer.status != 200) {
    const int s = transport ? 502 : answer.status;
    // A failed open leaves nothing to go on with, and 410 or 404 means the guest no longer has the
    // session. After other failures the session stays, so the phone can try again under the same
    // id.
    if (op == "open" || s == 410 || s == 404) RetireSurface(state, kind, session);
    if (!desktop && s == 425) return web::Error(w, "正在启动客机浏览器", 425);
    if (!desktop && (op == "open" || op == "frame") && s == 503) {
      RetireSurface(state, kind, session);
      return web::Error(w,
                        "客机浏览器暂时无法启动，请稍后重新打开；若仍失败，请在电脑 Tolv "
                        "中检查并更新客机组件。",
                        503);
    }
    switch (s) {
      case 400:
        // A guest that needs an update can refuse an open it does not understand, so the phone is
        // told to update and not that its input was wrong.
        if (op == "open" && core_.guest_update_required && core_.guest_update_required())
          return web::Error(w, "请在电脑上更新 Tolv 环境后再打开" + name, 409);
        return web::Error(w, name + "操作无效，请检查输入后再试", 400);
      case 403:
        return web::Error(w, "客机拒绝此次访问", 403);
      case 404:
        return web::Error(w, "当前客机未提供" + name + "，请在电脑上更新环境", 409);
      case 409:
        // Reached once the grace is over; a desktop frame without a window is still something to
        // wait for, while an action gets the advice to look at the picture again.
        if (desktop && op == "frame") return web::Error(w, "正在等待 Claude Desktop 窗口", 425);
        return web::Error(w, "画面或焦点已变化，请查看最新画面后再操作", 409);
      case 410:
        return web::Error(w, name + "会话已结束，请重新打开", 410);
      case 426:
        return web::Error(w, "请在电脑的 Tolv 中更新客机组件，再从手机打开 Claude Desktop。", 426);
      case 501:
        if (!desktop) return web::Error(w, "请在电脑上更新 Tolv 环境", 501);
        return web::Error(w, "请先在电脑的 Tolv 中安装 Claude Desktop，再从手机打开", 501);
      default:
        return web::Error(w, name + "暂时不可用，请检查电脑上的环境", 502);
    }
  }
  // 24. Success.
  if (work.done() || epoch->done() || room->done()) {
    web::Error(w, name + "授权已结束", 410);
    return;
  }
  // The desktop has shown a picture, so a later 409, 412 or 503 is handled as a failure and no
  // longer as starting up.
  if (desktop && op == "frame") session->ready_until.reset();
  if (fell_back) {
    // The guest's body is replaced by one that carries the notice, so the phone can say why its
    // start page is blank.
    webjson::JSONReply(
        w, HomeReply{in.id, true,
                     "电脑的新标签页暂时无法在手机上打开。可以输入公网网址或打开收藏夹。"});
    return;
  }
  std::string body = std::move(answer.body);
  // Only browser opens and frames are marked; the reply to a browser action goes out as the guest
  // sent it.
  if (!desktop && (op == "open" || op == "frame")) {
    std::optional<std::string> marked = WithActionFrame(body);
    if (!marked) {
      web::Error(w, "客机返回的浏览器状态无效", 502);
      return;
    }
    body = std::move(*marked);
  } else if (desktop && frame_reply) {
    body = WithDesktopCapabilities(body);
  }
  // The guest's body was within the cap when it was read, but the members added above can push one
  // close to 3 MiB over it.
  if (frame_reply && body.size() > kFrameCap) {
    web::Error(w, "客机画面超过传输大小限制，请重新读取", 502);
    return;
  }
  // Uses the work context, so the end of the session or of the request interrupts a blocked write
  // and frees the op lock for the next request.
  WriteGuestBody(w, work, body);
}

}  // namespace tolv::browser::phone
