#include "internal/agents/agentroutes/native_queue.h"

#include <algorithm>
#include <charconv>

#include "internal/foundation/platform/random.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::agents::agentroutes {

constexpr auto JsonFields(const NativeQueue::Item*) {
  using I = NativeQueue::Item;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("id", &I::id), Field("connection_id", &I::connection_id),
                      Field("request", &I::request, OmitEmpty), Field("status", &I::status),
                      Field("result", &I::result, OmitEmpty),
                      Field("error", &I::error, OmitEmpty));
}

namespace {

constexpr std::string_view kUnavailable =
    "Native request unavailable; inspect state before repeating it";
constexpr std::string_view kProofRequired = "Native window proof required";

struct SubmitBody {
  json::Raw request;
  std::string connection_id;
};
constexpr auto JsonFields(const SubmitBody*) {
  return json::Fields(json::Field("request", &SubmitBody::request),
                      json::Field("connection_id", &SubmitBody::connection_id));
}

struct WindowBody {
  std::string ticket;
};
constexpr auto JsonFields(const WindowBody*) {
  return json::Fields(json::Field("ticket", &WindowBody::ticket));
}

struct AnswerBody {
  json::Raw result;
  std::string error;
};
constexpr auto JsonFields(const AnswerBody*) {
  return json::Fields(json::Field("result", &AnswerBody::result),
                      json::Field("error", &AnswerBody::error));
}

struct ProofReply {
  std::string window_proof;
};
constexpr auto JsonFields(const ProofReply*) {
  return json::Fields(json::Field("window_proof", &ProofReply::window_proof));
}

struct OK {
  bool ok = true;
};
constexpr auto JsonFields(const OK*) { return json::Fields(json::Field("ok", &OK::ok)); }

void ReplyEmpty(web::ResponseWriter& w) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  (void)w.Write("{}\n");
}

// The claim's wait: a positive whole number of seconds, at most 25; anything
// else is no wait.
int ClaimWait(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) {
    // A number too large for int is still a positive integer: the cap.
    if (ec == std::errc::result_out_of_range && !text.empty() && text[0] != '-') {
      return kMaxClaimWaitSeconds;
    }
    return 0;
  }
  return std::min(n, kMaxClaimWaitSeconds);
}

// The object's "action" member as a string; empty when missing or no string.
std::string ActionOf(const json::Raw& request) {
  auto v = json::Parse(request.text);
  if (!v || !v->is_object()) return {};
  auto it = v->find("action");
  if (it == v->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool IsObjectText(const json::Raw& raw) {
  for (char c : raw.text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{';
  }
  return false;
}

}  // namespace

NativeQueue::NativeQueue(NativeEnv env) : env_(std::move(env)) {}

TimePoint NativeQueue::Now() const {
  return env_.now ? env_.now() : std::chrono::system_clock::now();
}

void NativeQueue::ExpireLocked(Item& item, TimePoint now) {
  if (item.status == "pending" && now - item.created > kUnclaimedLife) {
    item.status = "failed";
    item.error = "Desktop did not claim this request in time. No native action was executed.";
    item.request = {};
  } else if (item.status == "running" && now - item.claimed > kClaimedLife) {
    item.status = "failed";
    item.error =
        "Desktop claimed this request but reported no result in time. The native action may or "
        "may not have run; inspect state before repeating it.";
    item.request = {};
  }
}

bool NativeQueue::ProofLiveLocked(const web::Request& r, TimePoint now) const {
  std::string proof = r.header.Get(kWindowHeader);
  if (proof.empty()) return false;
  auto it = windows_.find(proof);
  return it != windows_.end() && !(now > it->second);
}

NativeQueue::Item* NativeQueue::FindLocked(const std::string& id) {
  for (Item& item : items_) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

void NativeQueue::Reply(web::ResponseWriter& w, const Item& item, int status) {
  auto encoded = json::Encode(item);
  if (encoded && status != 200) {
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(status);
    (void)w.Write(*encoded + "\n");
    return;
  }
  webjson::detail::WriteJSONReply(w, std::move(encoded));
}

void NativeQueue::Submit(web::ResponseWriter& w, web::Request& r) {
  if (!env_.trusted_view || !env_.trusted_view(r)) {
    web::Error(w, "Native submission requires the local launcher", 403);
    return;
  }
  SubmitBody body;
  if (!webjson::ReadJSON(w, r, body, kMaxSubmitBytes)) return;
  if (!IsObjectText(body.request) || body.connection_id.empty()) {
    web::Error(w, "Native request and explicit connection_id required", 400);
    return;
  }
  if (ActionOf(body.request).empty()) {
    web::Error(w, "Native action required", 400);
    return;
  }
  std::string current = env_.current_connection ? env_.current_connection() : "local";
  if (body.connection_id != current) {
    web::Error(w, "Connection changed", 409);
    return;
  }
  Item copy;
  std::shared_ptr<std::pair<base::Context, base::CancelFunc>> wake;
  {
    std::lock_guard lock(mu_);
    const TimePoint now = Now();
    std::vector<Item> kept;
    kept.reserve(items_.size() + 1);
    for (Item& item : items_) {
      ExpireLocked(item, now);
      if (now - item.created < kItemRetention) kept.push_back(std::move(item));
    }
    items_ = std::move(kept);
    if (items_.size() >= kMaxNativeItems) {
      auto finished = std::find_if(items_.begin(), items_.end(), [](const Item& item) {
        return item.status == "completed" || item.status == "failed";
      });
      if (finished != items_.end()) items_.erase(finished);
    }
    if (items_.size() >= kMaxNativeItems) {
      // Answered after the lock is released.
      copy.id.clear();
    } else {
      Item item;
      item.id = platform::RandomToken().substr(0, 24);
      item.connection_id = body.connection_id;
      item.request = body.request;
      item.status = "pending";
      item.created = now;
      items_.push_back(item);
      copy = std::move(item);
      wake = std::move(notify_);
      notify_.reset();
    }
  }
  if (copy.id.empty()) {
    web::Error(w, "Read or finish outstanding native requests before submitting more", 409);
    return;
  }
  if (wake) wake->second();
  Reply(w, copy, 202);
}

void NativeQueue::Claim(web::ResponseWriter& w, web::Request& r) {
  const int wait = ClaimWait(url::QueryValue(r.raw_query, "wait"));
  // The wait is measured once from the start; wake-ups do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
  const bool window_consumer = url::QueryValue(r.raw_query, "consumer") == "window";
  const std::string connection =
      env_.request_connection ? env_.request_connection(r) : std::string();
  while (true) {
    if (r.ctx.done()) return;  // the client went away: no answer
    enum class Outcome { kNoProof, kBadConsumer, kClaimed, kNothing } outcome;
    std::optional<Item> claimed;
    std::shared_ptr<std::pair<base::Context, base::CancelFunc>> notify;
    {
      std::lock_guard lock(mu_);
      const TimePoint now = Now();
      if (!ProofLiveLocked(r, now)) {
        outcome = Outcome::kNoProof;
      } else if (!window_consumer) {
        outcome = Outcome::kBadConsumer;
      } else {
        outcome = Outcome::kNothing;
        for (Item& item : items_) {
          ExpireLocked(item, now);
          if (item.status == "pending" && item.connection_id == connection) {
            item.status = "running";
            item.claimed = now;
            claimed = item;
            outcome = Outcome::kClaimed;
            break;
          }
        }
        if (outcome == Outcome::kNothing && wait > 0) {
          if (!notify_) {
            auto [ctx, cancel] = base::WithCancel(base::Context::Background());
            notify_ = std::make_shared<std::pair<base::Context, base::CancelFunc>>(
                std::move(ctx), std::move(cancel));
          }
          notify = notify_;
        }
      }
    }
    switch (outcome) {
      case Outcome::kNoProof:
        web::Error(w, kProofRequired, 403);
        return;
      case Outcome::kBadConsumer:
        web::Error(w, "Window consumer required", 400);
        return;
      case Outcome::kClaimed:
        Reply(w, *claimed);
        return;
      case Outcome::kNothing:
        break;
    }
    const auto remaining = deadline - std::chrono::steady_clock::now();
    if (!notify || remaining <= std::chrono::steady_clock::duration::zero()) {
      ReplyEmpty(w);
      return;
    }
    // Wait for the first of: the client going away, the wait elapsing, the
    // lifetime ending, a submission's wake-up.
    auto [waiter, cancel] = base::WithTimeout(r.ctx, remaining);
    auto stop_notify = base::AfterFunc(notify->first, cancel);
    std::function<bool()> stop_life;
    base::Context life;
    if (env_.lifetime) {
      life = env_.lifetime();
      stop_life = base::AfterFunc(life, cancel);
    }
    waiter.wait();
    stop_notify();
    if (stop_life) stop_life();
    cancel();
    if (r.ctx.done()) return;
    if (!notify->first.done() || (env_.lifetime && life.done())) {
      ReplyEmpty(w);  // the wait elapsed, or the service is ending
      return;
    }
    // Woken by a submission: check the proof again and rescan.
  }
}

void NativeQueue::RegisterWindow(web::ResponseWriter& w, web::Request& r) {
  WindowBody body;
  if (!webjson::ReadJSON(w, r, body)) return;
  if (body.ticket.empty() || !env_.redeem_ticket || !env_.redeem_ticket(body.ticket)) {
    web::Error(w, "A fresh native launch ticket is required", 403);
    return;
  }
  ProofReply reply;
  {
    std::lock_guard lock(mu_);
    const TimePoint now = Now();
    std::erase_if(windows_, [now](const auto& entry) { return now > entry.second; });
    if (windows_.size() >= kMaxWindowProofs) {
      auto earliest = std::min_element(
          windows_.begin(), windows_.end(),
          [](const auto& a, const auto& b) { return a.second < b.second; });
      windows_.erase(earliest);
    }
    reply.window_proof = platform::RandomToken();
    windows_[reply.window_proof] = now + kWindowProofLife;
  }
  webjson::JSONReply(w, reply);
}

void NativeQueue::Read(web::ResponseWriter& w, web::Request& r) {
  const std::string id = r.PathValue("id");
  std::optional<Item> copy;
  {
    std::lock_guard lock(mu_);
    if (Item* item = FindLocked(id)) {
      ExpireLocked(*item, Now());
      copy = *item;
    }
  }
  if (!copy) {
    web::Error(w, kUnavailable, 410);
    return;
  }
  if (!env_.trusted_view || !env_.trusted_view(r)) {
    web::Error(w, "Native results require the local launcher", 403);
    return;
  }
  Reply(w, *copy);
}

void NativeQueue::Complete(web::ResponseWriter& w, web::Request& r) {
  const std::string id = r.PathValue("id");
  enum class State { kNoProof, kUnknown, kFinal, kPending, kRunning } state;
  {
    std::lock_guard lock(mu_);
    const TimePoint now = Now();
    if (!ProofLiveLocked(r, now)) {
      state = State::kNoProof;
    } else if (Item* item = FindLocked(id); item == nullptr) {
      state = State::kUnknown;
    } else {
      ExpireLocked(*item, now);
      if (item->status == "completed" || item->status == "failed") {
        state = State::kFinal;
      } else if (item->status == "pending") {
        state = State::kPending;
      } else {
        state = State::kRunning;
      }
    }
  }
  switch (state) {
    case State::kNoProof:
      web::Error(w, kProofRequired, 403);
      return;
    case State::kUnknown:
      web::Error(w, kUnavailable, 410);
      return;
    case State::kFinal:
      webjson::JSONReply(w, OK{});
      return;
    case State::kPending:
      web::Error(w, "Native request was not claimed", 409);
      return;
    case State::kRunning:
      break;
  }
  AnswerBody body;
  if (!webjson::ReadJSON(w, r, body, kMaxAnswerBytes)) return;
  {
    std::lock_guard lock(mu_);
    // Only a still-running item takes the answer; one that finished in the
    // meantime keeps its first result.
    if (Item* item = FindLocked(id); item != nullptr && item->status == "running") {
      item->result = std::move(body.result);
      item->error = std::move(body.error);
      item->request = {};
      item->status = item->error.empty() ? "completed" : "failed";
    }
  }
  webjson::JSONReply(w, OK{});
}

}  // namespace tolv::agents::agentroutes
