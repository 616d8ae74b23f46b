/*
 * Keeps the proxy's configuration in one JSON file under the config directory and works out the
 * path of its control socket. Both loaders, the free Load and StoreReader::Load, pass the file's
 * bytes through ParseStore, so they accept the same content; a file that does not exist gives
 * DefaultStore instead of an error. Save encodes, checks the size and hands over to Write. The
 * socket path comes from a replaceable function and is cached; function and cache each have their
 * own lock, and the two are not held together.
 */
#include "internal/network/proxy/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "internal/foundation/base/stream.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/platform/socket_dir.h"
#include "internal/network/proxy/settings.h"

namespace tolv::network::proxy {

const base::Error& ErrLocalProxyNode() {
  return base::Sentinel<ErrLocalProxyNode>(
      "本机代理端口不能用作节点。请导入原客户端的具体节点，在 Tolv "
      "中按中转到最终出口的顺序重新配置并应用");
}

const base::Error& ErrNodeNeedsRelay() {
  return base::Sentinel<ErrNodeNeedsRelay>("请在代理链中为此节点配置中转");
}

namespace {

constexpr int64_t kStoreLimit = 32 << 20;  // 33,554,432 bytes
constexpr std::string_view kTooLargeText =
    "代理来源配置总大小超过 32 MiB，请减少来源或节点；原配置已保留";

}  // namespace

// A dialer of REJECT marks an imported node whose relay still has to be chosen. A missing or
// non-text dialer reads as empty and so needs none.
bool Node::NeedsRelay() const { return ConfigString(config, "dialer-proxy") == "REJECT"; }

// The view points into config and is valid only while that value lives unchanged. A config that is
// no object, a missing key, a value that is no string and an empty string all give the same empty
// result.
std::string_view ConfigString(const json::Value& config, std::string_view key) {
  if (!config.is_object()) return {};
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

namespace {

// The file as read: auto_port may be absent, which the default depends on.
struct StoreFile {
  int64_t version = 0;
  int64_t port = 0;
  std::optional<bool> auto_port;
  std::string auth;
  std::string revision;
  std::string selected;
  std::vector<std::string> chain;
  std::vector<RouteHop> route_hops;
  std::vector<Source> sources;
  std::map<std::string, json::Raw> exit_policies;
  std::vector<std::string> guest_dns;
  std::vector<std::string> bootstrap_dns;
};

// A new StoreFile member has to be listed here to be decoded, and moved over in ParseStore to
// reach the Store.
constexpr auto JsonFields(const StoreFile*) {
  return json::Fields(
      json::Field("version", &StoreFile::version), json::Field("port", &StoreFile::port),
      json::Field("auto_port", &StoreFile::auto_port), json::Field("auth", &StoreFile::auth),
      json::Field("revision", &StoreFile::revision), json::Field("selected", &StoreFile::selected),
      json::Field("chain", &StoreFile::chain), json::Field("route_hops", &StoreFile::route_hops),
      json::Field("sources", &StoreFile::sources),
      json::Field("exit_policies", &StoreFile::exit_policies),
      json::Field("guest_dns", &StoreFile::guest_dns),
      json::Field("bootstrap_dns", &StoreFile::bootstrap_dns));
}

// An RFC 3339 time of any year from 1 to 9999 (the zero time among them).
// The time itself is not needed, only that the text is one: years beyond
// what a time point holds are checked as if they were the year 2000.
bool ValidTime(std::string& t) {
  // An empty text is replaced in place by the zero time, so the caller's record is changed as well
  // as checked.
  if (t.empty()) {
    t = std::string(kZeroTime);
    return true;
  }
  if (base::ParseRFC3339(t)) return true;
  // The length test protects t[4], and the digit test ensures that stoi below cannot throw.
  if (t.size() < 5 || t[4] != '-' ||
      !std::all_of(t.begin(), t.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  int year = std::stoi(t.substr(0, 4));
  // Within these years the first parse has the final word, so a failure there means a malformed
  // text. Outside them, "0001-01-01T00:00:00Z" is checked as "2000-01-01T00:00:00Z".
  if (year >= 1678 && year <= 2261) return false;
  return base::ParseRFC3339("2000" + t.substr(4)).has_value();
}

}  // namespace

std::string Token() {
  // 24 bytes become 48 hex characters, the exact length ParseStore demands of auth; the two must
  // change together.
  uint8_t b[24];
  if (base::Error e = platform::RandomBytes(b, sizeof b)) {
    // Nothing the proxy does next would be safe without a credential.
    std::abort();
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// Each call draws a new credential, so two default stores are not interchangeable until one of
// them is saved.
Store DefaultStore() {
  Store s;
  s.version = 1;
  s.port = kDefaultPort;
  s.auto_port = true;
  s.auth = Token();
  return s;
}

std::string StorePath(const std::string& config_dir) {
  return paths::Join(config_dir, "proxy/sources.json");
}

base::Result<Store> ParseStore(std::string_view content) {
  if (static_cast<int64_t>(content.size()) > kStoreLimit)
    return base::Fail(std::string(kInvalidStoreText));
  StoreFile f;
  if (base::Error e = json::DecodeLenient(content, f))
    return base::Fail(std::string(kInvalidStoreText));
  if (f.version != 1 || f.port < 1024 || f.port > 65535 || f.auth.size() != 48)
    return base::Fail(std::string(kInvalidStoreText));
  for (Source& src : f.sources) {
    if (!ValidTime(src.updated_at) || !ValidTime(src.attempted_at))
      return base::Fail(std::string(kInvalidStoreText));
    // A null config is let through, and ConfigString answers it with empty text. Arrays, numbers
    // and strings are refused.
    for (const Node& n : src.nodes) {
      if (!n.config.is_object() && !n.config.is_null())
        return base::Fail(std::string(kInvalidStoreText));
    }
  }
  // The policy stays raw text and only its first character is looked at here. The empty test comes
  // first because front() needs at least one character.
  for (const auto& [id, raw] : f.exit_policies) {
    // A policy is a record; anything else is no policy the store can keep.
    if (!raw.text.empty() && raw.text.front() != '{' && raw.text != "null")
      return base::Fail(std::string(kInvalidStoreText));
  }
  Store s;
  s.version = f.version;
  s.port = f.port;
  // A value in the file wins. Without one, a store on kDefaultPort gets true and a store on
  // another port gets false, so a port that was chosen stays fixed.
  s.auto_port = f.auto_port ? *f.auto_port : f.port == kDefaultPort;
  s.auth = std::move(f.auth);
  s.revision = std::move(f.revision);
  s.selected = std::move(f.selected);
  s.chain = std::move(f.chain);
  s.route_hops = std::move(f.route_hops);
  s.sources = std::move(f.sources);
  s.exit_policies = std::move(f.exit_policies);
  s.guest_dns = std::move(f.guest_dns);
  s.bootstrap_dns = std::move(f.bootstrap_dns);
  return s;
}

base::Result<Store> Load(const std::string& config_dir) {
  base::Result<int> fd = detail::OpenRead(StorePath(config_dir));
  if (!fd) {
    // Only a missing file counts as a fresh start. Other failures, such as a denied open, are
    // returned, so an existing configuration is not mistaken for none.
    if (base::Is(fd.error(), base::ErrNotExist())) return DefaultStore();
    return base::Fail(fd.error());
  }
  // Reads one byte past the limit so that ParseStore sees an oversized file as too large, rather
  // than a prefix cut at exactly the limit.
  base::Result<std::string> bytes = detail::ReadAtMost(*fd, kStoreLimit + 1);
  // Closed before the result is looked at, so a failed read does not leak the descriptor.
  detail::CloseFd(*fd);
  if (!bytes) return base::Fail(bytes.error());
  return ParseStore(*bytes);
}

base::Result<std::string> EncodeStore(const Store& s) { return json::EncodeIndented(s); }

base::Error Save(const Store& s, const std::string& config_dir) {
  base::Result<std::string> bytes = EncodeStore(s);
  if (!bytes) return bytes.error();
  // Checked before Write, so the file on disk stays as it was. The limit is the one ParseStore
  // applies, so a store is not saved at a size that could not be loaded again.
  if (static_cast<int64_t>(bytes->size()) > kStoreLimit)
    return base::Error::New(std::string(kTooLargeText));
  return Write(StorePath(config_dir), *bytes);
}

base::Error Write(const std::string& path, std::string_view bytes) {
  platform::WriteOptions o;
  o.durable = true;
  o.unnamed = false;
  o.make_dir_private = true;
  // If no random name can be had, the process id takes its place and the write still goes ahead.
  o.temp_name = [](std::string_view) {
    base::Result<std::string> r = platform::RandomHex(8);
    return ".proxy-" + (r ? *r : std::to_string(::getpid()));
  };
  return platform::WritePrivateFile(path, bytes, o);
}

// ---- Socket paths ----------------------------------------------------------

namespace {

std::mutex g_socket_dir_mu;
SocketDirFunc& SocketDirSlot() {
  // Built on first use inside the function, so the slot is ready even for code that runs during
  // static initialisation.
  static SocketDirFunc f = [](const std::string& config_dir, size_t reserved,
                              bool create) -> base::Result<std::string> {
    return platform::PrivateSocketDir(config_dir, reserved, create);
  };
  return f;
}

std::shared_mutex g_socket_cache_mu;
std::unordered_map<std::string, std::string>& SocketCache() {
  static std::unordered_map<std::string, std::string> m;
  return m;
}

}  // namespace

// Returns the function that was in place, so a caller can put it back. Cached paths are not
// cleared: a directory already looked up keeps its path until a call with create set asks again.
SocketDirFunc SetSocketDirFunc(SocketDirFunc f) {
  std::lock_guard lock(g_socket_dir_mu);
  std::swap(SocketDirSlot(), f);
  return f;
}

base::Result<std::string> WindowsSocket(const std::string& config_dir, bool create) {
  std::string clean = paths::Clean(config_dir);
  // With create set the cache is skipped, because a cached path says nothing about whether the
  // directory exists now.
  if (!create) {
    std::shared_lock lock(g_socket_cache_mu);
    auto it = SocketCache().find(clean);
    if (it != SocketCache().end()) return it->second;
  }
  SocketDirFunc f;
  {
    // The function is copied out and called without the lock, so a slow call does not block
    // others, and the function may itself use SetSocketDirFunc.
    std::lock_guard lock(g_socket_dir_mu);
    f = SocketDirSlot();
  }
  // The 11 bytes reserved are the length of "/proxy.sock", which is joined on below; a change of
  // that name needs a change of this number.
  base::Result<std::string> dir = f(clean, 11, create);
  if (!dir) return base::Fail(dir.error());
  std::string path = paths::Join(*dir, "proxy.sock");
  std::unique_lock lock(g_socket_cache_mu);
  // Only successes are stored, so a directory that could not be found is tried again on the next
  // call.
  SocketCache()[clean] = path;
  return path;
}

// Asks without create, and any failure leads to a path inside the config directory, so callers
// always get a path and no error.
std::string Socket(const std::string& config_dir) {
  base::Result<std::string> p = WindowsSocket(config_dir, false);
  if (p) return *p;
  return paths::Join(config_dir, "proxy/control.sock");
}

std::string LegacyWindowsSocket(const std::string& config_dir) {
  std::string clean = paths::Clean(config_dir);
  std::array<uint8_t, 32> sum = crypto::Sha256(crypto::AsBytes(clean));
  // Only the first 8 of the 32 digest bytes are used, which gives 16 hex characters. Hashing the
  // cleaned path lets different spellings of one directory share a name.
  std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), 8));
  return paths::Join(platform::TempDir(), "tolv-proxy-" + hex + "/control.sock");
}

// ---- Small queries ---------------------------------------------------------

std::string Endpoint(const Store& s) {
  // The result contains the credential. Token's hex characters need no escaping inside a URL.
  return "socks5://tolv:" + s.auth + "@127.0.0.1:" + std::to_string(s.port);
}

// The pointer leads into s and is invalid once s is destroyed or its sources or nodes change. Find
// returns a copy for callers that outlive the store.
const Node* FindNode(const Store& s, std::string_view node_id) {
  for (const Source& src : s.sources)
    for (const Node& n : src.nodes)
      if (n.id == node_id) return &n;
  return nullptr;
}

std::optional<Node> Find(const Store& s, std::string_view node_id) {
  const Node* n = FindNode(s, node_id);
  if (!n) return std::nullopt;
  return *n;
}

int64_t Count(const Store& s) {
  int64_t n = 0;
  for (const Source& src : s.sources) n += static_cast<int64_t>(src.nodes.size());
  return n;
}

std::vector<std::string> CoreDNS(const Store& s) {
  // A configured list replaces the built-in resolver completely; the two are not merged.
  // NodeResolvers follows the same rule.
  if (!s.guest_dns.empty()) return s.guest_dns;
  return {std::string(kBuiltinCoreResolver)};
}

std::vector<std::string> NodeResolvers(const Store& s) {
  if (!s.bootstrap_dns.empty()) return s.bootstrap_dns;
  return {kBuiltinNodeResolvers.begin(), kBuiltinNodeResolvers.end()};
}

// Works on a copy, so the caller's store keeps its route. Chain and hops are cleared so that the
// node is tried alone; whether node_id exists is not checked here.
Store ForNodeValidation(const Store& s, std::string_view node_id) {
  Store c = s;
  c.selected = std::string(node_id);
  c.chain.clear();
  c.route_hops.clear();
  c.validate_pending = true;
  return c;
}

// ---- Cached reading --------------------------------------------------------

namespace detail {

base::Result<int> OpenRead(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from passing to programs started by exec. The caller owns it
  // and must call CloseFd.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErr("open", path, errno));
  return fd;
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

base::Result<FileStamp> StatFd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(base::SysErr("fstat", errno));
  return FileStamp{S_ISREG(st.st_mode), static_cast<int64_t>(st.st_size)};
}

// Reads from the descriptor's current position, so a second read of the same content needs Rewind
// first.
base::Result<std::string> ReadAtMost(int fd, int64_t limit) {
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // The size is only a hint for reserving memory: a file of 100 bytes reserves 101, and a larger
    // file no more than limit. The string still grows if the file does.
    int64_t want = st.st_size + 1;
    if (limit >= 0 && want > limit) want = limit;
    out.reserve(static_cast<size_t>(want));
  }
  base::FdSource in(fd, ::lseek(fd, 0, SEEK_CUR));
  base::StringWriter w(&out);
  base::Result<int64_t> n = base::Copy(in, w, limit);
  if (!n) return base::Fail(n.error());
  return out;
}

base::Error Rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return base::SysErr("seek", errno);
  return {};
}

// Covers at most limit bytes from the current position, so contents that differ only beyond it
// have the same digest.
base::Result<std::array<uint8_t, 32>> DigestAtMost(int fd, int64_t limit) {
  base::Result<std::string> bytes = ReadAtMost(fd, limit);
  if (!bytes) return base::Fail(bytes.error());
  return Digest(*bytes);
}

std::array<uint8_t, 32> Digest(std::string_view bytes) {
  return crypto::Sha256(crypto::AsBytes(bytes));
}

}  // namespace detail

base::Result<std::shared_ptr<const Store>> StoreReader::Load(const std::string& config_dir) {
  auto [value, err] = cache_.Read(
      StorePath(config_dir), kStoreLimit + 1,
      [this](std::string_view bytes) -> std::pair<std::shared_ptr<const Store>, base::Error> {
        // Counts attempts, including those ParseStore refuses.
        ++parses_;
        base::Result<Store> s = ParseStore(bytes);
        if (!s) return {nullptr, s.error()};
        // The store is const because the pointer can be shared among callers; whoever wants to
        // change it must make a copy.
        return {std::make_shared<const Store>(std::move(*s)), {}};
      });
  if (err) {
    // A new default is made on each call while the file is missing, each with its own credential.
    if (base::Is(err, base::ErrNotExist())) return std::make_shared<const Store>(DefaultStore());
    return base::Fail(err);
  }
  return value;
}

}  // namespace tolv::network::proxy
