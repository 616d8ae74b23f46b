#include "internal/tools/hosttools/guest_plugins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/tools/hosttools/dir_names.h"
#include "internal/tools/hosttools/external.h"
#include "internal/tools/hosttools/wording.h"
#include "internal/tools/plugins/archive.h"

namespace tolv::tools::hosttools {

namespace guest_plugin_files {
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}  // namespace guest_plugin_files

namespace {

constexpr std::chrono::seconds kGuestStepsLimit{60};
constexpr std::chrono::seconds kCatalogMarketLimit{5};
constexpr std::chrono::seconds kRefreshLimit{10};
constexpr std::string_view kStudioPlugin = "tolv-plugin";

const base::Error& ErrPluginTooLarge() {
  return base::Sentinel<ErrPluginTooLarge>("the plugin is too large");
}

// The whole of a regular file opened beneath a folder without following a
// link; false in plain when it is not a regular file.
base::Result<std::string> ReadPackedFile(int dirfd, const std::string& name, const std::string& rel,
                                         bool& plain) {
  plain = false;
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return std::string();
    return base::Fail(base::PathErr("open", rel, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::string();
  }
  plain = true;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::Fail(base::PathErr("read", rel, err));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > kMaxGuestPluginTar) break;
  }
  ::close(fd);
  return bytes;
}

// Packs the folder open as dirfd (rel is its path below the plugin folder,
// "" at the top) into tar, depth first in lexical order.
base::Error PackGuestFolder(int dirfd, const std::string& rel, std::string& tar) {
  auto names = SortedEntryNames(::dup(dirfd), rel.empty() ? "." : rel);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    if (rel.empty() && (name == "plugin.json" || name == "i18n.json")) continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return base::PathErr("lstat", path, errno);
    if (S_ISDIR(st.st_mode)) {
      plugins::AppendTarEntry(tar, path + "/", '5', {}, 0755);
      const int sub =
          ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
          return base::Error::New(path + " is not a plain file");
        return base::PathErr("open", path, errno);
      }
      base::Error err = PackGuestFolder(sub, path, tar);
      ::close(sub);
      if (err) return err;
      continue;
    }
    if (!S_ISREG(st.st_mode)) return base::Error::New(path + " is not a plain file");
    if (tar.size() + static_cast<uint64_t>(st.st_size) > kMaxGuestPluginTar)
      return ErrPluginTooLarge();
    bool plain = false;
    auto bytes = ReadPackedFile(dirfd, name, path, plain);
    if (!bytes) return bytes.error();
    if (!plain) return base::Error::New(path + " is not a plain file");
    if (tar.size() + bytes->size() > kMaxGuestPluginTar) return ErrPluginTooLarge();
    plugins::AppendTarEntry(tar, path, '0', *bytes, 0755);
  }
  return {};
}

std::vector<std::string> GuestShellArgv(std::string_view script, std::vector<std::string> words) {
  std::vector<std::string> argv = {"sh", "-c", std::string(script), "sh"};
  for (std::string& w : words) argv.push_back(std::move(w));
  return argv;
}

// "<what>: <cause>: <output>" of a guest step that failed to run or exited
// with a non-zero status.
base::Error GuestStepError(std::string_view what, const base::Result<GuestCommandResult>& ran) {
  if (!ran)
    return base::WithCause(std::string(what) + ": " + ran.error().message() + ": ", ran.error());
  const std::string status =
      ran->exit_code < 0 ? "signal: killed" : "exit status " + std::to_string(ran->exit_code);
  const std::string output(base::TrimSpace(ran->out + ran->err));
  return base::Error::New(std::string(what) + ": " + status + ": " + output);
}

bool GuestStepFailed(const base::Result<GuestCommandResult>& ran) {
  return !ran || ran->exit_code != 0;
}

bool LstatExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool LeftOutOfCatalog(std::string_view name) {
  return name == kStudioPlugin || name == "use-tolv" ||
         CheckWording(mcp::Value{{"name", std::string(name)}}).has_value();
}

bool CatalogHasView(const std::optional<HostContributesView>& c) { return c && !c->views.empty(); }
bool CatalogHasServer(const std::optional<HostContributesView>& c) {
  return !c || !c->mcp_servers.empty();
}

}  // namespace

std::string GuestPluginFolder(std::string_view plugin) {
  if (plugin == kStudioPlugin) return "plugin-studio";
  if (!CheckWording(mcp::Value{{"name", std::string(plugin)}})) return std::string(plugin);
  return "plugin-" + crypto::Sha256Hex(plugin).substr(0, 12);
}

base::Result<PackedPlugin> PackPluginWithExtra(const std::string& dir,
                                               const std::map<std::string, std::string>& extra) {
  const int top = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return base::Fail(base::PathErr("open", dir, errno));
  std::string tar;
  base::Error err = PackGuestFolder(top, "", tar);
  ::close(top);
  if (err) return base::Fail(err);
  for (const auto& [name, bytes] : extra) {  // a std::map is sorted by name
    if (tar.size() + bytes.size() > kMaxGuestPluginTar) return base::Fail(ErrPluginTooLarge());
    plugins::AppendTarEntry(tar, name, '0', bytes, 0644);
  }
  plugins::FinishTar(tar);
  std::string digest = crypto::Sha256Hex(tar);
  return PackedPlugin{std::move(tar), std::move(digest)};
}

std::string GuestPluginSettingsFile(const std::vector<std::string>& entries) {
  std::string out = "set --";
  for (const std::string& e : entries) out += " " + base::ShellSingleQuote(e);
  out += " \"$@\"\n";
  return out;
}

std::string NeutralCatalogText(std::string_view text) {
  if (text.empty()) return {};
  if (CheckWording(mcp::Value{{"name", "t"}, {"description", std::string(text)}})) return {};
  return std::string(text);
}

plugins::I18n NeutralCatalogI18n(const plugins::I18n& i18n) {
  plugins::I18n out;
  for (const auto& [lang, t] : i18n) {
    plugins::LocalizedText n{NeutralCatalogText(t.display_name), NeutralCatalogText(t.description)};
    if (n.display_name.empty() && n.description.empty()) continue;
    out.emplace(lang, std::move(n));
  }
  return out;
}

std::string_view GuestPluginScript(std::string_view name) {
  for (const auto& [path, bytes] : guest_plugin_files::EmbeddedFiles()) {
    if (path == name) return bytes;
  }
  return {};
}

GuestPlugins::GuestPlugins(GuestPluginsEnv env) : env_(std::move(env)) {}

GuestPlugins::~GuestPlugins() {
  std::unique_ptr<base::TaskGroup> tasks;
  {
    std::lock_guard lock(mu_);
    tasks = std::move(tasks_);
  }
  if (tasks) tasks->Close();
}

base::Context GuestPlugins::Lifetime() const {
  return env_.lifetime ? env_.lifetime() : base::Context::Background();
}

base::Result<proc::Command> GuestPlugins::Command(const base::Context& ctx, const std::string& dir,
                                                  const plugins::Manifest& m) {
  const std::string project = env_.guest_project_dir ? env_.guest_project_dir() : std::string();
  auto expanded = ExpandCommand(m.ServerCommand(), project);
  if (!expanded) return base::Fail(expanded.error());
  if (expanded->empty()) return base::Fail(base::Error::New("the plugin has no MCP server"));

  std::vector<std::string> settings;
  if (env_.settings_env) {
    auto got = env_.settings_env(ctx, m);
    if (!got) return base::Fail(got.error());
    settings = std::move(*got);
  }

  std::map<std::string, std::string> extra;
  if (m.name == kStudioPlugin) extra["market-catalog.json"] = CatalogJSON(&ctx);
  auto packed = PackPluginWithExtra(dir, extra);
  if (!packed) return base::Fail(packed.error());

  if (!env_.runner) return base::Fail(base::Error::New("environment is not running"));
  GuestRunner& runner = *env_.runner;
  const std::string folder = ".local/share/plugins/" + GuestPluginFolder(m.name);
  auto [steps, cancel] = base::WithTimeout(ctx, kGuestStepsLimit);
  struct Release {
    base::CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};
  // Each step's own limit is the shared one; steps ends them all at once.
  constexpr std::chrono::milliseconds kStepLimit = kGuestStepsLimit;

  GuestCommand read;
  read.argv = GuestShellArgv("cat -- \"$HOME/$1/.digest\" 2>/dev/null || true", {folder});
  read.limit = kStepLimit;
  read.out_limit = 4096;
  auto current = runner.Run(steps, read);
  const std::string guest_digest =
      current && current->exit_code == 0 ? std::string(base::TrimSpace(current->out)) : "";

  if (guest_digest != packed->digest) {
    GuestCommand copy;
    copy.argv = GuestShellArgv(GuestPluginScript("copy_plugin.sh"), {folder, packed->digest});
    copy.input = std::move(packed->tar);
    copy.limit = kStepLimit;
    auto copied = runner.Run(steps, copy);
    if (GuestStepFailed(copied)) return base::Fail(GuestStepError("copying the plugin", copied));
  }

  std::string flag = "0";
  if (!settings.empty()) {
    GuestCommand write;
    write.argv = GuestShellArgv(GuestPluginScript("write_settings.sh"), {folder});
    write.input = GuestPluginSettingsFile(settings);
    write.limit = kStepLimit;
    auto written = runner.Run(steps, write);
    if (GuestStepFailed(written))
      return base::Fail(GuestStepError("writing the plugin's settings", written));
    flag = "1";
  }

  std::vector<std::string> words = {folder, flag};
  words.insert(words.end(), expanded->begin(), expanded->end());
  auto process =
      runner.Process(GuestShellArgv(GuestPluginScript("start_plugin.sh"), std::move(words)));
  if (!process) return base::Fail(process.error());
  process->err = proc::Sink::Null();
  return process;
}

std::string GuestPlugins::CatalogJSON(const base::Context* ctx) {
  HostMarket::Listing listing;
  if (env_.market_cached) listing = env_.market_cached(ctx ? *ctx : base::Context::Background());
  if (listing.entries.empty() && ctx != nullptr && env_.market_entries) {
    auto [asked, cancel] = base::WithTimeout(*ctx, kCatalogMarketLimit);
    HostMarket::Listing fresh = env_.market_entries(asked);
    cancel();
    if (!fresh.err && !fresh.entries.empty()) listing = std::move(fresh);
  }

  std::map<std::string, HostPluginView> installed;
  if (env_.installed) {
    for (HostPluginView& p : env_.installed()) {
      if (!p.built_in) installed.emplace(p.name, std::move(p));
    }
  }

  std::map<std::string, GuestCatalogEntry> entries;
  for (const plugins::MarketEntry& e : listing.entries) {
    if (LeftOutOfCatalog(e.name) || entries.contains(e.name)) continue;
    GuestCatalogEntry c;
    c.name = e.name;
    c.display_name = NeutralCatalogText(e.display_name);
    c.description = NeutralCatalogText(e.description);
    c.i18n = NeutralCatalogI18n(e.i18n);
    c.version = e.version;
    c.categories = plugins::ShownCategories(e.categories);
    c.permissions = e.permissions.value_or(std::vector<std::string>{});
    c.target = e.kind == "guest" ? "workspace" : "local";
    c.supported = e.Supported(env_.platform);
    c.has_view = e.contributes && !e.contributes->views.empty();
    c.has_mcp = !e.contributes || !e.contributes->mcp_servers.empty();
    if (auto at = installed.find(e.name); at != installed.end()) {
      c.installed = true;
      c.installed_version = at->second.version;
    }
    entries.emplace(c.name, std::move(c));
  }
  for (const auto& [name, p] : installed) {
    if (LeftOutOfCatalog(name) || entries.contains(name)) continue;
    GuestCatalogEntry c;
    c.name = name;
    c.installed = true;
    c.display_name = NeutralCatalogText(p.display_name);
    c.description = NeutralCatalogText(p.description);
    c.i18n = NeutralCatalogI18n(p.i18n);
    c.version = p.version;
    c.installed_version = p.version;
    c.categories = p.categories;
    c.permissions = p.permissions;
    c.target = p.kind == "guest" ? "workspace" : "local";
    c.supported = p.supported;
    c.has_view = CatalogHasView(p.contributes);
    c.has_mcp = CatalogHasServer(p.contributes);
    entries.emplace(name, std::move(c));
  }

  GuestCatalog catalog;
  for (auto& [name, c] : entries) catalog.plugins.push_back(std::move(c));
  if (listing.fetched != std::chrono::system_clock::time_point{}) {
    catalog.updated_at =
        base::FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(listing.fetched));
  }
  auto text = json::EncodeIndented(catalog);
  if (!text) return "{\n  \"plugins\": [],\n  \"updated_at\": \"\"\n}\n";
  return *text + "\n";
}

void GuestPlugins::RefreshCatalogAsync() {
  if (env_.client_only) return;
  const GuestPluginsEnv::State st = env_.state ? env_.state() : GuestPluginsEnv::State{};
  if (!st.ready || st.closing) return;
  if (!LstatExists(env_.config_dir + "/plugins/" + std::string(kStudioPlugin))) return;
  if (!env_.runner) return;

  std::lock_guard lock(mu_);
  if (!tasks_) tasks_ = std::make_unique<base::TaskGroup>(Lifetime());
  running_++;
  base::Error started = tasks_->Go([this, group = &tasks_->context()] {
    auto [ctx, cancel] = base::WithTimeout(*group, kRefreshLimit);
    GuestCommand write;
    write.input = CatalogJSON(&ctx);
    write.argv =
        GuestShellArgv(GuestPluginScript("write_catalog.sh"), {std::string(kStudioGuestFolder)});
    write.limit = kRefreshLimit;
    (void)env_.runner->Run(ctx, write);
    cancel();
    std::lock_guard done(mu_);
    running_--;
    idle_.notify_all();
  });
  if (started) running_--;
}

void GuestPlugins::WaitRefreshes() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace tolv::tools::hosttools
