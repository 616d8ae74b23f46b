#include "shell/src/sidecar/sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/web/client.h"

namespace tolv::shell {

// ---- quota facts -------------------------------------------------------------

nlohmann::ordered_json CloudMetaJson(const CloudMeta& meta) {
  auto number = [](double v) { return std::isfinite(v) ? nlohmann::ordered_json(v) : nullptr; };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["managed_cloud"] = meta.managed_cloud;
  j["isp_region"] = meta.isp_region;
  j["validity_days"] = meta.validity_days;
  j["expires_at"] = meta.expires_at;
  j["traffic_used_gib"] = number(meta.traffic_used_gib);
  j["traffic_limit_gib"] = number(meta.traffic_limit_gib);
  return j;
}

// ---- finding the executable --------------------------------------------------

namespace {

constexpr std::string_view kClientName = "tolv-client";

bool UsableExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  return true;
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

ClientSearch DefaultClientSearch(std::optional<std::string> resource_dir) {
  ClientSearch search;
  search.resource_dir = std::move(resource_dir);
  if (auto exe = platform::ExecutablePath()) {
    size_t slash = exe->rfind('/');
    if (slash != std::string::npos) search.executable_dir = exe->substr(0, slash == 0 ? 1 : slash);
  }
  search.development_dir = TOLV_SHELL_RESOURCES_DIR;
  return search;
}

std::optional<std::string> LocateTolvClient(const ClientSearch& search) {
  std::vector<std::string> candidates;
  if (search.resource_dir) {
    candidates.push_back(Join(Join(*search.resource_dir, "resources"), kClientName));
    candidates.push_back(Join(*search.resource_dir, kClientName));
  }
  if (search.executable_dir) {
    candidates.push_back(Join(*search.executable_dir, kClientName));
    candidates.push_back(Join(Join(*search.executable_dir, "resources"), kClientName));
  }
  if (!search.development_dir.empty()) {
    candidates.push_back(Join(search.development_dir, kClientName));
  }
  for (const auto& c : candidates) {
    if (UsableExecutable(c)) return c;
  }
  return std::nullopt;
}

void SetTolvConfigEnv(std::vector<std::string>& env, std::string_view config_path) {
  env.push_back("TOLV_CONFIG=" + std::string(config_path));
}

// ---- the serve child's output ------------------------------------------------

// The reader threads of one serve child and the pipe that stops them. They
// drain the child's pipes until the end of the output or until this object
// ends, whatever they still make of the bytes.
class ServeIo {
 public:
  ServeIo(proc::PipeEnd out, proc::PipeEnd err, uint32_t pid, std::function<void(ReadyResult)> send)
      : out_(std::move(out)), err_(std::move(err)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      stop_read_ = fds[0];
      stop_write_ = fds[1];
    }
    out_thread_ = std::thread(
        [this, pid, send = std::move(send)] { ReadReadyLine(out_.fd(), stop_read_, pid, send); });
    if (err_.valid()) {
      err_thread_ = std::thread([this] {
        CollectStderr(err_.fd(), stop_read_, buffer_);
        stderr_done_.notify();
      });
    } else {
      stderr_done_.notify();
    }
  }

  ~ServeIo() {
    if (stop_write_ >= 0) ::close(stop_write_);
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
    if (stop_read_ >= 0) ::close(stop_read_);
  }

  // The collected standard error once the collector has seen the end of the
  // stream (or the time is up).
  std::string StderrText(std::chrono::milliseconds wait) {
    stderr_done_.wait_for(wait);
    return buffer_.Text();
  }

 private:
  proc::PipeEnd out_, err_;
  int stop_read_ = -1;
  int stop_write_ = -1;
  StderrBuffer buffer_;
  base::Signal stderr_done_;
  std::thread out_thread_, err_thread_;
};

ServeChild::ServeChild() = default;
ServeChild::ServeChild(ServeChild&&) noexcept = default;

ServeChild::~ServeChild() {
  if (group) group->Kill();
  io.reset();
}

// ---- the manager -------------------------------------------------------------

SidecarState::SidecarState(std::string data_root)
    : data_root_(std::move(data_root)), shared_(std::make_shared<Shared>()) {}

SidecarState::~SidecarState() {
  StopTolvClient(*this);
  std::vector<Owned> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.thread.join();
}

std::string SidecarState::DefaultConfigPath() const {
  return Join(Join(data_root_, "cloud-workspace"), "tolv-client-config.json");
}

std::expected<SidecarState::Locked, std::string> SidecarState::LockState() {
  auto guard = shared_->mu.Lock();
  if (!guard) return std::unexpected(guard.error().message());
  return Locked(std::move(*guard), &shared_->state);
}

void SidecarState::SetOnChange(std::function<void()> callback) {
  auto guard = on_change_mu_.Lock();
  if (guard) on_change_ = std::move(callback);
}

void SidecarState::NotifyChanged() {
  auto guard = on_change_mu_.Lock();
  if (guard && on_change_) on_change_();
}

std::function<void()> SidecarState::CopyOnChange() {
  auto guard = on_change_mu_.Lock();
  if (!guard) return {};
  return on_change_;
}

void SidecarState::Run(std::function<void()> fn) {
  std::vector<Owned> finished;
  {
    std::lock_guard lock(threads_mu_);
    auto ended = std::partition(threads_.begin(), threads_.end(),
                                [](const Owned& t) { return !t.done->load(); });
    std::move(ended, threads_.end(), std::back_inserter(finished));
    threads_.erase(ended, threads_.end());
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }
  for (auto& t : finished) t.thread.join();
}

// ---- start -------------------------------------------------------------------

namespace {

// A queue that carries one result; a result nobody waits for is dropped.
struct ReadyQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ReadyResult> result;

  void Put(ReadyResult r) {
    std::lock_guard lock(mu);
    if (!result) result = std::move(r);
    cv.notify_all();
  }
  std::optional<ReadyResult> WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, timeout, [&] { return result.has_value(); });
    return result;
  }
};

void SetLastError(SidecarState& manager, const std::string& text) {
  if (auto state = manager.LockState()) (*state)->last_error = text;
}

// Waits for the child's exit (at most 400 ms a time, so a lost wake-up costs
// no more than the old poll did) and clears the record when it still is the
// one this watcher was started for.
void WatchServeExit(std::shared_ptr<ChildSlot> slot, std::shared_ptr<SidecarState::Shared> shared,
                    uint64_t generation, std::function<void()> on_change) {
  for (;;) {
    std::shared_ptr<proc::Child> child;
    {
      std::lock_guard lock(slot->mu);
      if (!slot->child) return;
      child = slot->child;
      if (child->exited()) {
        slot->child.reset();
        break;
      }
    }
    child->WaitFor(std::chrono::milliseconds(400));
  }
  std::unique_ptr<ServeChild> taken;
  {
    auto guard = shared->mu.Lock();
    if (!guard || shared->state.generation != generation || !shared->state.serve) return;
    taken = std::move(shared->state.serve);
  }
  taken.reset();
  if (on_change) on_change();
}

}  // namespace

std::expected<void, std::string> StartServe(SidecarState& manager,
                                            const std::optional<std::string>& executable,
                                            const std::string& tunnel_path,
                                            const std::string& config_path,
                                            StartServeOptions options) {
  if (!executable) {
    SetLastError(manager, std::string(kClientMissingText));
    return std::unexpected(std::string(kClientMissingText));
  }
  proc::Command cmd;
  cmd.name = *executable;
  cmd.args = {"serve", "--json", "--managed-config", tunnel_path};
  SetTolvConfigEnv(cmd.env, config_path);
  cmd.in = proc::Input::Null();
  cmd.out = proc::Sink::Pipe();
  cmd.err = proc::Sink::Pipe();
  auto started = proc::Start(base::Context::Background(), std::move(cmd));
  if (!started) {
    return std::unexpected("无法启动 tolv-client 守护进程：" + started.error().message());
  }
  std::shared_ptr<proc::Child> child = std::move(*started);
  // Ends the attempt: the whole process group goes, also when the child has
  // exited by itself already, and the child is reaped.
  auto end_child = [&] {
    child->Kill();
    child->Wait();
  };
  if (!child->out().valid()) {
    end_child();
    return std::unexpected(std::string("无法读取 tolv-client 启动输出。"));
  }
  const auto child_pid = static_cast<uint32_t>(child->pid());
  auto queue = std::make_shared<ReadyQueue>();
  auto io = std::make_unique<ServeIo>(std::move(child->out()), std::move(child->err()), child_pid,
                                      [queue](ReadyResult r) { queue->Put(std::move(r)); });
  auto result = queue->WaitFor(options.ready_timeout);
  if (!result) {
    end_child();
    std::string text = "等待QuillBox本地隧道就绪超时。";
    SetLastError(manager, text);
    return std::unexpected(text);
  }
  if (!*result) {
    end_child();
    // The child is gone, so its standard error ends at once unless a
    // process that left the group still holds it.
    std::string err = io->StderrText(std::chrono::seconds(1));
    std::string text = result->error();
    if (!err.empty()) text += "（" + err + "）";
    SetLastError(manager, text);
    return std::unexpected(text);
  }

  const ServeReady& ready = **result;
  auto record = std::make_unique<ServeChild>();
  record->binary_path = *executable;
  record->config_path = config_path;
  record->url = ready.url;
  record->connection_id = ready.connection_id;
  record->slot = std::make_shared<ChildSlot>();
  record->slot->child = child;
  record->group = child->group();
  record->io = std::move(io);
  record->pid = ready.pid;
  record->port = ready.port;
  std::shared_ptr<ChildSlot> slot = record->slot;
  child.reset();

  std::unique_ptr<ServeChild> replaced;
  uint64_t generation = 0;
  {
    auto state = manager.LockState();
    if (!state) {
      record.reset();  // kills the group
      return std::unexpected(state.error());
    }
    (*state)->generation++;
    (*state)->last_error.reset();
    replaced = std::move((*state)->serve);
    (*state)->serve = std::move(record);
    generation = (*state)->generation;
  }
  replaced.reset();
  manager.Run([slot, shared = manager.shared(), generation, on_change = manager.CopyOnChange()] {
    WatchServeExit(slot, shared, generation, on_change);
  });
  manager.NotifyChanged();
  return {};
}

// ---- stop --------------------------------------------------------------------

void StopTolvClient(SidecarState& manager) {
  std::unique_ptr<ServeChild> taken;
  {
    auto state = manager.LockState();
    if (!state) return;
    (*state)->generation++;
    taken = std::move((*state)->serve);
  }
  if (!taken) return;

  // Ask the service to hand over and shut down.
  proc::Command stop;
  stop.name = taken->binary_path;
  stop.args = {"prepare-update", "--json", "--stop"};
  SetTolvConfigEnv(stop.env, taken->config_path);
  stop.in = proc::Input::Null();
  stop.out = proc::Sink::Null();
  stop.err = proc::Sink::Null();
  if (auto cmd = proc::Start(base::Context::Background(), std::move(stop))) {
    if (base::Is((*cmd)->WaitFor(std::chrono::seconds(4)), base::ErrDeadlineExceeded())) {
      (*cmd)->Kill();
    }
    cmd->reset();  // reaps it
  }

  std::shared_ptr<proc::Child> child;
  {
    std::lock_guard lock(taken->slot->mu);
    child = taken->slot->child;
  }
  if (child) child->WaitFor(std::chrono::milliseconds(1500));
  // Whether or not the child has ended by itself meanwhile: what it started
  // may still run.
  if (taken->group) taken->group->Kill();
  if (child) {
    {
      std::lock_guard lock(taken->slot->mu);
      taken->slot->child.reset();
    }
    child->Wait();
    child.reset();
  }
  manager.NotifyChanged();
  taken.reset();
}

// ---- status ------------------------------------------------------------------

SidecarStatus GetSidecarStatus(SidecarState& manager, const ClientSearch& search) {
  std::optional<std::string> located = LocateTolvClient(search);
  SidecarStatus s;
  s.binary_found = located.has_value();
  if (located) s.binary_path = base::ToValidUTF8(*located);
  auto state = manager.LockState();
  if (!state) {
    s.status = "error";
    s.error = state.error();
    return s;
  }
  if (const auto& serve = (*state)->serve) {
    s.status = "ready";
    s.binary_found = true;
    s.binary_path = base::ToValidUTF8(serve->binary_path);
    s.url = serve->url;
    s.port = serve->port;
    s.pid = serve->pid;
    s.connection_id = serve->connection_id;
    return s;
  }
  s.error = (*state)->last_error;
  if (!located) {
    s.status = "binary_missing";
  } else {
    s.status = s.error ? "error" : "stopped";
  }
  return s;
}

nlohmann::ordered_json SerializeSidecarStatus(const SidecarStatus& s) {
  auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["status"] = s.status;
  j["binaryFound"] = s.binary_found;
  j["binaryPath"] = opt(s.binary_path);
  j["url"] = opt(s.url);
  j["port"] = opt(s.port);
  j["pid"] = opt(s.pid);
  j["connectionId"] = opt(s.connection_id);
  j["error"] = opt(s.error);
  return j;
}

// ---- quota post --------------------------------------------------------------

namespace {

// A control record is a few hundred bytes; the service's own launchers
// refuse one near this size, and so does the post.
constexpr int64_t kControlRecordLimit = 1 << 20;
// The most of the launch reply that is read, as for any reply of the
// service that a caller decodes.
constexpr size_t kLaunchReplyLimit = 262'144;

// One POST to the running client with the service's own Origin (its guard
// refuses other writes), a JSON body and, when given, the session cookie.
base::Result<web::ClientResponse> PostToClient(web::Client& client, const base::Context& ctx,
                                               const std::string& origin, std::string_view path,
                                               std::string body, const std::string& cookie) {
  auto req = web::NewRequest(ctx, "POST", origin + std::string(path), std::move(body));
  if (!req) return base::Fail(req.error());
  req->header.Set("Content-Type", "application/json");
  req->header.Set("Origin", origin);
  if (!cookie.empty()) req->header.Set("Cookie", cookie);
  return client.Do(std::move(*req));
}

// The reply's body as JSON when it is JSON of at most `limit` bytes, else
// null.
nlohmann::ordered_json JsonBodyOf(web::ClientResponse& reply, size_t limit) {
  auto text = web::ReadAllLimited(reply.body.get(), limit);
  if (!text) return nullptr;
  auto j = nlohmann::ordered_json::parse(*text, nullptr, false);
  return j.is_discarded() ? nlohmann::ordered_json(nullptr) : j;
}

// The parts of the service's control record that the post needs; the
// record's other members are not read.
struct ControlProof {
  int64_t port = 0;
  std::string token;
};

constexpr auto JsonFields(const ControlProof*) {
  return json::Fields(json::Field("port", &ControlProof::port),
                      json::Field("token", &ControlProof::token));
}

// The controller token of the service whose configuration folder is
// config_dir, when its control.json names that port. The record is read as
// the service's launchers read it: a private file of the current user, never
// through a link, at most kControlRecordLimit bytes.
std::optional<std::string> ControllerToken(const std::string& config_dir, uint16_t port) {
  ControlProof record;
  if (records::ReadPrivateLenient(config_dir + "/control.json", record, kControlRecordLimit)) {
    crypto::Wipe(record.token);
    return std::nullopt;
  }
  if (record.port != port || record.token.empty()) {
    crypto::Wipe(record.token);
    return std::nullopt;
  }
  return std::move(record.token);
}

}  // namespace

std::expected<void, std::string> PostManagedMeta(web::Client& client, const CloudMeta& meta,
                                                 uint16_t port, const std::string& config_dir) {
  const std::string failed = "同步QuillBox配额到工作台失败。";
  auto refused = [](int status) {
    return std::unexpected("同步QuillBox配额返回 HTTP " + std::to_string(status) + "。");
  };
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(4));
  struct CancelAtEnd {
    base::CancelFunc& cancel;
    ~CancelAtEnd() { cancel(); }
  } cancel_at_end{cancel};

  // The service's writes need its session: the controller token proves the
  // caller at POST /api/launch, whose URL carries a one-time ticket after
  // '#', which POST /api/session trades for the session cookie.
  std::optional<std::string> token = ControllerToken(config_dir, port);
  if (!token) return std::unexpected(failed);
  auto launch = PostToClient(client, ctx, origin, "/api/launch",
                             nlohmann::ordered_json{{"token", *token}}.dump(), "");
  crypto::Wipe(*token);
  if (!launch) return std::unexpected(failed);
  if (launch->status != 200) return refused(launch->status);
  nlohmann::ordered_json entry = JsonBodyOf(*launch, kLaunchReplyLimit);
  std::string url = entry.is_object() ? entry.value("url", "") : "";
  size_t hash = url.find('#');
  if (hash == std::string::npos) return std::unexpected(failed);
  auto session = PostToClient(client, ctx, origin, "/api/session",
                              nlohmann::ordered_json{{"token", url.substr(hash + 1)}}.dump(), "");
  if (!session) return std::unexpected(failed);
  if (session->body) session->body->Close();
  if (session->status != 200) return refused(session->status);
  const std::string cookie_name = "tolv_session_" + std::to_string(port) + "=";
  std::string cookie;
  for (const std::string& v : session->header.Values("Set-Cookie")) {
    if (v.starts_with(cookie_name)) cookie = v.substr(0, v.find(';'));
  }
  if (cookie.empty()) return std::unexpected(failed);

  std::string body =
      CloudMetaJson(meta).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto reply =
      PostToClient(client, ctx, origin, "/api/client/managed-meta", std::move(body), cookie);
  if (!reply) return std::unexpected(failed);
  if (reply->body) reply->body->Close();
  if (reply->status < 200 || reply->status > 299) return refused(reply->status);
  return {};
}

}  // namespace tolv::shell
