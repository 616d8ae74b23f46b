/*
 * Runs a child process as a JSON-RPC peer and turns its stream of lines into blocking calls. A
 * calling thread opens a slot in pending_ under a new id, writes its line under write_mu_, then
 * sleeps on cv_ until the slot is filled, the session closes or its context ends. One reader
 * thread, started before the first request, fills the slots and answers the server's own requests.
 * mu_ guards the slots, the id counter and the closed state, and is not held together with
 * write_mu_.
 */
#include "internal/foundation/mcp/stdio_client.h"

#include <poll.h>

#include <atomic>

#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/line_reader.h"

namespace tolv::mcp {

namespace {

// The child's standard output as a read-only stream for the line reader.
class OutputConn final : public web::Conn {
 public:
  explicit OutputConn(proc::PipeEnd& out) : out_(out) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return out_.Read(buf, n); }
  base::Result<size_t> Write(std::string_view) override { return base::Fail(base::ErrClosed()); }
  // The pipe end belongs to the child, so closing this view leaves it open.
  base::Error Close() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  // Deadlines are accepted and ignored; a blocked read is ended by the child's output ending, not
  // by a timer.
  base::Error SetReadDeadline(base::Clock::time_point) override { return {}; }
  base::Error SetWriteDeadline(base::Clock::time_point) override { return {}; }

 private:
  proc::PipeEnd& out_;
};

}  // namespace

const base::Error& ErrConnectionClosed() {
  return base::Sentinel<&ErrConnectionClosed>("the server connection is closed");
}

// ctx bounds only the handshake, while life is what the process itself is started under.
base::Result<std::unique_ptr<StdioClient>> StdioClient::Start(const base::Context& ctx, proc::Command cmd,
                                                              Implementation client, const base::Context& life) {
  cmd.in = proc::Input::Pipe();
  cmd.out = proc::Sink::Pipe();
  auto child = proc::Start(life, std::move(cmd));
  if (!child) return base::Fail(child.error());
  std::unique_ptr<StdioClient> c(new StdioClient());
  c->child_ = std::move(*child);
  // The reader must run before initialize is sent, since the answer can only arrive through it.
  // The raw pointer stays good when the unique_ptr moves to the caller, and Close joins the thread
  // before the object goes.
  c->reader_ = std::thread([raw = c.get()] { raw->ReadLoop(); });
  Value params = {{"protocolVersion", SupportedProtocolVersions().back()},
                  {"capabilities", Value::object()},
                  {"clientInfo", Value{{"name", client.name}, {"version", client.version}}}};
  auto init = c->Request(ctx, "initialize", params);
  if (!init) {
    c->Close();
    return base::Fail(init.error());
  }
  c->init_ = *init;
  if (auto err = c->Send(ctx, WriteNotification("notifications/initialized", Value::object()))) {
    c->Close();
    return base::Fail(err);
  }
  return c;
}

StdioClient::~StdioClient() { Close(); }

base::Error StdioClient::Send(const base::Context& ctx, const std::string& line) {
  // A server that stops reading its input would hold this write, and every
  // write after it, for good: when ctx ends first, the session ends (a line
  // cut short leaves the stream unusable anyway).
  std::atomic<bool> written{false};
  auto stop = base::AfterFuncJoined(ctx, [this, &written] {
    if (!written.load()) (void)child_->Kill();
  });
  base::Error err;
  {
    // The callback is already armed here, so a context that ends while this call still queues
    // behind another writer kills the child too.
    std::lock_guard lock(write_mu_);
    if (!child_->in().valid()) {
      err = ErrConnectionClosed();
    } else if (auto e = child_->in().WriteAll(line + "\n")) {
      // The cause keeps the error matching ErrConnectionClosed while its text tells what the write
      // met.
      err = base::WithCause(ErrConnectionClosed().message() + ": " + e.message(), ErrConnectionClosed());
    }
  }
  // Set before stop, so a context that ends from here on no longer kills a server that took the
  // whole line.
  written = true;
  stop();
  return err;
}

bool StdioClient::TrySend(const std::string& line) {
  std::unique_lock lock(write_mu_, std::try_to_lock);
  // A held lock means another write is in progress, perhaps a stuck one, so this gives up instead
  // of queueing.
  if (!lock.owns_lock() || !child_->in().valid()) return false;
  // Room for a short line now, or none at all.
  pollfd p{child_->in().fd(), POLLOUT, 0};
  // A timeout of 0 makes poll return at once; 1 is the count of ready descriptors, and POLLOUT
  // must be among the events because an error or hang-up also counts as ready.
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
  return !child_->in().WriteAll(line + "\n");
}

void StdioClient::ReadLoop() {
  OutputConn conn(child_->out());
  // Built on ErrConnectionClosed, so callers that test for a closed session need no extra case for
  // it.
  const base::Error too_long = base::WithCause(
      "the server sent a message over " + std::to_string(kMaxMessage) + " bytes", ErrConnectionClosed());
  // A line may take the largest message and its line feed.
  web::LineReader lines(conn, 64 << 10, kMaxMessage + 1, too_long);
  base::Error ended;
  while (true) {
    auto next = lines.Next();
    if (!next) {
      // Only the overflow brings its own error; after any other read failure calls get the default
      // closed_err_.
      if (base::Is(next.error(), too_long)) ended = too_long;
      break;
    }
    // No error and no line: the child's output has ended.
    if (!*next) break;
    std::string_view line = **next;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto m = ReadMessage(line);
    // A line that does not parse is dropped and the session goes on.
    if (!m) continue;
    if (m->kind == MessageKind::Request) {
      if (m->method == "ping") {
        (void)Send(base::Context::Background(), WriteResult(m->id, Value::object()));
      } else {
        (void)Send(base::Context::Background(), WriteError(m->id, kMethodNotFound, "Method not found"));
      }
    } else if (m->kind == MessageKind::Response) {
      std::lock_guard lock(mu_);
      // Looked up with find, not [], so a late answer to a cancelled call is dropped and leaves no
      // slot behind.
      auto it = pending_.find(m->id);
      if (it != pending_.end()) {
        it->second = std::move(*m);
        cv_.notify_all();
      }
    }
  }
  // A server that overflows a line is not read any further: its session
  // ends here, and so does the server, which would block on a full pipe.
  if (ended) (void)child_->Kill();
  std::lock_guard lock(mu_);
  closed_ = true;
  if (ended) closed_err_ = ended;
  cv_.notify_all();
}

base::Result<Value> StdioClient::Request(const base::Context& ctx, const std::string& method, const Value& params) {
  if (ctx.done()) return base::Fail(ctx.err());
  std::string id;
  {
    std::lock_guard lock(mu_);
    // Once the reader has ended nobody would fill a slot, so no new one is opened.
    if (closed_) return base::Fail(closed_err_);
    id = std::to_string(++next_id_);
    // The empty slot exists before the line is sent; otherwise a quick answer would find no entry
    // and be lost.
    pending_[id];
  }
  if (auto err = Send(ctx, WriteRequest(id, method, params))) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    // When ctx ended, the write failed because Send killed the child, so the caller is told of its
    // context and not of the closed connection.
    return base::Fail(ctx.done() ? ctx.err() : err);
  }
  // Taking mu_ before the notify keeps it from falling between a waiter's check of ctx and its
  // sleep, where it would be missed.
  auto wake = base::AfterFuncJoined(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::optional<Message> answer;
  bool cancelled = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_[id].has_value() || closed_ || ctx.done(); });
    answer = std::move(pending_[id]);
    pending_.erase(id);
    // An answer that is already there wins over a context that ended, and a closed session wins
    // over a cancel.
    cancelled = !answer && ctx.done() && !closed_;
    if (!answer && !cancelled) {
      base::Error err = closed_err_;
      // Unlocked before wake, since the callback it winds up may itself be waiting for mu_.
      lock.unlock();
      wake();
      return base::Fail(err);
    }
  }
  wake();
  if (cancelled) {
    // Without waiting: a server that has no room for it now is not reading,
    // and its session ends instead.
    if (!TrySend(WriteNotification("notifications/cancelled",
                                   Value{{"requestId", std::stoll(id)}, {"reason", ctx.err().message()}})))
      (void)child_->Kill();
    return base::Fail(ctx.err());
  }
  if (answer->error) return base::Fail(base::Error(std::make_shared<RPCErrorNode>(*answer->error)));
  return answer->result;
}

base::Result<std::vector<Value>> StdioClient::ListAll(const base::Context& ctx, const std::string& method,
                                                      const char* key) {
  std::vector<Value> all;
  std::string cursor;
  for (int page = 0; page < 1000; page++) {
    Value params = Value::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    auto r = Request(ctx, method, params);
    if (!r) return base::Fail(r.error());
    // A page without an array under key adds no items but may still carry a cursor.
    if (r->is_object() && r->contains(key) && (*r)[key].is_array()) {
      for (auto& item : (*r)[key]) all.push_back(item);
    }
    cursor.clear();
    if (r->is_object() && r->contains("nextCursor") && (*r)["nextCursor"].is_string())
      cursor = (*r)["nextCursor"].get<std::string>();
    if (cursor.empty()) return all;
  }
  // Reached when the 1000th page still names a next one; the items gathered so far are dropped.
  return base::Fail("the server keeps paging " + method);
}

base::Result<std::vector<Value>> StdioClient::ListTools(const base::Context& ctx) {
  return ListAll(ctx, "tools/list", "tools");
}

base::Result<std::vector<Value>> StdioClient::ListPrompts(const base::Context& ctx) {
  return ListAll(ctx, "prompts/list", "prompts");
}

base::Result<Value> StdioClient::CallTool(const base::Context& ctx, const std::string& name, const Value& arguments) {
  return Request(ctx, "tools/call", Value{{"name", name}, {"arguments", arguments}});
}

base::Result<Value> StdioClient::GetPrompt(const base::Context& ctx, const std::string& name, const Value& arguments) {
  return Request(ctx, "prompts/get", Value{{"name", name}, {"arguments", arguments}});
}

void StdioClient::Close() {
  // Later callers, the destructor among them, find the work done; one that comes during it waits
  // for it.
  std::call_once(close_once_, [this] {
    if (!child_) return;
    {
      // A write that the server does not take holds the lock: the server
      // goes first, which ends that write.
      std::unique_lock lock(write_mu_, std::try_to_lock);
      if (!lock.owns_lock()) {
        (void)child_->Kill();
        lock.lock();
      }
      (void)child_->in().Close();
    }
    if (base::Is(child_->WaitFor(close_wait), base::ErrDeadlineExceeded())) {
      (void)child_->Kill();
      (void)child_->Wait();
    }
    // Joined before mu_ is taken, because the reader needs mu_ to mark the session closed and
    // would never finish.
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  });
}

}  // namespace tolv::mcp
