/*
 * Keeps one current remote connection and its visible state. Start marks the state "connecting"
 * and gives the attempt to a worker thread, where Run calls connect_, publishes the session and
 * waits for it to end. mu_ guards the state, the session, the cancel function and the worker list;
 * connecting, cancelling, closing sessions and joining threads happen outside it, because workers
 * take the same lock. Each attempt has its own connection id, which keeps a late worker from
 * changing the state of a newer one.
 */
#include "internal/hosts/remote/manager.h"

#include <algorithm>

#include "internal/foundation/base/sync.h"

namespace tolv::hosts::remote {

namespace {

constexpr const char* kConnectingMessage = "正在连接远程主机";
constexpr const char* kConnectedMessage = "已连接";
constexpr const char* kLostCode = "connection_lost";
constexpr const char* kLostMessage = "远程连接已中断，请重新连接并核对云端任务";

void Wipe(std::vector<unsigned char>& bytes) {
  // Writes through a volatile pointer may not be optimised away, as plain writes to memory about
  // to be dropped could be. clear comes last because the loop needs the size.
  volatile unsigned char* p = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  bytes.clear();
}

}  // namespace

Manager::Manager(std::shared_ptr<Store> store, ConnectFunc connect)
    : store_(std::move(store)), connect_(std::move(connect)) {}

Manager::~Manager() { (void)Close(); }

ConnectionState Manager::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;  // every member is a value: the copy shares nothing
}

std::pair<ConnectionState, base::Error> Manager::Connect(std::string_view host_id,
                                                         const ConnectSecrets& secrets) {
  // The store is read before the lock is taken.
  auto profile = store_->Get(host_id);
  // A failed lookup leaves the current connection alone; the empty state says that no attempt was
  // made.
  if (!profile) return {ConnectionState{.state = ""}, profile.error()};
  return Start(std::move(*profile), secrets);
}

std::pair<ConnectionState, base::Error> Manager::ConnectProfile(HostProfile profile,
                                                                const ConnectSecrets& secrets) {
  if (base::Error err = NormalizeProfile(profile)) return {ConnectionState{.state = ""}, err};
  return Start(std::move(profile), secrets);
}

// Moves finished threads to out for the caller to join once mu_ is released. With A done and B
// running, partition puts B first, A's thread goes to out and its entry is erased. Needs mu_,
// which also guards the done flags.
void Manager::ReapLocked(std::vector<std::thread>* out) {
  auto it =
      std::partition(workers_.begin(), workers_.end(), [](const Worker& w) { return !*w.done; });
  for (auto i = it; i != workers_.end(); ++i) out->push_back(std::move(i->thread));
  workers_.erase(it, workers_.end());
}

std::pair<ConnectionState, base::Error> Manager::Start(HostProfile profile,
                                                       const ConnectSecrets& secrets) {
  auto id = NewID();
  if (!id) return {ConnectionState{.state = ""}, id.error()};

  std::vector<std::thread> finished;
  base::CancelFunc previous;
  ConnectionState snapshot;
  base::Error err;
  {
    std::lock_guard lock(mu_);
    ReapLocked(&finished);
    if (closed_) {
      err = Failure("manager_closed", "远程连接服务已关闭");
      snapshot.state = "";
    } else if (state_.state == "connecting" || state_.state == "connected") {
      err = Failure("connection_active", "请先断开当前连接，再连接其他主机");
      // The caller gets the state of the connection that is in the way, not an empty one.
      snapshot = state_;
    } else {
      // A connection that was lost on its own leaves its cancel function behind; it is called
      // below, after the lock is released.
      previous = std::move(cancel_);
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      cancel_ = cancel;
      // Must come before the thread is created, since profile is moved into it.
      state_ = ConnectionState{.state = "connecting",
                               .connection_id = *id,
                               .host_id = profile.id,
                               .phase = "ssh_connect",
                               .message = kConnectingMessage};
      snapshot = state_;
      // The attempt keeps a passphrase of its own: the caller may wipe
      // theirs at once.
      std::vector<unsigned char> passphrase(secrets.passphrase.begin(), secrets.passphrase.end());
      // Shared by the thread and its list entry, because entries move about when the list grows or
      // is partitioned.
      auto done = std::make_shared<bool>(false);
      workers_.push_back(Worker{
          std::thread([this, ctx = ctx, attempt = *id, deploy = secrets.deploy,
                       pass = std::move(passphrase), profile = std::move(profile), done]() mutable {
            Run(std::move(ctx), std::move(attempt), deploy, std::move(pass), std::move(profile));
            std::lock_guard lock(mu_);
            *done = true;
          }),
          done});
    }
  }
  if (previous) previous();
  // These threads set their flag as their last locked step, so the joins are short.
  for (auto& t : finished) t.join();
  return {std::move(snapshot), std::move(err)};
}

void Manager::Run(base::Context ctx, std::string id, bool deploy,
                  std::vector<unsigned char> passphrase, HostProfile profile) {
  // Holds id by reference, so it is valid only while Run is active. It takes mu_, so connect_ must
  // be called without that lock. Words from an attempt that is no longer current are ignored.
  PhaseFunc phase = [this, &id](std::string_view word) {
    std::lock_guard lock(mu_);
    if (state_.connection_id == id && state_.state == "connecting") state_.phase = word;
  };
  auto result = connect_(ctx, deploy, passphrase, phase, profile);
  Wipe(passphrase);

  std::shared_ptr<Session> session;
  {
    std::unique_lock lock(mu_);
    // The lock was free during connect_, so the state may have moved on. The id alone is not
    // enough, hence the checks on state and context.
    if (state_.connection_id != id || state_.state != "connecting" || ctx.done()) {
      // A disconnect or a newer attempt took over: drop the result.
      lock.unlock();
      if (result) (void)(*result)->Close();
      return;
    }
    if (!result) {
      state_.state = "failed";
      state_.message = "远程连接未完成";
      state_.error_code = "connection_failed";
      // Errors without an Error inside keep the general code and message set above.
      if (const Error* e = FindError(result.error())) {
        state_.error_code = e->code();
        state_.message = e->message();
        state_.host_key = e->host_key();
      }
      // Taken out under the lock, but called after it, so that nothing the cancel sets off runs
      // while mu_ is held.
      base::CancelFunc own = std::move(cancel_);
      cancel_ = nullptr;
      lock.unlock();
      if (own) own();
      return;
    }
    session = std::move(*result);
    // Filled in before session_ is set, so Acquire never hands out a session without its ref.
    session->ref = ConnectionRef{id, profile.id, session->manifest().instance_id};
    session_ = session;
    state_ = ConnectionState{.state = "connected",
                             .connection_id = id,
                             .host_id = profile.id,
                             .instance_id = session->manifest().instance_id,
                             .message = kConnectedMessage,
                             .manifest = session->manifest()};
  }

  // The worker stays here for the life of the connection, holding its own reference to the
  // session.
  session->context().wait();

  std::lock_guard lock(mu_);
  // False after Disconnect or Close, which reset the state first, so a deliberate end is not
  // reported as a loss.
  if (state_.connection_id == id && state_.state == "connected") {
    session_.reset();
    state_.state = "failed";
    state_.error_code = kLostCode;
    state_.message = kLostMessage;
  }
}

base::Result<std::shared_ptr<Session>> Manager::Acquire(std::string_view connection_id) {
  std::lock_guard lock(mu_);
  // The session's context is checked too, because it can end shortly before the worker wakes and
  // changes the state.
  if (!connection_id.empty() && state_.state == "connected" &&
      state_.connection_id == connection_id && session_ && !session_->context().done()) {
    return session_;
  }
  return base::Fail(Failure("connection_changed", "连接已断开或切换，请重新连接后重试"));
}

base::Error Manager::Disconnect(std::string_view connection_id) {
  base::CancelFunc cancel;
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu_);
    if (state_.state == "disconnected") return {};
    // The id must name the current connection, so a stale caller cannot end its successor. A
    // failed attempt can be cleared this way as well.
    if (connection_id.empty() || connection_id != state_.connection_id) {
      return Failure("connection_changed", "连接已切换，未断开其他连接");
    }
    cancel = std::move(cancel_);
    // A moved-from function has an unspecified value, so it is emptied explicitly.
    cancel_ = nullptr;
    session = std::move(session_);
    state_ = ConnectionState{};
  }
  if (cancel) cancel();
  if (session) return session->Close();
  return {};
}

base::Error Manager::Close() {
  base::CancelFunc cancel;
  std::shared_ptr<Session> session;
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    // Set under the lock that Start checks it with, so no worker can be added after the list is
    // taken below.
    closed_ = true;
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    session = std::move(session_);
    state_ = ConnectionState{};
    workers.swap(workers_);
  }
  if (cancel) cancel();
  base::Error err;
  if (session) err = session->Close();
  // Joined last: a worker waits for its context or session to end, which the steps above bring
  // about. Close must not be called from a worker, which would then join itself. A second call
  // finds an empty list.
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
  return err;
}

}  // namespace tolv::hosts::remote
