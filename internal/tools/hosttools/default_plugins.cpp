#include "internal/tools/hosttools/default_plugins.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/tools/plugins/archive.h"
#include "internal/tools/plugins/market.h"
#include "internal/foundation/records/private.h"

namespace tolv::tools::hosttools {

namespace {

constexpr std::string_view kLogSource = "host-tools";
constexpr int64_t kMaxRecordBytes = 1 << 20;

void Warn(const std::string& text) { eventlog::Log("warn", kLogSource, text); }

// 0: missing, 1: there, -1: cannot be examined.
int Present(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

}  // namespace

DefaultPluginState::DefaultPluginState(DefaultPluginsEnv env) : env_(std::move(env)) {}

std::string DefaultPluginState::File() const { return env_.config_dir + "/" + std::string(kDefaultPluginsFile); }
std::string DefaultPluginState::Dir() const { return env_.config_dir + "/plugins"; }

std::string DefaultPluginState::Now() const {
  auto t = env_.now ? env_.now() : std::chrono::system_clock::now();
  return base::FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(t));
}

bool DefaultPluginState::Runs(const plugins::Manifest& m) const {
  return m.Supported(env_.platform) && m.Unavailable(env_.version, true).empty();
}

DefaultPluginRecords DefaultPluginState::Read() {
  DefaultPluginRecords r;
  if (records::ReadPrivateLenient(File(), r, kMaxRecordBytes)) return {};
  return r;
}

base::Error DefaultPluginState::Write(const DefaultPluginRecords& r) {
  DefaultPluginRecords out = r;
  out.version = 1;
  return records::WritePrivate(File(), out);
}

void DefaultPluginState::Ensure() {
  if (!env_.deploys) return;
  std::lock_guard lock(mu_);
  DefaultPluginRecords records;
  if (Present(File()) != 0) {
    if (base::Error err = records::ReadPrivateLenient(File(), records, kMaxRecordBytes)) {
      Warn("default-plugins.json cannot be read; bundled plugins are left as they are");
      return;
    }
  }
  const std::string now = Now();
  bool changed = false;
  auto deployed = [&](const plugins::DefaultPlugin& p, const std::string& digest) {
    records.plugins[p.manifest.name] = {p.manifest.version, digest, false, now};
    changed = true;
  };
  for (const auto& p : env_.set.All()) {
    const std::string& name = p.manifest.name;
    if (!Runs(p.manifest)) continue;
    DefaultPluginRecord& rec = records.plugins[name];
    if (rec.dismissed) continue;
    const std::string folder = Dir() + "/" + name;
    const int present = Present(folder);
    if (present < 0) continue;
    if (present == 0) {
      auto digest = env_.set.Install(name, Dir());
      if (!digest) {
        Warn("default plugin " + name + " install error=" + digest.error().message());
        continue;
      }
      deployed(p, *digest);
      continue;
    }
    if (!rec.installed_version.empty()) {
      auto order = plugins::CompareVersions(p.manifest.version, rec.installed_version);
      if (!order.ok || order.order <= 0 || rec.deployed_sha256.empty()) continue;
      auto archive = plugins::ArchivePlugin(folder, name);
      if (!archive || archive->digest != rec.deployed_sha256) continue;  // the user changed the copy
      auto aside = SetAsideHostPlugin(env_.config_dir, name, env_.now ? env_.now() : std::chrono::system_clock::now());
      if (!aside) {
        Warn("default plugin " + name + " set-aside error=" + aside.error().message());
        continue;
      }
      auto digest = env_.set.Install(name, Dir());
      if (!digest) {
        (void)::rename(aside->c_str(), folder.c_str());
        Warn("default plugin " + name + " upgrade error=" + digest.error().message());
        continue;
      }
      deployed(p, *digest);
      continue;
    }
    // A folder this pass did not install: adopted, never upgraded.
    auto manifest = plugins::LoadManifest(folder);
    records.plugins[name] = {manifest ? manifest->version : std::string(), "", false, now};
    changed = true;
  }
  // Records made only by looking them up are not kept.
  for (auto it = records.plugins.begin(); it != records.plugins.end();) {
    const DefaultPluginRecord& r = it->second;
    if (r.installed_version.empty() && r.deployed_sha256.empty() && !r.dismissed && r.updated_at.empty()) {
      it = records.plugins.erase(it);
    } else {
      ++it;
    }
  }
  if (changed) {
    if (base::Error err = Write(records)) Warn("write default-plugins.json error=" + err.message());
  }
}

bool DefaultPluginState::Dismissed(std::string_view name) {
  if (!env_.set.ByName(name)) return false;
  std::lock_guard lock(mu_);
  auto records = Read();
  auto it = records.plugins.find(std::string(name));
  return it != records.plugins.end() && it->second.dismissed;
}

void DefaultPluginState::MarkDismissed(std::string_view name, bool dismissed) {
  if (!env_.set.ByName(name)) return;
  std::lock_guard lock(mu_);
  auto records = Read();
  DefaultPluginRecord& rec = records.plugins[std::string(name)];
  rec.dismissed = dismissed;
  rec.updated_at = Now();
  if (base::Error err = Write(records)) Warn("update default-plugins.json error=" + err.message());
}

base::Error DefaultPluginState::Restore(std::string_view name, bool replace) {
  auto p = env_.set.ByName(name);
  if (!p) return base::Error::New("没有找到这个默认插件");
  if (!p->manifest.Supported(env_.platform)) return base::Error::New("这个插件不支持此系统");
  if (!p->manifest.Unavailable(env_.version, true).empty()) return base::Error::New("需要更新 Tolv 才能安装这个插件");
  const std::string folder = Dir() + "/" + std::string(name);
  std::optional<std::string> aside;
  if (Present(folder) != 0) {
    if (!replace) return base::Error::New("这个插件已经安装");
    if (env_.stop_tools) env_.stop_tools();
    auto moved = SetAsideHostPlugin(env_.config_dir, name, env_.now ? env_.now() : std::chrono::system_clock::now());
    if (!moved) return moved.error();
    aside = *moved;
  }
  auto digest = env_.set.Install(name, Dir());
  if (!digest) {
    if (aside) (void)::rename(aside->c_str(), folder.c_str());
    return digest.error();
  }
  {
    std::lock_guard lock(mu_);
    auto records = Read();
    records.plugins[std::string(name)] = {p->manifest.version, *digest, false, Now()};
    if (base::Error err = Write(records)) Warn("write default-plugins.json error=" + err.message());
  }
  if (env_.record_on) (void)env_.record_on(std::string(name), true);
  return {};
}

std::vector<HostDefaultPluginView> DefaultPluginState::DismissedViews(const std::set<std::string>& installed) {
  DefaultPluginRecords records;
  {
    std::lock_guard lock(mu_);
    records = Read();
  }
  std::vector<HostDefaultPluginView> out;
  for (const auto& p : env_.set.All()) {
    const plugins::Manifest& m = p.manifest;
    if (installed.count(m.name) != 0) continue;
    auto it = records.plugins.find(m.name);
    if (it == records.plugins.end() || !it->second.dismissed) continue;
    HostDefaultPluginView v;
    v.name = m.name;
    v.display_name = m.display_name;
    v.version = m.version;
    v.description = m.description;
    v.i18n = p.i18n;
    v.kind = m.kind;
    v.permissions = m.permission_list();
    v.categories = plugins::ShownCategories(m.categories);
    v.contributes = HostContributes(m);
    v.supported = Runs(m);
    out.push_back(std::move(v));
  }
  return out;
}

std::string DefaultPluginState::UpdateVersion(std::string_view name, std::string_view installed_version) const {
  auto p = env_.set.ByName(name);
  if (!p) return {};
  if (installed_version.empty()) return p->manifest.version;
  auto order = plugins::CompareVersions(p->manifest.version, installed_version);
  return order.ok && order.order > 0 ? p->manifest.version : std::string();
}

}  // namespace tolv::tools::hosttools
