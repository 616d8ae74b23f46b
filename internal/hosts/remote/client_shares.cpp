/*
 * Lets a connected remote service mount a folder of this machine. Create checks the folder,
 * registers a Grant, starts StreamTask to serve the files over an upgraded connection, and polls
 * the same URL until the remote side confirms the mount. The grant's context descends from the
 * session's, and cancelling it is how a share is stopped. Finish then removes the table entry and
 * signals done, which End, DrainClosed and Close wait for without holding the lock. That lock is
 * the gateway's own mutex, taken by reference.
 */
#include "internal/hosts/remote/client_shares.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/mounts/workspace.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/folders.h"
#include "internal/foundation/platform/random.h"
#include "internal/sharing/folders/share.h"
#include "internal/foundation/web/client.h"

namespace tolv::hosts::remote {
namespace {

constexpr std::string_view kProtocol = "tolv-sftp-v1";
constexpr size_t kConfirmBodyLimit = 4096;

constexpr std::string_view kNotAbsolute = "请选择本机项目的绝对路径";
constexpr std::string_view kNotLocal = "请选择本机磁盘上的项目目录";
constexpr std::string_view kSystemDir = "系统目录不能共享";
constexpr std::string_view kNoAccess = "本机项目目录无法访问";
constexpr std::string_view kNoIdentity = "无法核对本机目录身份";
constexpr std::string_view kChanged = "所选目录已变化，请重新选择";
constexpr std::string_view kSwitched = "工作环境已切换，请刷新后重试";
constexpr std::string_view kOverlap = "此目录与已有共享重叠，请先停止原共享再授予读写权限";
constexpr std::string_view kAlreadyShared = "此目录正在共享，请先停止原共享再调整权限";
constexpr std::string_view kTooMany = "同时共享的项目已达上限";
constexpr std::string_view kNotConfirmed =
    "云端未确认项目挂载，请检查 Tolv 是否已解锁、环境是否已启动";

base::Result<std::string> NewShareID() { return platform::RandomHex(16); }

// The path where the remote side says it mounted the share; Create compares it with the path it
// asked for.
struct MountReply {
  std::string workspace;
};

constexpr auto JsonFields(const MountReply*) {
  return json::Fields(json::Field("workspace", &MountReply::workspace));
}

// Up to limit bytes of a reply body; more than that is an error.
base::Result<std::string> ReadLimited(web::ResponseBody& body, size_t limit) {
  std::string out;
  char buf[1024];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
    // The test follows the append, so a body of exactly limit bytes passes and one more byte
    // fails, with at most one buffer read beyond the limit.
    if (out.size() > limit) return base::Fail(std::string("reply too large"));
  }
}

// Adapts the sharing package's CloudShare to the FolderShare interface and owns it.
class CloudFolderShare : public FolderShare {
 public:
  explicit CloudFolderShare(std::unique_ptr<sharing::folders::CloudShare> share)
      : share_(std::move(share)) {}
  base::Error Serve(web::Conn& conn) override { return share_->Serve(conn); }
  void Close() override { (void)share_->Close(); }
  bool MatchesRoot(const FileIdentity& id) const override {
    // FileIdentity carries just device and inode, so the rest of the stat stays zero apart from
    // the directory type, which Create has already checked.
    struct stat st {};
    st.st_dev = static_cast<dev_t>(id.dev);
    st.st_ino = static_cast<ino_t>(id.ino);
    st.st_mode = S_IFDIR;
    return share_->MatchesRoot(&st);
  }

 private:
  std::unique_ptr<sharing::folders::CloudShare> share_;
};

}  // namespace

OpenFolderShareFunc OpenCloudFolderShare() {
  return
      [](const std::string& folder, bool readonly) -> base::Result<std::unique_ptr<FolderShare>> {
        auto share = sharing::folders::CloudShare::Open(folder, readonly);
        if (!share) return base::Fail(share.error());
        return std::unique_ptr<FolderShare>(std::make_unique<CloudFolderShare>(std::move(*share)));
      };
}

// One share from registration to its end. The table, Create and the stream task hold it jointly,
// so it stays valid after its table entry is gone.
struct ClientShares::Grant {
  ClientProjectShare share;
  std::shared_ptr<Session> session;
  base::Context ctx;  // the share's lifetime, a child of the session's
  base::CancelFunc end;
  // Notified by Finish after the entry is erased, so a waiter that wakes no longer finds this
  // share in the table.
  std::shared_ptr<base::Signal> done = std::make_shared<base::Signal>();
  bool ready = false;  // guarded by the gateway's lock
};

ClientShares::ClientShares(std::mutex& gateway_mu, ClientSharesOptions options)
    : mu_(gateway_mu), options_(std::move(options)) {
  if (!options_.open_share) options_.open_share = OpenCloudFolderShare();
}

ClientShares::~ClientShares() { Close(); }

base::Result<std::string> ClientShares::Root(std::string_view folder) const {
  if (!folder.starts_with('/')) return base::Fail(std::string(kNotAbsolute));
  auto checked = mounts::ValidateWorkspace(folder, options_.config_dir);
  if (!checked) return base::Fail(checked.error());
  // A failed lookup and a positive answer are different refusals: the first says the folder cannot
  // be accessed, the second that it is not on a local disk.
  auto remote_disk = platform::OnNetworkShare(*checked);
  if (!remote_disk) return base::Fail(std::string(kNoAccess));
  if (*remote_disk) return base::Fail(std::string(kNotLocal));
  for (std::string_view dir : platform::SystemDirectories()) {
    if (mounts::StoragePathsOverlap(*checked, dir)) return base::Fail(std::string(kSystemDir));
    // A system directory can itself be a link. If the list named /bin and that led to /usr/bin, a
    // folder under /usr/bin would be caught by the resolved path.
    if (auto resolved = paths::Resolve(dir);
        resolved && mounts::StoragePathsOverlap(*checked, *resolved)) {
      return base::Fail(std::string(kSystemDir));
    }
  }
  return checked;
}

base::Result<ClientProjectShare> ClientShares::Create(const base::Context& ctx,
                                                      const std::shared_ptr<Session>& session,
                                                      std::string_view folder, bool readonly) {
  if (!folder.starts_with('/')) return base::Fail(std::string(kNotAbsolute));
  // The folder as it is now; the opened share must be this very directory.
  FileIdentity chosen;
  {
    platform::UniqueFd dir(::open(std::string(folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return base::Fail(std::string(kNoAccess));
    // Opening "." relative to the first descriptor stays on the same directory even if the path is
    // replaced in between, and it also requires read permission, which O_PATH does not.
    platform::UniqueFd self(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!self) return base::Fail(std::string(kNoIdentity));
    struct stat st {};
    if (::fstat(self.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Fail(std::string(kNoAccess));
    }
    chosen = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }

  auto root = Root(folder);
  if (!root) return base::Fail(root.error());
  auto opened = options_.open_share(*root, readonly);
  if (!opened) return base::Fail(opened.error());
  std::shared_ptr<FolderShare> share = std::move(*opened);
  // The identity was taken before the checks and the opening. If the path led to inode 100 then
  // and to inode 200 now, the share is closed and the user must choose again.
  if (!share->MatchesRoot(chosen)) {
    share->Close();
    return base::Fail(std::string(kChanged));
  }

  auto id = NewShareID();
  if (!id) {
    share->Close();
    return base::Fail(id.error());
  }
  auto grant = std::make_shared<Grant>();
  // The guest path ends in the share's id, so two folders with the same name do not meet on the
  // remote side.
  grant->share = {*id, *root, std::string(kClientProjectsDir) + "/" + *id, readonly};
  grant->session = session;
  std::tie(grant->ctx, grant->end) = base::WithCancel(session->context());

  // Registration.
  std::string refused;
  {
    std::lock_guard lock(mu_);
    // Tested under the lock, because the session or the request may have ended while the folder
    // was being checked.
    if (grant->ctx.done() || ctx.done()) {
      refused = kSwitched;
    } else {
      for (const auto& [other_id, other] : table_) {
        // Overlapping folders are allowed when both grants are read-only; if either one can write,
        // the new one is refused.
        const bool both_readonly = readonly && other->share.readonly;
        if (!both_readonly && mounts::StoragePathsOverlap(other->share.path, grant->share.path)) {
          refused = kOverlap;
          break;
        }
        // This matters for two read-only grants: the same path twice in one session is refused,
        // but another session may share it too.
        if (other->session == session && other->share.path == grant->share.path) {
          refused = kAlreadyShared;
          break;
        }
      }
      // The limit counts the shares of all sessions, including those not confirmed yet.
      if (refused.empty() && table_.size() >= kMaxShares) refused = kTooMany;
    }
    if (refused.empty()) table_[grant->share.id] = grant;
  }
  // A refused grant never entered the table and has no task, so cancelling it and closing the
  // folder is all the cleanup it needs.
  if (!refused.empty()) {
    grant->end();
    share->Close();
    return base::Fail(std::move(refused));
  }

  // The stream task.
  auto started = std::make_shared<base::Signal>();
  auto wake = std::make_shared<base::Signal>();
  const std::string mount_url = session->origin() + "/api/projects/client-share?id=" + *id;
  if (base::Error err = tasks_.Go([this, grant, share, mount_url, started, wake] {
        StreamTask(grant, share, mount_url, started, wake);
      })) {
    // The task will not run, so its cleanup happens here; otherwise the entry would stay in the
    // table and count towards the limit.
    Finish(grant, *share);
    return base::Fail(std::string(kSwitched));
  }

  // The confirmation window: when the request ends or the time runs out
  // first, the share ends.
  auto [confirm_ctx, confirm_cancel] = base::WithTimeout(ctx, options_.confirm_window);
  auto stop_timer = base::AfterFunc(confirm_ctx, grant->end);
  // When the stream task gives up early, Finish cancels the grant and this callback wakes Create,
  // which would otherwise wait forever.
  auto stop_wake = base::AfterFunc(grant->ctx, [wake] { wake->notify(); });
  auto fail = [&]() -> base::Result<ClientProjectShare> {
    grant->end();
    // Waiting for the task means the entry is gone before the caller hears of the failure, so an
    // immediate retry does not collide with its own remains.
    grant->done->wait();
    stop_timer();
    stop_wake();
    confirm_cancel();
    return base::Fail(std::string(kNotConfirmed));
  };

  wake->wait();
  if (!started->notified()) return fail();

  for (;;) {
    if (grant->ctx.done()) return fail();
    web::ClientRequest req;
    auto u = url::Parse(mount_url);
    if (!u || !session->transport) return fail();
    req.method = "GET";
    req.url = *u;
    req.ctx = grant->ctx;
    auto resp = session->transport->RoundTrip(req);
    if (!resp) return fail();
    // 409 is taken as not mounted yet and asked again after confirm_retry; the grant's context,
    // which the window cancels, bounds the loop.
    if (resp->status == 409) {
      (void)resp->body->Close();
      if (!base::SleepFor(grant->ctx, options_.confirm_retry)) return fail();
      continue;
    }
    if (resp->status != 200) {
      (void)resp->body->Close();
      return fail();
    }
    auto body = ReadLimited(*resp->body, kConfirmBodyLimit);
    (void)resp->body->Close();
    MountReply reply;
    if (!body || json::DecodeLenient(*body, reply) || reply.workspace != grant->share.guest_path) {
      return fail();
    }
    bool ready = false;
    // The timer is stopped first, so that the window cannot cancel a share that is about to be
    // reported as ready.
    if (stop_timer() && !confirm_ctx.done() && !ctx.done()) {
      std::lock_guard lock(mu_);
      auto it = table_.find(grant->share.id);
      // The stream may have ended while the reply was being read, so the entry is looked up again
      // before ready is set.
      if (it != table_.end() && it->second == grant && !grant->ctx.done()) {
        grant->ready = true;
        ready = true;
      }
    }
    if (!ready) return fail();
    stop_wake();
    confirm_cancel();
    return grant->share;
  }
}

void ClientShares::StreamTask(std::shared_ptr<Grant> grant, std::shared_ptr<FolderShare> share,
                              std::string mount_url, std::shared_ptr<base::Signal> started,
                              std::shared_ptr<base::Signal> wake) {
  auto log = [](std::string_view message) { eventlog::Log("warn", "remote", message); };
  // The work sits in a lambda so that each early return still reaches Finish below.
  [&] {
    const std::shared_ptr<Session>& session = grant->session;
    auto u = url::Parse(mount_url);
    if (!u || !session->transport) return;
    web::ClientRequest req;
    req.method = "POST";
    req.url = *u;
    req.ctx = grant->ctx;
    req.header.Set("Connection", "Upgrade");
    req.header.Set("Upgrade", std::string(kProtocol));
    auto resp = session->transport->RoundTrip(req);
    if (!resp) {
      log("client share stream: " + resp.error().message());
      return;
    }
    // All three are needed: the switching status, the agreed protocol name in any letter case, and
    // a body that can also be written to.
    if (resp->status != 101 || !base::AsciiEqualFold(resp->header.Get("Upgrade"), kProtocol) ||
        !resp->body->writable()) {
      log("client share stream: the remote side did not switch to the share protocol (status " +
          std::to_string(resp->status) + ")");
      (void)resp->body->Close();
      return;
    }
    auto upgraded = web::UpgradedConn(std::move(resp->body));
    if (!upgraded) return;
    std::shared_ptr<web::Conn> conn = std::move(*upgraded);
    // Ending the share closes the stream, which ends a blocked read.
    auto stop_close = base::AfterFunc(grant->ctx, [conn] { (void)conn->Close(); });
    // started must come before wake, because Create reads started as soon as it wakes and would
    // take an unset one for a failure.
    started->notify();
    wake->notify();
    // Once the grant has ended, an error is the expected result of the closed connection and is
    // not logged.
    if (base::Error err = share->Serve(*conn); err && !grant->ctx.done()) {
      log("client share stream: " + err.message());
    }
    stop_close();
    (void)conn->Close();
  }();

  Finish(grant, *share);
}

void ClientShares::Finish(const std::shared_ptr<Grant>& grant, FolderShare& share) {
  grant->end();
  share.Close();
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(grant->share.id);
    // The entry is erased only if it still holds this very grant.
    if (it != table_.end() && it->second == grant) table_.erase(it);
  }
  grant->done->notify();
}

std::vector<ClientProjectShare> ClientShares::List(const std::shared_ptr<Session>& session) const {
  std::vector<ClientProjectShare> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, g] : table_) {
      // Shares still waiting for confirmation are left out.
      if (g->ready && g->session == session) out.push_back(g->share);
    }
  }
  std::sort(out.begin(), out.end(), [](const ClientProjectShare& a, const ClientProjectShare& b) {
    return a.path < b.path;
  });
  return out;
}

bool ClientShares::End(const std::shared_ptr<Session>& session, std::string_view id) {
  std::shared_ptr<Grant> grant;
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(std::string(id));
    // An id that belongs to another session is answered like an unknown one.
    if (it == table_.end() || it->second->session != session) return false;
    grant = it->second;
  }
  grant->end();
  // The lock has been released by now; Finish needs it before it can signal done, so waiting with
  // it held would deadlock.
  grant->done->wait();
  return true;
}

void ClientShares::DrainClosed() {
  std::vector<std::shared_ptr<Grant>> closed;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, g] : table_) {
      // Ended sessions are collected under the lock and waited for after it, for the same reason
      // as in End.
      if (g->session->context().done()) closed.push_back(g);
    }
  }
  if (!closed.empty()) {
    eventlog::Log("info", "remote",
                  "ending " + std::to_string(closed.size()) +
                      " folder share(s) whose connection has ended");
  }
  for (const auto& g : closed) {
    g->end();
    g->done->wait();
  }
}

void ClientShares::Close() {
  std::vector<std::shared_ptr<Grant>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, g] : table_) all.push_back(g);
  }
  for (const auto& g : all) {
    g->end();
    g->done->wait();
  }
  // The task group is closed last, when the collected shares have already finished.
  tasks_.Close();
}

size_t ClientShares::Count() const {
  std::lock_guard lock(mu_);
  // Includes shares that are registered but not yet confirmed, unlike List.
  return table_.size();
}

}  // namespace tolv::hosts::remote
