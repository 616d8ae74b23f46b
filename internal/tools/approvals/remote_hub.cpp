/*
 * Carries approval questions to one connected client and brings its answers back. The HTTP handler
 * upgrades a request, makes the connection the hub's active one and stays in ReadLoop until the
 * channel ends. Meanwhile other threads call Ask, which files a slot under a random id, sends the
 * question and sleeps until ReadLoop fills the slot, the connection closes or the caller's context
 * ends. write_mu_ keeps lines whole on the stream and mu_ guards the slots and the closed flag;
 * where both are needed, write_mu_ is taken first.
 */
#include "internal/tools/approvals/remote_hub.h"

#include "internal/tools/approvals/json_text.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/base/thread.h"
#include "internal/foundation/platform/random.h"

namespace tolv::tools::approvals {

namespace {

// A missing key and a value of another type both read as empty, so a numeric id counts as no id.
std::string Str(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool Flag(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// RemotePromptFrom must read the same keys: one renamed on a single side arrives there as empty or
// false, without an error.
json::Value RemotePromptJSON(const RemotePrompt& p) {
  json::Value v = json::Value::object();
  v["kind"] = p.kind;
  PutText(v, "plugin", p.plugin);
  PutText(v, "tool", p.tool);
  PutText(v, "project", p.project);
  PutText(v, "dir", p.dir);
  PutText(v, "shell", p.shell);
  PutText(v, "command", p.command);
  PutText(v, "arguments", p.arguments);
  PutFlag(v, "from_view", p.from_view);
  PutFlag(v, "project_grant", p.project_grant);
  PutFlag(v, "force_ask", p.force_ask);
  return v;
}

RemotePrompt RemotePromptFrom(const json::Value& v) {
  RemotePrompt p;
  p.kind = Str(v, "kind");
  p.plugin = Str(v, "plugin");
  p.tool = Str(v, "tool");
  p.project = Str(v, "project");
  p.dir = Str(v, "dir");
  p.shell = Str(v, "shell");
  p.command = Str(v, "command");
  p.arguments = Str(v, "arguments");
  p.from_view = Flag(v, "from_view");
  p.project_grant = Flag(v, "project_grant");
  p.force_ask = Flag(v, "force_ask");
  return p;
}

base::Result<std::string> EncodeFrame(const ApprovalFrame& f) {
  json::Value v = json::Value::object();
  v["type"] = f.type;
  if (!f.id.empty()) v["id"] = f.id;
  if (f.prompt) v["prompt"] = RemotePromptJSON(*f.prompt);
  if (f.timeout_sec != 0) v["timeout_sec"] = f.timeout_sec;
  if (!f.scope.empty()) v["scope"] = f.scope;
  if (f.answered) v["answered"] = true;
  std::string line = CompactJSON(v);
  if (line.size() > kMaxFrame) return base::Fail("approval frame too large");
  return line + "\n";
}

// Fails only on text that is not JSON or not an object. Fields of the wrong type keep their
// defaults, so such a frame does not end the channel.
base::Result<ApprovalFrame> DecodeFrame(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) return base::Fail("approval frame is not an object");
  ApprovalFrame f;
  f.type = Str(*v, "type");
  f.id = Str(*v, "id");
  if (auto p = v->find("prompt"); p != v->end() && p->is_object()) f.prompt = RemotePromptFrom(*p);
  if (auto t = v->find("timeout_sec"); t != v->end() && t->is_number_integer()) f.timeout_sec = t->get<int64_t>();
  f.scope = Str(*v, "scope");
  f.answered = Flag(*v, "answered");
  return f;
}

int64_t AskTimeoutSeconds(const base::Context& ctx) {
  auto d = ctx.deadline();
  if (!d) return 120;
  // The cast cuts fractions: 30.9 s left announces 30, while 300 s left falls outside the range
  // and announces 120.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(*d - base::Clock::now()).count();
  return left >= 1 && left <= 119 ? left : 120;
}

RemoteApprovalConn::~RemoteApprovalConn() {
  Close();
  base::JoinUnlessSelf(ping_);
}

bool RemoteApprovalConn::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

base::Error RemoteApprovalConn::Send(const ApprovalFrame& f) {
  auto line = EncodeFrame(f);
  if (!line) return line.error();
  // Held for the whole write so that a ping cannot land inside a question. closed() takes mu_
  // here, so no caller may hold mu_ when it calls Send.
  std::lock_guard lock(write_mu_);
  if (closed()) return base::ErrClosed();
  auto n = stream_->Write(*line);
  return n ? base::Error() : n.error();
}

base::Error RemoteApprovalConn::AttachAndReply(RemoteApprovalHub& hub, std::string_view reply) {
  std::lock_guard lock(write_mu_);
  hub.Attach(shared_from_this());
  auto n = stream_->Write(reply);
  return n ? base::Error() : n.error();
}

void RemoteApprovalConn::Close() {
  std::call_once(close_once_, [this] {
    std::map<std::string, std::shared_ptr<Slot>> pending;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      pending.swap(pending_);
      // Each waiter holds its own reference to its slot, so it still sees this flag after the map
      // is emptied.
      for (auto& [id, slot] : pending) slot->closed = true;
      cv_.notify_all();
    }
    (void)stream_->Close();
  });
}

Answer RemoteApprovalConn::Ask(const base::Context& ctx, const RemotePrompt& prompt) {
  std::string id = platform::RandomToken().substr(0, 24);
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(mu_);
    // Checked under the lock that guards the insert, so no slot is added after Close has emptied
    // the map.
    if (closed_) return {};
    pending_[id] = slot;
  }
  auto take_out = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  // The slot is filed before the question goes out, because the answer may arrive before Send
  // returns and ReadLoop drops ids it does not find.
  if (Send({"ask", id, prompt, AskTimeoutSeconds(ctx)})) {
    take_out();
    Close();
    return {};
  }
  // The context does not signal cv_ by itself. Taking mu_ before the notify keeps the wake from
  // falling between the waiter's check of ctx.done() and its sleep.
  auto wake = base::AfterFunc(ctx, [self = shared_from_this()] {
    std::lock_guard lock(self->mu_);
    self->cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return slot->reply || slot->closed || closed_ || ctx.done(); });
  std::optional<Answer> reply = slot->reply;
  pending_.erase(id);
  bool ended = !reply && ctx.done() && !closed_;
  lock.unlock();
  wake();
  if (reply) return *reply;
  if (ended) (void)Send({"cancel", id});
  return {};
}

FrameReader::FrameReader(web::Conn& conn) : lines_(conn, 4096, kMaxFrame, base::Error::New("approval frame too large")) {}

base::Result<std::optional<ApprovalFrame>> FrameReader::Next() {
  auto line = lines_.Next();
  if (!line) return base::Fail(line.error());
  if (!*line) return std::optional<ApprovalFrame>();
  auto f = DecodeFrame(**line);
  if (!f) return base::Fail(f.error());
  return std::optional<ApprovalFrame>(std::move(*f));
}

void RemoteApprovalConn::ReadLoop() {
  FrameReader reader(*stream_);
  while (true) {
    auto f = reader.Next();
    if (!f || !*f) break;
    if ((*f)->type != "answer") continue;
    const ApprovalFrame& frame = **f;
    // Any other scope, an empty one included, counts as Deny.
    Scope scope = frame.scope == "always" ? Scope::Always : frame.scope == "once" ? Scope::Once : Scope::Deny;
    std::lock_guard lock(mu_);
    auto it = pending_.find(frame.id);
    // An answer to a question already withdrawn or answered is dropped and the channel goes on.
    if (it == pending_.end()) continue;
    auto slot = it->second;
    pending_.erase(it);
    slot->reply = Answer{scope, frame.answered};
    cv_.notify_all();
  }
  Close();
}

void RemoteApprovalConn::StartPing(base::Context lifetime, std::chrono::nanoseconds interval) {
  std::weak_ptr<RemoteApprovalConn> weak = shared_from_this();
  ping_ = std::thread([weak, lifetime, interval] {
    while (true) {
      auto self = weak.lock();
      if (!self) return;
      // Fixed before the wait: answers notify cv_ too, and must not push the next ping back.
      auto deadline = std::chrono::steady_clock::now() + interval;
      {
        std::unique_lock lock(self->mu_);
        self->cv_.wait_until(lock, deadline, [&] { return self->closed_ || lifetime.done(); });
        if (self->closed_) return;
      }
      if (lifetime.done() || self->Send({"ping"})) {
        self->Close();
        return;
      }
    }
  });
}

void RemoteApprovalHub::Attach(std::shared_ptr<RemoteApprovalConn> c) {
  std::shared_ptr<RemoteApprovalConn> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(active_, std::move(c));
  }
  if (old && old != active_) old->Close();
}

// A replaced connection's handler may end after the newer one is attached; the comparison keeps it
// from removing that one.
void RemoteApprovalHub::Detach(const std::shared_ptr<RemoteApprovalConn>& c) {
  std::lock_guard lock(mu_);
  if (active_ == c) active_.reset();
}

Answer RemoteApprovalHub::Ask(const base::Context& ctx, const RemotePrompt& prompt) {
  std::shared_ptr<RemoteApprovalConn> c;
  {
    std::lock_guard lock(mu_);
    // Copied so that the wait for the answer runs without the hub's lock; otherwise Attach and
    // Close would block until the user decides.
    c = active_;
  }
  if (!c) return {};
  return c->Ask(ctx, prompt);
}

void RemoteApprovalHub::Close() {
  std::shared_ptr<RemoteApprovalConn> c;
  {
    std::lock_guard lock(mu_);
    c = std::move(active_);
  }
  if (c) c->Close();
}

web::HandlerFunc RemoteApprovalChannelHandler(std::shared_ptr<RemoteApprovalHub> hub,
                                              std::function<bool(const web::Request&)> remote_desktop,
                                              base::Context lifetime) {
  return [hub, remote_desktop, lifetime](web::ResponseWriter& w, web::Request& r) {
    if (!remote_desktop || !remote_desktop(r)) {
      web::Error(w, "需要远程桌面客户端身份", 403);
      return;
    }
    if (!web::HasToken(r.header, "Connection", "Upgrade") || !base::AsciiEqualFold(r.header.Get("Upgrade"), kApprovalProtocol)) {
      web::Error(w, "需要升级到审批通道", 426);
      return;
    }
    auto conn = w.Hijack();
    if (!conn) {
      web::Error(w, "无法建立审批通道", 500);
      return;
    }
    auto c = std::make_shared<RemoteApprovalConn>(std::move(*conn));
    if (c->AttachAndReply(*hub, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: tolv-approval-v1\r\n\r\n")) {
      hub->Detach(c);
      c->Close();
      return;
    }
    // Ends the channel together with lifetime, since ReadLoop has no context of its own to watch.
    auto stop = base::AfterFunc(lifetime, [c] { c->Close(); });
    c->StartPing(lifetime);
    c->ReadLoop();
    stop();
    hub->Detach(c);
    c->Close();
  };
}

}  // namespace tolv::tools::approvals
