/*
 * Carries an approval question from a blocked caller to the listening windows as server-sent
 * events, and brings the first posted answer back. Ask publishes the question as active_ and
 * sleeps on cv_; Respond, Close, the stop functions and the context's end change the state and
 * wake it. The broker's mu_ guards the active question and the subscriber set, while each queue
 * has its own lock, taken after mu_ and never before it. The two HTTP handlers at the end put this
 * on the wire.
 */
#include "internal/tools/approvals/web_broker.h"

#include <cmath>

#include "internal/tools/approvals/json_text.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::tools::approvals {

namespace {

constexpr size_t kQueueSize = 8;
// These texts double as error codes: the respond handler compares them with the error's message to
// choose 404 for this one and 400 for the next.
constexpr const char* kGone = "该授权请求已结束或不存在";
constexpr const char* kNoAlways = "此操作不支持始终允许";

int64_t UnixMillis(base::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

struct ScopeBody {
  std::string scope;
};
constexpr auto JsonFields(const ScopeBody*) { return json::Fields(json::Field("scope", &ScopeBody::scope)); }

}  // namespace

std::optional<BrokerEvent> EventQueue::Next(std::chrono::nanoseconds wait, bool* timed_out) {
  std::unique_lock lock(mu_);
  *timed_out = !cv_.wait_for(lock, wait, [&] { return closed_ || !events_.empty(); });
  // Closing only ends the wait, so events already queued are still handed out first. Nothing
  // returned with timed_out false therefore means closed and drained.
  if (events_.empty()) return std::nullopt;
  BrokerEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

bool EventQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void EventQueue::Push(BrokerEvent e) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // A ninth event pushes out the first, so a slow window never holds up the broker and still gets
  // the latest news.
  if (events_.size() >= kQueueSize) events_.pop_front();
  events_.push_back(std::move(e));
  cv_.notify_all();
}

void EventQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

json::Value WebRequestJSON(const WebRequest& r, const std::string& id, int64_t timeout_sec, int64_t expires_at) {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["kind"] = r.kind;
  v["target"] = r.target;
  PutText(v, "host_name", r.host_name);
  PutText(v, "project", r.project);
  PutText(v, "project_name", r.project_name);
  PutText(v, "dir", r.dir);
  PutText(v, "shell", r.shell);
  PutText(v, "options", r.options);
  PutText(v, "stdin", r.stdin_text);
  PutFlag(v, "project_grant", r.project_grant);
  PutText(v, "command", r.command);
  PutText(v, "plugin", r.plugin);
  PutText(v, "tool", r.tool);
  PutText(v, "arguments", r.arguments);
  if (!r.permissions.empty()) v["permissions"] = r.permissions;
  PutFlag(v, "from_view", r.from_view);
  PutFlag(v, "force_ask", r.force_ask);
  v["timeout_sec"] = timeout_sec;
  v["expires_at"] = expires_at;
  return v;
}

std::pair<std::shared_ptr<EventQueue>, std::function<void()>> WebBroker::Subscribe() {
  auto q = std::make_shared<EventQueue>();
  std::lock_guard lock(mu_);
  if (closed_) {
    q->Close();
    return {q, [] {}};
  }
  subscribers_.insert(q);
  // Ask sets active_ and broadcasts under the same lock, so a window joining now gets the open
  // question exactly once, from here or from the broadcast. This is how a reloaded window finds
  // its question again.
  if (active_) q->Push({"request", active_->record});
  cv_.notify_all();
  // The weak pointer keeps this function from prolonging the queue's life, and a repeated call
  // finds nothing to erase. It holds a plain this, so the broker must outlive it.
  auto stop = [this, weak = std::weak_ptr<EventQueue>(q)] {
    auto q = weak.lock();
    if (!q) return;
    std::lock_guard lock(mu_);
    if (subscribers_.erase(q) != 0) {
      q->Close();
      cv_.notify_all();
    }
  };
  return {q, stop};
}

// The caller must hold mu_, since the subscriber set is walked here.
void WebBroker::Broadcast(const BrokerEvent& e) {
  for (const auto& q : subscribers_) q->Push(e);
}

// Needs mu_ held. Does nothing when p is no longer the active question, so a question is reported
// as resolved at most once.
void WebBroker::End(const std::shared_ptr<Pending>& p, const char* reason) {
  if (active_ != p) return;
  active_.reset();
  Broadcast({"resolved", json::Value{{"id", p->id}, {"reason", reason}}});
}

// Holds ask_mu_ for the whole wait, which is what keeps questions to one at a time. The context is
// checked after that lock is gained, as it may have ended during an earlier question. Cancelling,
// expiry and closing count as an answered Deny, whereas having no window gives an unanswered
// result.
Answer WebBroker::Ask(const base::Context& ctx, const WebRequest& request) {
  std::lock_guard ask_lock(ask_mu_);
  std::unique_lock lock(mu_);
  if (ctx.done() || closed_) return {Scope::Deny, true};
  if (subscribers_.empty()) return {};
  auto now = base::Clock::now();
  std::chrono::nanoseconds left = std::chrono::seconds(120);
  // A nearer deadline replaces the 120 s. With 1.4 s left, windows are told 1 second; with 0.3 s
  // left, rounding gives 0 and the minimum lifts it to 1.
  if (auto d = ctx.deadline(); d && *d - now > std::chrono::nanoseconds(0) && *d - now <= left) left = *d - now;
  int64_t timeout_sec = std::max<int64_t>(1, std::llround(std::chrono::duration<double>(left).count()));
  auto p = std::make_shared<Pending>();
  p->id = platform::RandomToken().substr(0, 24);
  p->force_ask = request.force_ask;
  p->record = WebRequestJSON(request, p->id, timeout_sec,
                             UnixMillis(now + std::chrono::duration_cast<base::Clock::duration>(left)));
  active_ = p;
  Broadcast({"request", p->record});
  // The wake callback takes mu_ itself, so the lock is let go while it is registered. An answer
  // arriving in between is not lost, because the loop tests the state before it sleeps.
  lock.unlock();
  auto stop_wake = base::AfterFunc(ctx, [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  lock.lock();
  std::optional<std::chrono::steady_clock::time_point> grace_until;
  Answer result;
  while (true) {
    // Tested ahead of the context, so an answer already accepted still counts if the deadline
    // passes before this thread wakes.
    if (p->answer) {
      result = {*p->answer, true};
      break;
    }
    if (p->closed) {
      result = {Scope::Deny, true};
      break;
    }
    if (ctx.done()) {
      End(p, base::Is(ctx.err(), base::ErrDeadlineExceeded()) ? "expired" : "canceled");
      result = {Scope::Deny, true};
      break;
    }
    if (subscribers_.empty()) {
      auto now_steady = std::chrono::steady_clock::now();
      // The first pass without a window only sets the limit; a later pass at or beyond it gives
      // up. A returning window clears the limit, so the next absence gets the full grace again.
      if (!grace_until) {
        grace_until = now_steady + (grace.count() > 0 ? grace : std::chrono::seconds(2));
      } else if (now_steady >= *grace_until) {
        End(p, "disconnected");
        result = {};
        break;
      }
      cv_.wait_until(lock, *grace_until);
    } else {
      grace_until.reset();
      cv_.wait(lock);
    }
  }
  // Released before stop_wake so that a callback waiting for mu_ can finish.
  lock.unlock();
  stop_wake();
  return result;
}

base::Error WebBroker::Respond(const std::string& id, Scope scope) {
  std::lock_guard lock(mu_);
  if (!active_ || active_->id != id) return base::Error::New(kGone);
  // The refusal leaves the question open, so the window can still answer with another scope.
  if (active_->force_ask && scope == Scope::Always) return base::Error::New(kNoAlways);
  auto p = active_;
  End(p, "answered");
  p->answer = scope;
  cv_.notify_all();
  return {};
}

void WebBroker::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (const auto& q : subscribers_) q->Close();
  subscribers_.clear();
  // Ask holds its own pointer to the question, so it sees the closed mark after active_ is
  // cleared.
  if (active_) {
    active_->closed = true;
    active_.reset();
  }
  cv_.notify_all();
}

web::HandlerFunc ApprovalEventsHandler(std::shared_ptr<WebBroker> broker,
                                       std::function<bool(const web::Request&)> from_window, base::Context lifetime) {
  return [broker, from_window, lifetime](web::ResponseWriter& w, web::Request& r) {
    if (!from_window || !from_window(r)) {
      web::Error(w, "授权弹窗仅发送到本机 Tolv 窗口", 403);
      return;
    }
    w.header().Set("Content-Type", "text/event-stream");
    w.header().Set("Cache-Control", "no-store");
    w.header().Set("Connection", "keep-alive");
    auto [queue, stop] = broker->Subscribe();
    auto stop_on_end = base::AfterFunc(lifetime, stop);
    auto stop_on_leave = base::AfterFunc(r.ctx, stop);
    auto send = [&w](std::string_view text) {
      if (!w.Write(text)) return false;
      return !w.Flush();
    };
    // Lines starting with a colon are comments that event-stream clients ignore. The retry value
    // asks a browser to reconnect after 500 ms, well within the default grace of 2 s.
    if (send(": connected\n\nretry: 500\n\n")) {
      while (true) {
        bool timed_out = false;
        auto e = queue->Next(std::chrono::seconds(20), &timed_out);
        if (e) {
          if (!send("event: " + e->kind + "\ndata: " + CompactJSON(e->record) + "\n\n")) break;
          continue;
        }
        if (!timed_out) break;
        // A quiet stream is written to after 20 s without an event, so a lost connection shows up
        // as a failed write.
        if (!send(": heartbeat\n\n")) break;
      }
    }
    stop_on_end();
    stop_on_leave();
    stop();
  };
}

web::HandlerFunc ApprovalRespondHandler(std::shared_ptr<WebBroker> broker,
                                        std::function<bool(const web::Request&)> from_window) {
  return [broker, from_window](web::ResponseWriter& w, web::Request& r) {
    if (!from_window || !from_window(r)) {
      web::Error(w, "请在本机 Tolv 窗口处理授权请求", 403);
      return;
    }
    std::string id(base::TrimSpace(r.PathValue("id")));
    // Without a path value from the route, the id is cut from the path itself, such as "abc" from
    // "/api/client/approvals/abc".
    if (id.empty()) {
      constexpr std::string_view kPrefix = "/api/client/approvals/";
      if (r.path.starts_with(kPrefix)) id = std::string(base::TrimSpace(std::string_view(r.path).substr(kPrefix.size())));
    }
    if (id.empty() || id.find('/') != std::string::npos) {
      web::Error(w, "授权请求标识无效", 400);
      return;
    }
    ScopeBody body;
    if (!webjson::ReadJSON(w, r, body, 4096)) return;
    std::string scope(base::TrimSpace(body.scope));
    Scope s;
    if (scope == "deny") {
      s = Scope::Deny;
    } else if (scope == "once") {
      s = Scope::Once;
    } else if (scope == "always") {
      s = Scope::Always;
    } else {
      web::Error(w, "授权选项无效", 400);
      return;
    }
    if (auto err = broker->Respond(id, s)) {
      std::string text = err.message();
      if (text == kGone) {
        web::Error(w, text, 404);
      } else if (text == kNoAlways) {
        web::Error(w, text, 400);
      } else {
        webjson::RequestError(w, err);
      }
      return;
    }
    webjson::JSONReply(w, webjson::OkReply{});
  };
}

}  // namespace tolv::tools::approvals
