#include "internal/tools/hosttools/sync_remote.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>

#include "internal/foundation/base/text.h"
#include "internal/tools/hosttools/api_shared.h"
#include "internal/tools/hosttools/plugin_off.h"
#include "internal/tools/plugins/archive.h"
#include "internal/tools/plugins/manifest.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::tools::hosttools {

namespace {

constexpr char kSyncGateText[] = "请通过受信任的 Tolv 桌面窗口同步插件";

// The names of a folder's entries in byte order; none when it cannot be read.
std::vector<std::string> SortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool ScreenOrInput(const plugins::Manifest& m) {
  for (const std::string& p : m.permission_list()) {
    if (p == "screen" || p == "input") return true;
  }
  return false;
}

}  // namespace

HostPluginSync::HostPluginSync(PluginSyncEnv env) : env_(std::move(env)) {}

PluginSyncEnv::State HostPluginSync::State() const { return env_.state ? env_.state() : PluginSyncEnv::State{}; }

RemotePluginSyncManifest HostPluginSync::Manifest() {
  const std::vector<std::string> off_entries = PluginOffEntries(State().plugins_off);
  const std::set<std::string> off(off_entries.begin(), off_entries.end());
  RemotePluginSyncManifest out;
  out.platform = env_.platform.os;
  out.headless = env_.headless && env_.headless();
  out.version = env_.version;
  const std::string dir = PluginsDir();
  for (const std::string& name : SortedEntries(dir)) {
    if (name.starts_with(".")) continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto m = plugins::LoadManifest(path);
    if (!m || m->name != name) continue;
    RemotePluginSyncEntry e;
    e.name = name;
    e.version = m->version;
    e.kind = m->kind;
    if (auto packed = plugins::ArchivePlugin(path, name)) e.digest = packed->digest;
    e.enabled = !off.contains(name);
    out.plugins.push_back(std::move(e));
  }
  return out;
}

void HostPluginSync::HandleGet(web::ResponseWriter& w, web::Request& r) {
  if (!env_.plugin_control_view || !env_.plugin_control_view(r)) return web::Error(w, kSyncGateText, 403);
  webjson::JSONReply(w, Manifest());
}

void HostPluginSync::HandlePost(web::ResponseWriter& w, web::Request& r) {
  // 1-3: the gate, the name and a removed default plugin.
  if (!env_.plugin_control_view || !env_.plugin_control_view(r)) return web::Error(w, kSyncGateText, 403);
  const std::string name(base::TrimSpace(url::QueryValue(r.raw_query, "name")));
  if (!plugins::ValidPluginName(name)) return web::Error(w, "插件名称无效", 400);
  if (env_.dismissed && env_.dismissed(name)) {
    return web::Error(w, "此插件已在远程主机上卸载，可在远程主机的插件页恢复", 422);
  }

  // 4: the archive, read one byte past the limit at most.
  auto body = web::ReadAllLimited(r.body, static_cast<size_t>(kMaxSyncUpload));
  if (!body) {
    if (base::As<web::BodyTooLargeError>(body.error())) {
      return web::Error(w, "插件压缩包为空或超出大小限制", 413);
    }
    return webjson::RequestError(w, base::WithCause("无法读取插件压缩包", body.error()));
  }
  if (body->empty()) return web::Error(w, "插件压缩包为空或超出大小限制", 413);

  // 5-6: the operation lock, tried; the service's state.
  std::mutex& op = env_.op ? *env_.op : own_op_;
  std::unique_lock held(op, std::try_to_lock);
  if (!held.owns_lock()) return web::Error(w, "环境正在执行其他操作，请稍后再试", 409);
  const PluginSyncEnv::State st = State();
  if (st.closing) return web::Error(w, "服务正在关闭", 503);

  // 7-8: unpacked and checked in a staging folder that goes with the request.
  const std::string dir = PluginsDir();
  auto stage = plugins::StageDir::Make(dir, ".sync-stage-");
  if (!stage) return webjson::RequestError(w, stage.error());
  auto m = plugins::InstallArchive(*body, name, stage->path(), env_.version);
  if (!m) return web::Error(w, "插件包校验失败：" + m.error().message(), 400);

  // 9: a host has no desktop for screen or input plugins in a container.
  if (env_.headless && env_.headless() && m->kind != "guest" && ScreenOrInput(*m)) {
    return web::Error(w, "远程主机无图形桌面，不支持需要屏幕或键鼠权限的主机插件", 409);
  }

  // 10-12: host tools stopped, the old copy set aside, the new one renamed in.
  if (env_.close_tools) env_.close_tools();
  const std::string target = dir + "/" + name;
  std::string moved;
  struct stat present {};
  if (::lstat(target.c_str(), &present) == 0) {
    auto aside = SetAsideHostPlugin(env_.config_dir, name, env_.now ? env_.now() : std::chrono::system_clock::now());
    if (!aside) return webjson::RequestError(w, aside.error());
    moved = *aside;
  }
  const std::string unpacked = stage->path() + "/" + name;
  if (::rename(unpacked.c_str(), target.c_str()) != 0) {
    const int e = errno;
    if (!moved.empty()) (void)::rename(moved.c_str(), target.c_str());
    return webjson::RequestError(w, base::PathErr("rename", unpacked, e));
  }

  // 13: host tools again when the environment was ready; the new digest.
  if (st.ready && env_.ensure_tools) (void)env_.ensure_tools();
  RemotePluginSyncEntry e;
  e.name = name;
  e.version = m->version;
  e.kind = m->kind;
  if (auto packed = plugins::ArchivePlugin(target, name)) e.digest = packed->digest;
  e.enabled = true;
  webjson::JSONReply(w, e);
}

}  // namespace tolv::tools::hosttools
