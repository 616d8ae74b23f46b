#include "internal/network/proxyimport/readers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/rooted_dir.h"
#include "internal/network/proxy/source_dns.h"
#include "internal/foundation/yaml/json_bridge.h"
#include "internal/foundation/yaml/yaml.h"

namespace tolv::network::proxyimport {

namespace {

// Whether one element of a path names a reserved device: the part before the
// first "." (and any ":"), without trailing blanks, is one of the device
// names whatever its case.
bool ReservedElement(std::string_view part) {
  size_t cut = part.find_first_of(".:");
  if (cut != std::string_view::npos) part = part.substr(0, cut);
  while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
  std::string upper = base::AsciiUpper(part);
  static const std::set<std::string> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (kNames.contains(upper)) return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
      upper[3] >= '1' && upper[3] <= '9')
    return true;
  // COM and LPT with a superscript digit (¹ ² ³ in UTF-8).
  if (upper.size() == 5 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
      static_cast<unsigned char>(upper[3]) == 0xC2) {
    unsigned char d = static_cast<unsigned char>(upper[4]);
    return d == 0xB9 || d == 0xB2 || d == 0xB3;
  }
  return false;
}

// The folder opened as a confined root and `rel` opened inside it as a path
// descriptor, with its status.
struct Opened {
  platform::RootedDir root;
  platform::UniqueFd fd;
  struct stat st {};
};

base::Result<Opened> OpenInside(const std::string& folder, std::string_view rel) {
  auto root = platform::RootedDir::Open(folder);
  if (!root) return base::Fail(root.error());
  auto fd = root->OpenPath(-1, rel, platform::Resolve::kBeneath, false);
  if (!fd) return base::Fail(fd.error());
  Opened o;
  o.root = std::move(*root);
  o.fd = std::move(*fd);
  if (::fstat(o.fd.get(), &o.st) != 0) o.st.st_mode = 0;
  return o;
}

// The entries of an opened directory descriptor, sorted by name.
base::Result<std::vector<DirEntry>> ListFd(platform::UniqueFd fd) {
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return base::Fail(std::string(kUnreadableDirText));
  (void)fd.release();
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), dir});
    errno = 0;
  }
  bool failed = errno != 0;
  ::closedir(d);
  if (failed) return base::Fail(std::string(kUnreadableDirText));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// The nodes of a parsed provider or configuration: `proxies`, or `payload`
// when that is empty. False when either key is there but is not a list of
// mappings.
bool NodeList(const yaml::Value& doc, std::vector<const yaml::Value*>* out) {
  for (std::string_view key : {"proxies", "payload"}) {
    const yaml::Value* list = doc.find(key);
    if (list == nullptr || list->is_null()) continue;
    if (!list->is_sequence()) return false;
    std::vector<const yaml::Value*> items;
    for (const yaml::Value& item : list->as_sequence()) {
      if (!item.is_mapping() && !item.is_null()) return false;
      items.push_back(&item);
    }
    if (out->empty()) *out = std::move(items);
  }
  return true;
}

// The texts of a YAML list of scalars; false when it is something else.
bool TextList(const yaml::Value& v, std::vector<std::string>* out) {
  if (!v.is_sequence()) return false;
  for (const yaml::Value& item : v.as_sequence()) {
    if (!item.is_scalar() || item.is_null()) return false;
    out->push_back(yaml::Text(item));
  }
  return true;
}

}  // namespace

bool PlainFileName(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\") == std::string_view::npos;
}

std::string JoinRel(std::string_view base, std::string_view rel) {
  if (base.empty()) return paths::Clean(rel);
  return paths::Clean(std::string(base) + "/" + std::string(rel));
}

bool IsLocalPath(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.front() == '\\') return false;
  if (rel.find(':') != std::string_view::npos) return false;
  int depth = 0;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      if (ReservedElement(part)) return false;
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

base::Result<std::string> ReadWithin(const std::string& folder, std::string_view rel) {
  if (!IsLocalPath(rel)) return base::Fail(std::string(kUnsupportedPathText));
  auto opened = OpenInside(folder, rel);
  if (!opened) return base::Fail(opened.error());
  const struct stat& st = opened->st;
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxConfigBytes))
    return base::Fail(std::string(kUnreadableFileText));
  auto file = opened->root.Reopen(opened->fd.get(), O_RDONLY);
  if (!file) return base::Fail(std::string(kUnreadableFileText));
  std::string out;
  out.resize(kMaxConfigBytes + 1);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(file->get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(std::string(kIncompleteReadText));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxConfigBytes) return base::Fail(std::string(kIncompleteReadText));
  out.resize(got);
  return out;
}

base::Result<std::vector<DirEntry>> ListWithin(const std::string& folder, std::string_view rel) {
  if (rel.empty()) {
    auto root = platform::RootedDir::Open(folder);
    if (!root) return base::Fail(std::string(kUnreadableDirText));
    auto fd = root->Reopen(root->fd(), O_RDONLY | O_DIRECTORY);
    if (!fd) return base::Fail(std::string(kUnreadableDirText));
    return ListFd(std::move(*fd));
  }
  if (!IsLocalPath(rel)) return base::Fail(std::string(kUnsupportedPathText));
  auto opened = OpenInside(folder, rel);
  if (!opened || !S_ISDIR(opened->st.st_mode)) return base::Fail(std::string(kUnreadableDirText));
  auto fd = opened->root.Reopen(opened->fd.get(), O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Fail(std::string(kUnreadableDirText));
  return ListFd(std::move(*fd));
}

bool IsAgeEncrypted(std::string_view content) {
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  auto line_then_end = [](std::string_view s, std::string_view line) {
    if (!s.starts_with(line)) return false;
    s.remove_prefix(line.size());
    return s.starts_with("\n") || s.starts_with("\r\n");
  };
  if (line_then_end(content, "age-encryption.org/v1")) return true;
  size_t skip = content.find_first_not_of(" \t\r\n");
  if (skip == std::string_view::npos) return false;
  return line_then_end(content.substr(skip), "-----BEGIN AGE ENCRYPTED FILE-----");
}

bool ProviderPath(const std::string& folder, std::string_view base, std::string_view path,
                  std::string* rel) {
  if (IsLocalPath(path)) {
    *rel = JoinRel(base, path);
    return true;
  }
  if (path.empty() || path.front() != '/') return false;
  auto [inside, ok] = paths::In(paths::Clean(path), folder);
  if (ok && IsLocalPath(inside)) {
    *rel = inside;
    return true;
  }
  std::string clean = paths::Clean(path);
  size_t slash = clean.rfind('/');
  std::string parent = slash == 0 ? "/" : clean.substr(0, slash);
  auto real = paths::Resolve(parent);
  if (!real) return false;
  std::string joined = *real == "/" ? "/" + clean.substr(slash + 1)
                                    : *real + "/" + clean.substr(slash + 1);
  auto [again, ok2] = paths::In(joined, folder);
  if (ok2 && IsLocalPath(again)) {
    *rel = again;
    return true;
  }
  return false;
}

base::Result<NodeDataResult> NodeData(const std::string& folder, std::string_view base,
                                      std::string_view content) {
  auto doc = yaml::Read(content);
  if (!doc || !(doc->is_mapping() || doc->is_null())) return base::Fail(std::string(kInvalidFormatText));
  std::vector<const yaml::Value*> nodes;
  if (!NodeList(*doc, &nodes)) return base::Fail(std::string(kInvalidFormatText));

  std::vector<std::string> dns;
  if (const yaml::Value* d = doc->find("dns"); d != nullptr && d->is_mapping()) {
    std::vector<std::string> list;
    if (const yaml::Value* ns = d->find("proxy-server-nameserver");
        ns != nullptr && TextList(*ns, &list))
      dns = proxy::FilterNodeDNS(list);
  }

  // Providers by name; a record that is not a mapping is a format fault.
  std::map<std::string, std::string> providers;
  if (const yaml::Value* p = doc->find("proxy-providers"); p != nullptr && !p->is_null()) {
    if (!p->is_mapping()) return base::Fail(std::string(kInvalidFormatText));
    for (const yaml::Entry& e : p->as_mapping()) {
      if (!e.value.is_mapping() && !e.value.is_null()) return base::Fail(std::string(kInvalidFormatText));
      std::string path;
      if (const yaml::Value* v = e.value.find("path"); v != nullptr && !v->is_null()) {
        if (!v->is_scalar()) return base::Fail(std::string(kInvalidFormatText));
        path = yaml::Text(*v);
      }
      providers[yaml::Text(e.key)] = std::move(path);
    }
  }

  std::vector<json::Value> list;
  for (const yaml::Value* n : nodes) {
    auto j = yaml::ToJson(*n);
    if (!j) return base::Fail(j.error());
    list.push_back(std::move(*j));
  }

  // Provider documents stay alive while their nodes are converted.
  size_t total = content.size();
  int missed = 0;
  size_t index = 0;
  for (const auto& [name, path] : providers) {
    bool read = false;
    std::string rel;
    if (index++ < kMaxProviders && ProviderPath(folder, base, path, &rel)) {
      if (auto bytes = ReadWithin(folder, rel)) {
        total += bytes->size();
        if (total <= kMaxConfigBytes) {
          auto pdoc = yaml::Read(*bytes);
          std::vector<const yaml::Value*> pnodes;
          if (pdoc && pdoc->is_mapping() && NodeList(*pdoc, &pnodes) && !pnodes.empty()) {
            std::vector<json::Value> converted;
            bool good = true;
            for (const yaml::Value* n : pnodes) {
              auto j = yaml::ToJson(*n);
              if (!j) {
                good = false;
                break;
              }
              converted.push_back(std::move(*j));
            }
            if (good) {
              for (json::Value& v : converted) list.push_back(std::move(v));
              read = true;
            }
          }
        }
      }
    }
    if (!read) ++missed;
  }

  if (list.empty()) {
    auto ss = ShadowsocksNodes(content);
    if (!ss) return base::Fail(ss.error());
    list = std::move(*ss);
  }

  json::Value kept = json::Value::array();
  std::set<std::string> seen;
  for (json::Value& v : list) {
    auto text = json::Write(v);
    if (!text) return base::Fail(text.error());
    if (!seen.insert(*text).second) continue;
    kept.push_back(std::move(v));
  }
  json::Value data = json::Value::object();
  data["proxies"] = std::move(kept);
  if (!dns.empty()) {
    json::Value d = json::Value::object();
    d["proxy-server-nameserver"] = dns;
    data["dns"] = std::move(d);
  }
  auto text = json::Write(data);
  if (!text) return base::Fail(text.error());
  NodeDataResult out;
  out.data = std::move(*text);
  if (missed > 0)
    out.warning = "有 " + std::to_string(missed) +
                  " 份节点列表未能从本机缓存读取，这些节点不会导入。可先在原软件中更新配置，再重新检测。";
  return out;
}

base::Result<std::vector<json::Value>> ShadowsocksNodes(std::string_view content) {
  ServerList list;
  if (json::DecodeLenient(content, list)) return base::Fail("不是受支持的节点配置");
  std::vector<Server> servers = std::move(list.configs);
  if (servers.empty()) {
    Server one;
    if (json::DecodeLenient(content, one) || one.server.empty()) return base::Fail("没有节点");
    servers.push_back(std::move(one));
  }
  if (servers.size() > kMaxServers) return base::Fail("节点过多");

  std::vector<json::Value> out;
  std::map<std::string, int> uses;
  int n = 0;
  for (const Server& s : servers) {
    ++n;
    if (s.server.empty() || s.server_port < 1 || s.server_port > 65535 || s.method.empty() ||
        !s.plugin.empty())
      return base::Fail("节点不完整或插件暂不支持");
    std::string name = s.remarks;
    if (name.empty() && !s.remarks_base64.empty()) {
      std::string_view b64 = s.remarks_base64;
      while (!b64.empty() && b64.back() == '=') b64.remove_suffix(1);
      if (auto decoded = base::Base64Decode(b64, base::Base64Alphabet::RawURL)) name = *decoded;
    }
    if (name.empty()) name = "节点 " + std::to_string(n);
    int k = ++uses[name];
    std::string shown = k >= 2 ? name + " (" + std::to_string(k) + ")" : name;
    json::Value node = json::Value::object();
    node["name"] = shown;
    node["type"] = "ss";
    node["server"] = s.server;
    node["port"] = s.server_port;
    node["cipher"] = s.method;
    node["password"] = s.password;
    if (!s.protocol.empty()) {
      if (s.obfs.empty()) return base::Fail("SSR 混淆字段缺失");
      node["type"] = "ssr";
      node["protocol"] = s.protocol;
      node["obfs"] = s.obfs;
      node["protocol-param"] = s.protocolparam.empty() ? s.protocol_param : s.protocolparam;
      node["obfs-param"] = s.obfsparam.empty() ? s.obfs_param : s.obfsparam;
    }
    out.push_back(std::move(node));
  }
  return out;
}

}  // namespace tolv::network::proxyimport
