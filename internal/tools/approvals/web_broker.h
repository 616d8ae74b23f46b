// Approval questions to the trusted web window: a broker that holds at most
// one open question, streams it as server-sent events to every listening
// window and takes the first answer one of them posts. With no window
// listening a question is not answered at once, so the decision falls back
// to the next surface.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "internal/tools/approvals/decision.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/http.h"

namespace tolv::tools::approvals {

// One event for the windows: "request" (the question) or "resolved" ({id, reason}).
struct BrokerEvent {
  std::string kind;
  json::Value record;
};

// The events of one listening window: up to 8 waiting, the oldest dropped
// when full.
class EventQueue {
 public:
  // The next event; nothing once the queue is closed and empty, or when the
  // wait passes first (timed_out set then).
  std::optional<BrokerEvent> Next(std::chrono::nanoseconds wait, bool* timed_out);
  bool closed() const;

 private:
  friend class WebBroker;
  void Push(BrokerEvent e);
  void Close();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<BrokerEvent> events_;
  bool closed_ = false;
};

// The question as the window sees it (with id, timeout_sec and expires_at).
json::Value WebRequestJSON(const WebRequest& r, const std::string& id, int64_t timeout_sec, int64_t expires_at);

class WebBroker {
 public:
  WebBroker() = default;
  WebBroker(const WebBroker&) = delete;
  WebBroker& operator=(const WebBroker&) = delete;

  // How long a question waits for a window to come back; 2 s.
  std::chrono::nanoseconds grace = std::chrono::seconds(2);

  // Listens; the stop function may be called more than once.
  std::pair<std::shared_ptr<EventQueue>, std::function<void()>> Subscribe();
  Answer Ask(const base::Context& ctx, const WebRequest& request);
  // "该授权请求已结束或不存在" / "此操作不支持始终允许".
  base::Error Respond(const std::string& id, Scope scope);
  void Close();

 private:
  struct Pending {
    std::string id;
    json::Value record;
    bool force_ask = false;
    std::optional<Scope> answer;
    bool closed = false;
  };
  void Broadcast(const BrokerEvent& e);
  void End(const std::shared_ptr<Pending>& p, const char* reason);

  std::mutex ask_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::set<std::shared_ptr<EventQueue>> subscribers_;
  std::shared_ptr<Pending> active_;
};

// GET .../approvals/events: the server-sent event stream of a trusted
// window (403 "授权弹窗仅发送到本机 Tolv 窗口" for any other caller). It
// ends with the lifetime context.
web::HandlerFunc ApprovalEventsHandler(std::shared_ptr<WebBroker> broker,
                                       std::function<bool(const web::Request&)> from_window,
                                       base::Context lifetime);
// POST .../approvals/{id}: a trusted window's answer {"scope": ...} (403
// "请在本机 Tolv 窗口处理授权请求" for any other caller).
web::HandlerFunc ApprovalRespondHandler(std::shared_ptr<WebBroker> broker,
                                        std::function<bool(const web::Request&)> from_window);

}  // namespace tolv::tools::approvals
