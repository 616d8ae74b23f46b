#include "internal/network/proxyimport/discover.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/rooted_dir.h"
#include "internal/network/proxy/import.h"
#include "internal/network/proxy/source_dns.h"
#include "internal/network/proxy/store.h"
#include "internal/network/proxyimport/readers.h"
#include "internal/network/proxyimport/surge.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/yaml/yaml.h"

namespace tolv::network::proxyimport {

namespace {

constexpr size_t kMaxEvaluations = 32;
constexpr size_t kMaxProfiles = 64;

constexpr std::string_view kUnreadableText = "无法读取这份配置，请检查文件权限或改为手动导入";
constexpr std::string_view kNoNodesText =
    "这份配置没有可导入的节点，或格式暂不支持；请从原软件导出 Clash/Mihomo 配置";
constexpr std::string_view kTrialFailedText =
    "这份配置没有可导入的节点；请从原软件导出含节点的 Clash/Mihomo 配置";
constexpr std::string_view kNodeDNSHintText =
    "。请在原软件中把节点 DNS（dns.proxy-server-nameserver）改为远程 HTTPS DoH "
    "地址后重新导出，或在 Tolv 中手动添加节点";
constexpr std::string_view kSakuraCatText =
    "SakuraCat 的配置使用私有格式保存，Tolv 不会读取或解密，也不能把它的本机代理端口当作节点。"
    "请通过 SakuraCat 支持的导出入口或服务商用户中心取得个人 Clash/Mihomo 订阅、YAML "
    "或节点分享链接，再通过“添加来源”导入";
constexpr std::string_view kSharedCacheText =
    "检测到共享配置目录。私有缓存不能直接导入；如有服务商提供的明文 YAML "
    "或订阅链接，请使用“添加来源”。";

// The names never offered from FlClash folders, in lower case.
const std::set<std::string, std::less<>>& IgnoredFlClashNames() {
  static const std::set<std::string, std::less<>> names = {"shared_preferences.json",
                                                           "libcachedimagedata.json"};
  return names;
}

bool Ignored(std::string_view name) {
  return IgnoredFlClashNames().contains(base::AsciiLower(name));
}

// The extension of a name in lower case (".yaml"), empty when none.
std::string Ext(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base::AsciiLower(name.substr(dot));
}

bool ConfigExt(std::string_view name) {
  std::string ext = Ext(name);
  return ext == ".yaml" || ext == ".yml" || ext == ".json";
}

// A scalar's text, "" for null; false for a collection.
bool ScalarText(const yaml::Value* v, std::string* out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_scalar()) return false;
  *out = yaml::Text(*v);
  return true;
}

// Whether a regular file `name` sits in `folder`, by the status of the name
// itself (a link is not followed).
bool RegularEntry(const platform::RootedDir& root, std::string_view name) {
  struct stat st;
  std::string n(name);
  return ::fstatat(root.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

enum class Refusal { kNone, kEncrypted, kPrivate };

struct Evaluation {
  bool offered = false;
  Refusal refusal = Refusal::kNone;
  Config config;
};

// The records of a saved-profile list; false when it does not fit.
struct SavedItem {
  std::string uid, name, file, type, url;
};

bool ReadSavedItems(const yaml::Value& doc, std::string_view id_key, std::string* current,
                    std::vector<SavedItem>* items) {
  if (!doc.is_mapping()) return false;
  if (!ScalarText(doc.find("current"), current)) return false;
  const yaml::Value* list = doc.find("items");
  if (list == nullptr || list->is_null()) return true;
  if (!list->is_sequence()) return false;
  for (const yaml::Value& item : list->as_sequence()) {
    SavedItem s;
    if (!item.is_mapping() && !item.is_null()) return false;
    if (!ScalarText(item.find(id_key), &s.uid) || !ScalarText(item.find("name"), &s.name) ||
        !ScalarText(item.find("file"), &s.file) || !ScalarText(item.find("type"), &s.type) ||
        !ScalarText(item.find("url"), &s.url))
      return false;
    items->push_back(std::move(s));
  }
  return true;
}

// One client folder being read.
class FolderScan {
 public:
  FolderScan(const Location& loc, std::string folder, std::string_view key,
             std::vector<Config>& out)
      : loc_(loc), folder_(std::move(folder)), key_(key), out_(out) {}

  void Run() {
    switch (loc_.layout) {
      case Layout::kVerge: return Verge();
      case Layout::kParty: return Party();
      case Layout::kOixCloud: return OixCloud();
      case Layout::kSurge: return Surge();
      case Layout::kNyanpasu: return Nyanpasu();
      case Layout::kSakuraCat: return SakuraCat();
      case Layout::kFlClash: return FlClash();
      case Layout::kClashMi: return ClashMi();
      case Layout::kSharedCache: return SharedCache();
      case Layout::kPlain: break;
    }
    Plain();
  }

 private:
  Evaluation Evaluate(const std::string& rel, std::string_view base, std::string_view name,
                      std::string_view url, bool current) {
    Evaluation e;
    auto bytes = ReadWithin(folder_, rel);
    if (!bytes && base::Is(bytes.error(), base::ErrNotExist())) return e;
    Config& c = e.config;
    c.client = loc_.client;
    c.name = DisplayName(name);
    c.current = current;
    if (!bytes) {
      c.error = kUnreadableText;
    } else if (loc_.layout == Layout::kSurge) {
      auto data = SurgeData(folder_, rel);
      if (data) {
        c.data = std::move(data->data);
        c.warning = std::move(data->warning);
      } else {
        c.error = data.error().message();
      }
    } else if (IsAgeEncrypted(*bytes)) {
      c.error = kAgeRefusalText;
      e.refusal = Refusal::kEncrypted;
    } else if (loc_.layout == Layout::kOixCloud && bytes->starts_with("FLEN")) {
      c.error = kOixPrivateText;
      e.refusal = Refusal::kPrivate;
    } else if (auto data = NodeData(folder_, base, *bytes)) {
      c.data = std::move(data->data);
      c.warning = std::move(data->warning);
    } else {
      c.error = kNoNodesText;
    }
    if (c.error.empty()) TrialImport(c);
    if (auto u = url::Parse(url); u && u->scheme == "https" && !u->host.empty() &&
                                  !u->has_user && !u->has_password && u->fragment.empty() &&
                                  url.find('#') == std::string_view::npos) {
      c.url = std::string(url);
      c.refreshable = true;
    }
    SignConfig(c, JoinRel(folder_, rel), key_);
    e.offered = true;
    return e;
  }

  void TrialImport(Config& c) {
    proxy::Store store;
    proxy::ImportRequest r;
    r.name = c.name;
    r.content = c.data;
    r.id = "preview";
    auto done = proxy::Import(store, r);
    if (done) {
      for (const proxy::Source& s : store.sources) {
        c.nodes += static_cast<int64_t>(s.nodes.size());
        c.skipped += static_cast<int64_t>(s.skipped.size());
      }
      return;
    }
    const base::Error& err = done.error();
    if (base::Is(err, proxy::ErrLocalProxyNode()) || loc_.layout == Layout::kSurge)
      c.error = err.message();
    else if (base::Is(err, proxy::ErrUnsupportedSourceNodeDNS()))
      c.error = err.message() + std::string(kNodeDNSHintText);
    else
      c.error = kTrialFailedText;
  }

  void Append(Evaluation& e) {
    if (e.offered) out_.push_back(std::move(e.config));
  }

  // The fixed report of a folder whose files are not read.
  void Report(std::string_view name, std::string_view error, bool guide, std::string_view path,
              const std::vector<std::string>& extra) {
    Config c;
    c.client = loc_.client;
    c.name = DisplayName(name);
    c.error = error;
    c.migration_guide = guide;
    SignConfig(c, path, key_, extra);
    out_.push_back(std::move(c));
  }

  bool Exists(std::string_view rel) {
    auto root = platform::RootedDir::Open(folder_);
    if (!root) return true;
    auto fd = root->OpenPath(-1, rel, platform::Resolve::kBeneath, false);
    return fd || !base::Is(fd.error(), base::ErrNotExist());
  }

  void Verge() {
    for (std::string_view f : {"clash-verge.yaml", "config.yaml"}) {
      if (!Exists(f)) continue;
      Evaluation e = Evaluate(std::string(f), "", kActiveName, "", true);
      Append(e);
      break;
    }
    auto bytes = ReadWithin(folder_, "profiles.yaml");
    if (!bytes) return;
    auto doc = yaml::Read(*bytes);
    std::string current;
    std::vector<SavedItem> items;
    if (!doc || !ReadSavedItems(*doc, "uid", &current, &items)) return;
    for (size_t i = 0; i < items.size() && i < kMaxProfiles; ++i) {
      const SavedItem& s = items[i];
      if ((s.type != "remote" && s.type != "local") || !PlainFileName(s.file)) continue;
      Evaluation e = Evaluate(JoinRel("profiles", s.file), "", s.name.empty() ? kSavedName : s.name,
                              s.url, s.uid == current);
      Append(e);
    }
  }

  void Party() {
    Evaluation active = Evaluate("work/config.yaml", "work", kActiveName, "", true);
    Append(active);
    auto bytes = ReadWithin(folder_, "profile.yaml");
    if (!bytes) return;
    auto doc = yaml::Read(*bytes);
    std::string current;
    std::vector<SavedItem> items;
    if (!doc || !ReadSavedItems(*doc, "id", &current, &items)) return;
    for (size_t i = 0; i < items.size() && i < kMaxProfiles; ++i) {
      const SavedItem& s = items[i];
      if ((s.type != "remote" && s.type != "local") || !PlainFileName(s.uid) || s.uid == "." ||
          s.uid == "..")
        continue;
      Evaluation e = Evaluate("profiles/" + s.uid + ".yaml", "work",
                              s.name.empty() ? kSavedName : s.name, s.url, s.uid == current);
      Append(e);
    }
  }

  void OixCloud() {
    std::vector<std::string> encrypted, privates;
    std::vector<Config> pending;
    bool success = false;
    for (std::string_view sub : {"", "profiles"}) {
      auto entries = ListWithin(folder_, sub);
      if (!entries) continue;
      size_t count = 0;
      for (const DirEntry& d : *entries) {
        std::string ext = Ext(d.name);
        if (d.dir || Ignored(d.name) ||
            (ext != ".yaml" && ext != ".yml" && ext != ".json" && ext != ".age"))
          continue;
        if (count++ >= kMaxEvaluations) break;
        std::string rel = sub.empty() ? d.name : JoinRel(sub, d.name);
        bool current = sub.empty() && (d.name == "config.yaml" || d.name == "config.json");
        Evaluation e = Evaluate(rel, "", d.name, "", current);
        if (!e.offered) continue;
        if (e.refusal == Refusal::kEncrypted) {
          encrypted.push_back(rel);
        } else if (e.refusal == Refusal::kPrivate) {
          privates.push_back(rel);
        } else if (ext == ".age") {
          // Not age content after all: a ".age" file is never offered.
        } else if (e.config.error.empty()) {
          out_.push_back(std::move(e.config));
          success = true;
        } else {
          pending.push_back(std::move(e.config));
        }
      }
    }
    if (!encrypted.empty()) {
      std::sort(encrypted.begin(), encrypted.end());
      Report(kEncryptedName, kAgeRefusalText, false, JoinRel(folder_, "profiles"), encrypted);
    }
    if (!privates.empty()) {
      std::sort(privates.begin(), privates.end());
      Report(kPrivateName, kOixPrivateText, false, folder_, privates);
    }
    if (encrypted.empty() && privates.empty() && !success)
      for (Config& c : pending) out_.push_back(std::move(c));
  }

  void Surge() {
    auto entries = ListWithin(folder_, "");
    if (!entries) return;
    size_t count = 0;
    for (const DirEntry& d : *entries) {
      if (d.dir || Ext(d.name) != ".conf") continue;
      if (count++ >= kMaxEvaluations) break;
      std::string stem = d.name.substr(0, d.name.size() - 5);
      Evaluation e = Evaluate(d.name, "", stem, "", d.name == loc_.selected);
      Append(e);
    }
  }

  void Nyanpasu() {
    Evaluation first;
    bool done = false;
    for (std::string_view rel : {"runtime/clash-config.yaml", "clash-config.yaml", "clash-verge.yaml"}) {
      Evaluation e = Evaluate(std::string(rel), "", kActiveName, "", true);
      if (!e.offered) continue;
      if (e.config.error.empty()) {
        Append(e);
        done = true;
        break;
      }
      if (!first.offered) first = std::move(e);
    }
    if (!done) Append(first);
    auto bytes = ReadWithin(folder_, "profiles.yaml");
    if (!bytes) return;
    for (const NyanpasuProfile& p : NyanpasuProfiles(*bytes)) {
      Evaluation e = Evaluate(JoinRel("profiles", p.file), "", p.name, p.url, p.current);
      Append(e);
    }
  }

  void SakuraCat() {
    Evaluation e = Evaluate("config.json", "", kActiveName, "", true);
    if (e.offered && e.config.error.empty()) {
      Append(e);
      return;
    }
    auto root = platform::RootedDir::Open(folder_);
    if (!root) return;
    std::vector<std::string> found;
    for (std::string_view name : {"config.json", "offline_cache.json"})
      if (RegularEntry(*root, name)) found.emplace_back(name);
    if (!found.empty()) Report(kPrivateName, kSakuraCatText, false, folder_, found);
  }

  void FlClash() {
    std::string current = FlclashCurrentProfile(folder_);
    for (std::string_view sub : {"", "profiles"}) {
      auto entries = ListWithin(folder_, sub);
      if (!entries) continue;
      size_t count = 0;
      for (const DirEntry& d : *entries) {
        if (d.dir || Ignored(d.name) || !ConfigExt(d.name)) continue;
        if (count++ >= kMaxEvaluations) break;
        std::string rel = sub.empty() ? d.name : JoinRel(sub, d.name);
        bool is_current = false;
        std::string name = d.name;
        if (sub.empty()) {
          is_current = d.name == "config.yaml" || d.name == "config.json" ||
                       d.name == "gui-config.json";
          if (d.name == "config.yaml") name = kActiveName;
        } else {
          std::string stem = d.name.substr(0, d.name.rfind('.'));
          is_current = !current.empty() && stem == current;
        }
        Evaluation e = Evaluate(rel, sub, name, "", is_current);
        if (e.offered && Ext(d.name) == ".json" && !e.config.error.empty()) continue;
        Append(e);
      }
    }
  }

  void ClashMi() {
    struct Profile {
      std::string id, remark, url;
    };
    auto bytes = ReadWithin(folder_, "profiles.json");
    if (!bytes) return;
    auto doc = json::Parse(*bytes);
    if (!doc || !doc->is_object()) return;
    std::string current_id;
    std::vector<Profile> list;
    auto text = [](const json::Value& obj, const char* key, std::string* out) {
      auto it = obj.find(key);
      if (it == obj.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      *out = it->get<std::string>();
      return true;
    };
    if (!text(*doc, "current_id", &current_id)) return;
    if (auto it = doc->find("profiles"); it != doc->end() && !it->is_null()) {
      if (!it->is_array()) return;
      for (const json::Value& p : *it) {
        if (!p.is_object()) return;
        Profile pr;
        if (!text(p, "id", &pr.id) || !text(p, "remark", &pr.remark) || !text(p, "url", &pr.url))
          return;
        list.push_back(std::move(pr));
      }
    }
    auto cur = std::find_if(list.begin(), list.end(),
                            [&](const Profile& p) { return p.id == current_id; });
    if (cur != list.end()) std::rotate(list.begin(), cur, cur + 1);
    for (size_t i = 0; i < list.size() && i < kMaxProfiles; ++i) {
      const Profile& p = list[i];
      std::string ext = Ext(p.id);
      if (!PlainFileName(p.id) || (ext != ".yaml" && ext != ".yml")) continue;
      Evaluation e = Evaluate(JoinRel("profiles", p.id), "", p.remark.empty() ? kSavedName : p.remark,
                              p.url, i == 0);
      Append(e);
    }
  }

  void SharedCache() {
    auto root = platform::RootedDir::Open(folder_);
    if (!root || !RegularEntry(*root, "config.yaml")) return;
    Report(kLocalName, kSharedCacheText, true, JoinRel(folder_, "config.yaml"), {});
  }

  void Plain() {
    auto entries = ListWithin(folder_, "");
    if (!entries) return;
    size_t budget = kMaxEvaluations;
    for (int pass = 0; pass < 2; ++pass) {
      for (const DirEntry& d : *entries) {
        std::string lower = base::AsciiLower(d.name);
        bool first = lower == "config.yaml" || lower == "config.json" || lower == "gui-config.json";
        if ((pass == 0) != first || d.dir || !ConfigExt(d.name)) continue;
        if (budget == 0) return;
        --budget;
        Evaluation e = Evaluate(d.name, "", d.name, "", pass == 0);
        Append(e);
      }
    }
  }

  const Location& loc_;
  std::string folder_;
  std::string_view key_;
  std::vector<Config>& out_;
};

std::string JoinSys(std::string_view system, std::initializer_list<std::string_view> parts) {
  std::string_view sep = system == "windows" ? "\\" : "/";
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!out.empty() && !out.ends_with(sep)) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

std::string DisplayName(std::string_view text) {
  std::string out(base::TrimSpace(text));
  while (out.size() > 60) {
    size_t cut = out.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  if (out.empty()) return std::string(kLocalName);
  return out;
}

void SignConfig(Config& c, std::string_view path, std::string_view key,
                const std::vector<std::string>& extra) {
  std::array<uint8_t, 32> digest = crypto::Sha256(crypto::AsBytes(path));
  c.source_id = "local-" + base::HexEncode(std::string_view(
                               reinterpret_cast<const char*>(digest.data()), 12));
  std::string message;
  auto add = [&](std::string_view s) {
    message.append(s);
    message.push_back('\0');
  };
  add(path);
  add(c.client);
  add(c.name);
  add(c.url);
  add(c.warning);
  add(c.error);
  add(c.current ? "true" : "false");
  add(c.data);
  for (const std::string& e : extra) add(e);
  crypto::SecureBytes mac = crypto::HmacSha256(crypto::AsBytes(key), crypto::AsBytes(message));
  c.id = base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::string FlclashCurrentProfile(const std::string& folder) {
  auto bytes = ReadWithin(folder, "shared_preferences.json");
  if (!bytes) return {};
  auto doc = json::Parse(*bytes);
  if (!doc || !doc->is_object()) return {};
  auto cfg = doc->find("flutter.config");
  if (cfg == doc->end() || !cfg->is_string()) return {};
  auto inner = json::Parse(cfg->get<std::string>());
  if (!inner || !inner->is_object()) return {};
  auto id = inner->find("currentProfileId");
  if (id == inner->end()) return {};
  if (id->is_string()) return id->get<std::string>();
  if (id->is_number()) return id->dump();
  return {};
}

std::vector<NyanpasuProfile> NyanpasuProfiles(std::string_view content) {
  std::vector<NyanpasuProfile> out;
  auto doc = yaml::Read(content);
  if (!doc || !doc->is_mapping()) return out;
  std::set<std::string> current;
  if (const yaml::Value* c = doc->find("current"); c != nullptr) {
    if (c->is_sequence()) {
      for (const yaml::Value& v : c->as_sequence()) {
        if (!v.is_scalar()) return out;
        if (std::string t = v.is_null() ? "" : yaml::Text(v); !t.empty()) current.insert(t);
      }
    } else if (c->is_scalar()) {
      if (std::string t = c->is_null() ? "" : yaml::Text(*c); !t.empty()) current.insert(t);
    } else {
      return out;
    }
  }
  const yaml::Value* items = doc->find("items");
  if (items == nullptr || !items->is_sequence()) return out;
  size_t index = 0;
  for (const yaml::Value& item : items->as_sequence()) {
    if (index++ >= kMaxProfiles) break;
    if (!item.is_mapping()) continue;
    std::string uid, name, type, file, url;
    if (!ScalarText(item.find("uid"), &uid) || !ScalarText(item.find("name"), &name) ||
        !ScalarText(item.find("type"), &type) || !ScalarText(item.find("file"), &file) ||
        !ScalarText(item.find("url"), &url))
      continue;
    std::string pfile, purl;
    if (type == "remote") {
      pfile = file;
      purl = url;
    } else if (type == "local") {
      pfile = file;
    } else if (type == "config") {
      const yaml::Value* cfg = item.find("config");
      if (cfg == nullptr || !cfg->is_mapping()) continue;
      std::string ctype;
      if (!ScalarText(cfg->find("type"), &ctype) || ctype != "file") continue;
      const yaml::Value* src = cfg->find("source");
      if (src == nullptr || !src->is_mapping()) continue;
      std::string stype, sfile, surl;
      if (!ScalarText(src->find("type"), &stype) || !ScalarText(src->find("file"), &sfile) ||
          !ScalarText(src->find("url"), &surl))
        continue;
      if (stype == "remote") {
        pfile = sfile;
        purl = surl;
      } else if (stype == "local") {
        const yaml::Value* binding = src->find("binding");
        if (binding == nullptr || !binding->is_mapping() ||
            !ScalarText(binding->find("file"), &pfile))
          continue;
      } else {
        continue;
      }
    } else {
      continue;
    }
    if (!PlainFileName(pfile)) continue;
    out.push_back({pfile, name.empty() ? std::string(kSavedName) : name, purl,
                   current.contains(uid)});
  }
  return out;
}

std::vector<Location> Locations(std::string_view system, const std::string& home,
                                const std::string& data_in, const std::string& config_in) {
  auto J = [&](std::initializer_list<std::string_view> parts) { return JoinSys(system, parts); };
  bool win = system == "windows";
  bool mac = system == "darwin";
  std::string config = config_in.empty() ? J({home, ".config"}) : config_in;
  std::string data = data_in;
  if (data.empty())
    data = win ? J({home, "AppData", "Roaming"})
               : mac ? J({home, "Library", "Application Support"}) : J({home, ".local", "share"});
  std::string apps = (win || mac) ? data : config;
  std::string nyanpasu =
      (win || mac) ? J({data, "Clash Nyanpasu", "config"}) : J({config, "clash-nyanpasu"});
  std::vector<Location> out = {
      {"FlClash", J({data, "com.follow.clash"}), Layout::kFlClash, ""},
      {"FlClash for oixCloud", J({data, "com.oixcloud.clash"}), Layout::kOixCloud, ""},
      {"Clash Verge Rev", J({data, "io.github.clash-verge-rev.clash-verge-rev"}), Layout::kVerge, ""},
      {"Clash Neo", J({data, "io.github.clash-neo"}), Layout::kVerge, ""},
      {"Clash Party", J({apps, "mihomo-party"}), Layout::kParty, ""},
      {"Clash Nyanpasu", nyanpasu, Layout::kNyanpasu, ""},
      {"Clash Verge", J({config, "clash-verge"}), Layout::kVerge, ""},
      {"Clash / ClashX", J({config, "clash"}), Layout::kPlain, ""},
      {"Mihomo", J({config, "mihomo"}), Layout::kPlain, ""},
      {"ShadowsocksR", J({config, "shadowsocksr"}), Layout::kPlain, ""},
      {"Shadowsocks", J({config, "shadowsocks"}), Layout::kPlain, ""},
  };
  if (std::string home_nyanpasu = J({home, ".config", "clash-nyanpasu"}); home_nyanpasu != nyanpasu)
    out.push_back({"Clash Nyanpasu", home_nyanpasu, Layout::kNyanpasu, ""});
  if (mac) {
    std::string meta = J({home, ".config", "clash.meta"});
    out.push_back({"ClashX Meta", meta, Layout::kPlain, ""});
    if (std::string meta2 = J({config, "clash.meta"}); meta2 != meta)
      out.push_back({"ClashX Meta", meta2, Layout::kPlain, ""});
    out.push_back({"ShadowsocksX-NG", J({home, ".ShadowsocksX-NG"}), Layout::kPlain, ""});
    out.push_back({"Vortex (蓝天云 / SakuraCat)", J({home, ".config", "com.vortex.helper"}),
                   Layout::kSharedCache, ""});
    for (Location& l : SurgeProfileDirectories(home)) out.push_back(std::move(l));
  }
  if (win) {
    out.push_back({"FlClash", J({data, "com.follow", "FlClash"}), Layout::kFlClash, ""});
    out.push_back({"FlClash", J({data, "com.follow", "clash"}), Layout::kFlClash, ""});
    out.push_back({"FlClash for oixCloud", J({data, "com.oixcloud", "FlClash"}), Layout::kOixCloud, ""});
    out.push_back({"FlClash for oixCloud", J({data, "com.follow", "FlClash for oixCloud"}),
                   Layout::kOixCloud, ""});
    out.push_back({"SakuraCat", J({data, "SakuraCat", "SakuraCat"}), Layout::kSakuraCat, ""});
    out.push_back({"Clash Mi", J({data, "clashmi", "clashmi"}), Layout::kClashMi, ""});
    out.push_back({"Clash / Mihomo", J({home, ".config", "clash"}), Layout::kPlain, ""});
    out.push_back({"Clash Verge", J({home, ".config", "clash-verge"}), Layout::kVerge, ""});
    out.push_back({"ShadowsocksR", J({data, "ShadowsocksR"}), Layout::kPlain, ""});
  }
  return out;
}

std::vector<Config> Scan(const std::vector<Location>& locations, std::string_view key) {
  std::vector<Config> out;
  std::set<std::string> seen;
  for (const Location& loc : locations) {
    auto real = paths::Resolve(loc.directory);
    if (!real || !seen.insert(*real).second) continue;
    FolderScan(loc, *real, key, out).Run();
  }
  std::stable_sort(out.begin(), out.end(), [](const Config& a, const Config& b) {
    bool ea = !a.error.empty(), eb = !b.error.empty();
    if (ea != eb) return !ea;
    return a.current && !b.current;
  });
  return out;
}

base::Result<std::vector<Config>> Discover(std::string_view key) {
  std::string home = platform::HomeDir();
  if (home.empty()) return base::Fail(std::string(kNoHomeText));
  const char* data = ::getenv("XDG_DATA_HOME");
  const char* config = ::getenv("XDG_CONFIG_HOME");
  return Scan(Locations("linux", home, data ? data : "", config ? config : ""), key);
}

base::Result<std::string> EncodeConfigs(const std::vector<Config>& configs) {
  return json::Encode(ConfigList{configs});
}

}  // namespace tolv::network::proxyimport
