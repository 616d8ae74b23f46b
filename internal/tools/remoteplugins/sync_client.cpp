#include "internal/tools/remoteplugins/sync_client.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/tools/plugins/archive.h"
#include "internal/tools/plugins/manifest.h"
#include "internal/hosts/remote/session.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/http.h"

namespace tolv::tools::remoteplugins {

namespace {

constexpr auto kFetchLimit = std::chrono::seconds(15);
constexpr size_t kManifestBytes = 2u << 20;
constexpr auto kUploadLimit = std::chrono::seconds(45);
constexpr size_t kErrorBytes = 512;

// At most limit bytes of a reply body, the rest left unread.
std::string ReadPrefix(web::ResponseBody* body, size_t limit) {
  std::string out;
  if (!body) return out;
  char buf[512];
  while (out.size() < limit) {
    auto n = body->Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  (void)body->Close();
  return out;
}

bool HoldsScreenOrInput(const plugins::Manifest& m) {
  for (const std::string& p : m.permission_list()) {
    if (p == "screen" || p == "input") return true;
  }
  return false;
}

// The session's HTTP client; over its transport, refusing redirects, for
// a session that has only the transport.
std::shared_ptr<web::Client> ClientOf(hosts::remote::Session& session) {
  if (session.client) return session.client;
  if (!session.transport) return nullptr;
  web::ClientOptions opts;
  opts.transport = session.transport;
  opts.check_redirect = web::RefuseRedirects(base::Error::New("redirects are not followed"));
  return std::make_shared<web::Client>(opts);
}

std::string Now() {
  return base::FormatRFC3339NanoLocal(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

}  // namespace

base::Result<hosttools::RemotePluginSyncManifest> FetchRemoteSyncManifest(const base::Context& ctx,
                                                                          hosts::remote::Session& session,
                                                                          int& status) {
  status = 0;
  std::shared_ptr<web::Client> client = ClientOf(session);
  if (!client) return base::Fail(std::string("no remote session client"));
  auto [limited, cancel] = base::WithTimeout(ctx, kFetchLimit);
  auto req = web::NewRequest(limited, "GET", session.origin() + "/api/host-tools/sync");
  if (!req) {
    cancel();
    return base::Fail(req.error());
  }
  auto resp = client->Do(std::move(*req));
  if (!resp) {
    cancel();
    return base::Fail(resp.error());
  }
  status = resp->status;
  if (resp->status != 200) {
    std::string text(base::TrimSpace(ReadPrefix(resp->body.get(), kErrorBytes)));
    cancel();
    return base::Fail(base::Error::New(std::move(text)));
  }
  auto body = web::ReadAllLimited(resp->body.get(), kManifestBytes);
  (void)resp->body->Close();
  cancel();
  if (!body) return base::Fail(body.error());
  hosttools::RemotePluginSyncManifest m;
  if (base::Error err = json::DecodeLenient(*body, m)) return base::Fail(err);
  return m;
}

SyncCall UploadPluginArchive(const base::Context& ctx, hosts::remote::Session& session, std::string_view name,
                             std::string archive) {
  SyncCall out;
  std::shared_ptr<web::Client> client = ClientOf(session);
  if (!client) {
    out.err = base::Error::New("no remote session client");
    return out;
  }
  auto [limited, cancel] = base::WithTimeout(ctx, kUploadLimit);
  auto req = web::NewRequest(limited, "POST", session.origin() + "/api/host-tools/sync?name=" + url::QueryEscape(name),
                             std::move(archive));
  if (!req) {
    cancel();
    out.err = req.error();
    return out;
  }
  req->header.Set("Content-Type", "application/gzip");
  auto resp = client->Do(std::move(*req));
  if (!resp) {
    cancel();
    out.err = resp.error();
    return out;
  }
  out.status = resp->status;
  std::string text(base::TrimSpace(ReadPrefix(resp->body.get(), kErrorBytes)));
  cancel();
  if (resp->status != 200) {
    if (text.empty()) text = "同步失败（HTTP " + std::to_string(resp->status) + "）";
    out.err = base::Error::New(std::move(text));
  }
  return out;
}

ClientPluginSyncRunner::ClientPluginSyncRunner(std::shared_ptr<hosts::remote::Session> session, std::string plugins_dir,
                                               SyncPauses pauses)
    : session_(std::move(session)), plugins_dir_(std::move(plugins_dir)), pauses_(pauses) {
  auto [ctx, cancel] = base::WithCancel(session_->context());
  ctx_ = ctx;
  cancel_ = cancel;
  const auto& caps = session_->manifest().capabilities;
  auto cap = caps.find("remote_plugins");
  if (cap == caps.end() || !cap->second) {
    status_.state = "unsupported";
    done_.notify();
    return;
  }
  stop_wake_ = base::AfterFuncJoined(ctx_, [this] {
    std::lock_guard lock(wake_mu_);
    wake_.notify_all();
  });
  loop_ = std::thread([this] { Loop(); });
}

ClientPluginSyncRunner::~ClientPluginSyncRunner() {
  Cancel();
  if (loop_.joinable()) loop_.join();
  if (stop_wake_) (void)stop_wake_();
}

ClientPluginSyncStatus ClientPluginSyncRunner::Snapshot() const {
  std::lock_guard lock(mu_);
  return status_;
}

void ClientPluginSyncRunner::Trigger() {
  std::lock_guard lock(wake_mu_);
  if (triggered_) return;
  triggered_ = true;
  wake_.notify_all();
}

void ClientPluginSyncRunner::Cancel() {
  if (cancel_) cancel_();
}

void ClientPluginSyncRunner::Loop() {
  using Clock = std::chrono::steady_clock;
  bool armed = true;  // the timer fires at once
  Clock::time_point due = Clock::now();
  for (;;) {
    {
      std::unique_lock lock(wake_mu_);
      for (;;) {
        if (ctx_.done() || triggered_) break;
        if (armed) {
          if (Clock::now() >= due) break;
          wake_.wait_until(lock, due);
        } else {
          wake_.wait(lock);
        }
      }
      // A trigger stops the timer and drops a firing still pending.
      triggered_ = false;
      armed = false;
    }
    if (ctx_.done()) break;
    const PassFlags flags = RunOnce();
    if (flags.locked) {
      armed = true;
      due = Clock::now() + pauses_.locked;
    } else if (flags.busy) {
      armed = true;
      due = Clock::now() + pauses_.busy;
    }
  }
  done_.notify();
}

ClientPluginSyncRunner::PassFlags ClientPluginSyncRunner::RunOnce() {
  PassFlags flags;
  {
    std::lock_guard lock(mu_);
    status_.state = "syncing";
    status_.error.clear();
  }

  // The remote list.
  int status = 0;
  auto remote_list = FetchRemoteSyncManifest(ctx_, *session_, status);
  if (!remote_list) {
    std::lock_guard lock(mu_);
    if (status == 404) {
      status_.state = "unsupported";
    } else if (status == 423) {
      status_.state = "locked";
      flags.locked = true;
    } else {
      status_.state = "error";
      status_.error = remote_list.error().message();
    }
    return flags;
  }
  std::map<std::string, hosttools::RemotePluginSyncEntry> remote;
  for (auto& e : remote_list->plugins) remote[e.name] = std::move(e);
  const std::string& platform = remote_list->platform;

  // The local plugins, by name.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(plugins_dir_.c_str())) {
    while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  } else if (errno != ENOENT) {
    std::lock_guard lock(mu_);
    status_.state = "error";
    status_.error = "无法读取本机插件目录";
    return flags;
  }
  std::sort(names.begin(), names.end());

  std::vector<ClientPluginSyncItem> synced, skipped, failed;
  for (const std::string& name : names) {
    if (ctx_.done()) return flags;
    if (name.empty() || name.starts_with(".")) continue;
    const std::string dir = plugins_dir_ + "/" + name;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto m = plugins::LoadManifest(dir);
    if (!m || m->name != name) continue;
    const bool guest = m->kind == "guest";
    auto skip = [&](std::string reason) { skipped.push_back({name, m->version, std::move(reason)}); };
    if (!guest && !m->platforms.empty() &&
        std::find(m->platforms.begin(), m->platforms.end(), platform) == m->platforms.end()) {
      skip("不支持远程主机系统（" + platform + "）");
      continue;
    }
    if (remote_list->headless && !guest && HoldsScreenOrInput(*m)) {
      skip("远程主机无图形桌面，可改用本机反向共享");
      continue;
    }
    if (!plugins::Unavailable(*m, remote_list->version, true).empty()) {
      skip("远程 Tolv 版本暂不兼容此插件");
      continue;
    }
    auto packed = plugins::ArchivePlugin(dir, name);
    if (!packed) {
      failed.push_back({name, m->version, packed.error().message()});
      continue;
    }
    if (auto it = remote.find(name); it != remote.end()) {
      if (!it->second.digest.empty() && it->second.digest == packed->digest) continue;
      const plugins::VersionOrder order = plugins::CompareVersions(m->version, it->second.version);
      if (order.ok && order.order < 0) {
        skip("远程版本（" + it->second.version + "）高于本机");
        continue;
      }
    }
    SyncCall up = UploadPluginArchive(ctx_, *session_, name, std::move(packed->bytes));
    if (up.err) {
      failed.push_back({name, m->version, up.err.message()});
      if (up.status == 409) flags.busy = true;
      continue;
    }
    synced.push_back({name, m->version, ""});
    eventlog::Log("info", "host-tools", "synced plugin " + name + "@" + m->version + " to remote");
  }

  std::lock_guard lock(mu_);
  status_.state = !failed.empty() && synced.empty() && flags.busy ? "syncing" : "done";
  status_.synced = std::move(synced);
  status_.skipped = std::move(skipped);
  status_.failed = std::move(failed);
  status_.last_sync_at = Now();
  status_.error.clear();
  return flags;
}

}  // namespace tolv::tools::remoteplugins
