// The proxy store: the one private record, proxy/sources.json under the
// configuration directory, from which everything the managed proxy does
// follows. It holds the sources with their nodes, the route the user chose,
// the core's listener credential, the exit policies and the DNS lists.
//
// Load and Save read and write it; Write is the private atomic writer of
// every file of the managed proxy; StoreReader reads it again only when the
// file changed. The route operations are in routes.h, the import in
// import.h, the core configuration in core_config.h.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::network::proxy {

// "The local proxy port of this machine cannot be a node": a server that is
// this machine, or a route through one. Recognised with base::Is.
const base::Error& ErrLocalProxyNode();
// A node whose imported chain needs a relay hop was asked to be the first
// hop or the only node. Recognised with base::Is.
const base::Error& ErrNodeNeedsRelay();

// The text of a store that cannot be used.
inline constexpr std::string_view kInvalidStoreText = "Tolv 代理配置无效，请恢复私有配置备份";

// An automatic relay group: the core picks one of its candidates by
// failover ("fallback") or lowest delay ("url-test"). Candidates are every
// usable node of source_id, or exactly node_ids.
struct RelayGroup {
  std::string strategy;
  std::string source_id;
  std::vector<std::string> node_ids;
  friend bool operator==(const RelayGroup&, const RelayGroup&) = default;
};

// One hop of a route: a fixed node, or an automatic relay group.
struct RouteHop {
  std::string node_id;
  std::optional<RelayGroup> relay;
  friend bool operator==(const RouteHop&, const RouteHop&) = default;
};

// One usable node. config is the core's own proxy entry: an object whose
// name is the node id; its dialer-proxy names the node or group this node
// connects through, or "REJECT" for a node that needs a relay hop first.
struct Node {
  std::string id;
  std::string name;
  std::string type;
  json::Value config;

  // True when the node's dialer-proxy is the text "REJECT".
  bool NeedsRelay() const;
  friend bool operator==(const Node&, const Node&) = default;
};

// An entry of a source that was not imported, with the reason the user sees.
struct NodeIssue {
  int64_t index = 0;  // position in the source material, from 1
  std::string name;
  std::string type;
  std::string reason;
  friend bool operator==(const NodeIssue&, const NodeIssue&) = default;
};

// The zero time as the store writes it.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

struct Source {
  std::string id;
  std::string name;
  std::string url;
  int64_t interval_hours = 0;
  // RFC 3339 times; kZeroTime when never set.
  std::string updated_at{kZeroTime};
  std::string attempted_at{kZeroTime};
  std::string error;
  std::string usage;
  std::vector<Node> nodes;
  std::vector<NodeIssue> skipped;
  std::map<std::string, RelayGroup> relays;
  std::vector<std::string> node_dns;
  friend bool operator==(const Source&, const Source&) = default;
};

struct Store {
  int64_t version = 1;
  int64_t port = 17896;
  bool auto_port = true;
  std::string auth;
  std::string revision;
  std::string selected;
  std::vector<std::string> chain;
  std::vector<RouteHop> route_hops;
  std::vector<Source> sources;
  // Exit policy per node id, kept as written: the record belongs to the
  // egress safety, which reads and writes it.
  std::map<std::string, json::Raw> exit_policies;
  std::vector<std::string> guest_dns;
  std::vector<std::string> bootstrap_dns;
  // Only in the trial copy of ForNodeValidation: the old-style route walk
  // stops at a node that needs a relay instead of failing. Never stored.
  bool validate_pending = false;

  friend bool operator==(const Store&, const Store&) = default;
};

// ---- Field tables (the JSON form of the records) ---------------------------

constexpr auto JsonFields(const RelayGroup*) {
  return json::Fields(json::Field("strategy", &RelayGroup::strategy),
                      json::Field("source_id", &RelayGroup::source_id, json::OmitEmpty),
                      json::Field("node_ids", &RelayGroup::node_ids, json::OmitEmpty));
}

constexpr auto JsonFields(const RouteHop*) {
  return json::Fields(json::Field("node_id", &RouteHop::node_id, json::OmitEmpty),
                      json::Field("relay", &RouteHop::relay, json::OmitEmpty));
}

constexpr auto JsonFields(const Node*) {
  return json::Fields(json::Field("id", &Node::id), json::Field("name", &Node::name),
                      json::Field("type", &Node::type), json::Field("config", &Node::config));
}

constexpr auto JsonFields(const NodeIssue*) {
  return json::Fields(json::Field("index", &NodeIssue::index),
                      json::Field("name", &NodeIssue::name, json::OmitEmpty),
                      json::Field("type", &NodeIssue::type, json::OmitEmpty),
                      json::Field("reason", &NodeIssue::reason));
}

constexpr auto JsonFields(const Source*) {
  return json::Fields(json::Field("id", &Source::id), json::Field("name", &Source::name),
                      json::Field("url", &Source::url, json::OmitEmpty),
                      json::Field("interval_hours", &Source::interval_hours),
                      json::Field("updated_at", &Source::updated_at),
                      json::Field("attempted_at", &Source::attempted_at),
                      json::Field("error", &Source::error, json::OmitEmpty),
                      json::Field("usage", &Source::usage, json::OmitEmpty),
                      json::Field("nodes", &Source::nodes),
                      json::Field("skipped", &Source::skipped, json::OmitEmpty),
                      json::Field("relays", &Source::relays, json::OmitEmpty),
                      json::Field("node_dns", &Source::node_dns, json::OmitEmpty));
}

constexpr auto JsonFields(const Store*) {
  return json::Fields(json::Field("version", &Store::version), json::Field("port", &Store::port),
                      json::Field("auto_port", &Store::auto_port),
                      json::Field("auth", &Store::auth), json::Field("revision", &Store::revision),
                      json::Field("selected", &Store::selected),
                      json::Field("chain", &Store::chain, json::OmitEmpty),
                      json::Field("route_hops", &Store::route_hops, json::OmitEmpty),
                      json::Field("sources", &Store::sources),
                      json::Field("exit_policies", &Store::exit_policies, json::OmitEmpty),
                      json::Field("guest_dns", &Store::guest_dns, json::OmitEmpty),
                      json::Field("bootstrap_dns", &Store::bootstrap_dns, json::OmitEmpty));
}

// 48 lower-case hexadecimal digits from 24 random bytes. A failing random
// source ends the process.
std::string Token();

// The store of a fresh configuration: version 1, port 17896, auto_port,
// a new Token as auth, no sources.
Store DefaultStore();

// proxy/sources.json under the configuration directory.
std::string StorePath(const std::string& config_dir);

// Reads the store of the configuration directory; a missing file gives a
// default store (nothing is written). Unusable content is kInvalidStoreText.
base::Result<Store> Load(const std::string& config_dir);
// Decodes and checks store content, as Load does after reading.
base::Result<Store> ParseStore(std::string_view content);
// The bytes Save writes: two-space indentation, fields in declared order,
// map keys sorted, no final newline.
base::Result<std::string> EncodeStore(const Store& s);
// Writes the store to proxy/sources.json with Write. A store whose encoding
// exceeds 32 MiB is refused and nothing is written.
base::Error Save(const Store& s, const std::string& config_dir);

// The private atomic writer of the managed proxy's files: the directory is
// made private (0700, a real directory of the user), the bytes go into a
// 0600 temporary ".proxy-<random>" beside the target that is synced and
// renamed over it, then the directory is synced. On failure the old target
// is untouched and the temporary file is gone.
base::Error Write(const std::string& path, std::string_view bytes);

// The private socket directory of a configuration directory, with room for
// a file name of `reserved` characters; with create false it must exist.
using SocketDirFunc = std::function<base::Result<std::string>(const std::string& config_dir,
                                                              size_t reserved, bool create)>;
// Replaces the socket directory lookup (tests, and the start-up once the
// platform provides it); returns the previous one.
SocketDirFunc SetSocketDirFunc(SocketDirFunc f);

// The core's control socket: proxy.sock in the private socket directory,
// else proxy/control.sock under the configuration directory.
std::string Socket(const std::string& config_dir);
// proxy.sock in the private socket directory, cached per cleaned directory
// for the process's life; with create the directory is made when missing.
base::Result<std::string> WindowsSocket(const std::string& config_dir, bool create);
// Where earlier versions put the socket:
// $TMPDIR/tolv-proxy-<16 hex of SHA-256 of the cleaned directory>/control.sock.
std::string LegacyWindowsSocket(const std::string& config_dir);

// socks5://tolv:<auth>@127.0.0.1:<port>
std::string Endpoint(const Store& s);
// The first node with this id, sources and nodes in order.
std::optional<Node> Find(const Store& s, std::string_view node_id);
const Node* FindNode(const Store& s, std::string_view node_id);
// Number of nodes of all sources.
int64_t Count(const Store& s);
// The guest DNS list, or the one built-in resolver.
std::vector<std::string> CoreDNS(const Store& s);
// The bootstrap DNS list, or the four built-in resolvers.
std::vector<std::string> NodeResolvers(const Store& s);
// A trial copy whose exit is node_id alone, for validating a core
// configuration of a source before anything is selected.
Store ForNodeValidation(const Store& s, std::string_view node_id);

// ---- Cached file reading ---------------------------------------------------

namespace detail {
struct FileStamp {
  bool regular = false;
  int64_t size = 0;
};
// Opens path for reading; the descriptor, or the open error.
base::Result<int> OpenRead(const std::string& path);
void CloseFd(int fd);
base::Result<FileStamp> StatFd(int fd);
// Reads at most limit bytes (limit < 0: no limit) from the current offset.
base::Result<std::string> ReadAtMost(int fd, int64_t limit);
base::Error Rewind(int fd);
// SHA-256 of at most limit bytes read from fd.
base::Result<std::array<uint8_t, 32>> DigestAtMost(int fd, int64_t limit);
std::array<uint8_t, 32> Digest(std::string_view bytes);
}  // namespace detail

// A reader that parses a file again only when its size or SHA-256 changed.
// A parse failure is cached like a value. One reader caches one file.
template <class T>
class ParsedConfig {
 public:
  using ParseFunc = std::function<std::pair<T, base::Error>(std::string_view)>;

  // The value and error of the file's content; an open or read failure
  // gives an empty value and that error.
  std::pair<T, base::Error> Read(const std::string& path, int64_t limit, const ParseFunc& parse) {
    base::Result<int> fd = detail::OpenRead(path);
    std::lock_guard lock(mu_);
    if (!fd) {
      if (path == path_) Clear();
      return {T{}, fd.error()};
    }
    struct Closer {
      int fd;
      ~Closer() { detail::CloseFd(fd); }
    } closer{*fd};
    if (!path_.empty() && path == path_) {
      base::Result<detail::FileStamp> st = detail::StatFd(*fd);
      if (st && st->regular && st->size == size_) {
        base::Result<std::array<uint8_t, 32>> d = detail::DigestAtMost(*fd, limit);
        if (!d) return {T{}, d.error()};
        if (*d == digest_) return {value_, err_};
        if (base::Error e = detail::Rewind(*fd)) return {T{}, e};
      }
    }
    base::Result<std::string> bytes = detail::ReadAtMost(*fd, limit);
    if (!bytes) return {T{}, bytes.error()};
    auto [v, e] = parse(*bytes);
    path_ = path;
    size_ = static_cast<int64_t>(bytes->size());
    digest_ = detail::Digest(*bytes);
    value_ = std::move(v);
    err_ = std::move(e);
    return {value_, err_};
  }

 private:
  void Clear() {
    path_.clear();
    size_ = 0;
    digest_ = {};
    value_ = T{};
    err_ = {};
  }

  std::mutex mu_;  // held for a whole Read
  std::string path_;
  int64_t size_ = 0;
  std::array<uint8_t, 32> digest_{};
  T value_{};
  base::Error err_;
};

// The cached reader of proxy/sources.json. Any number of tasks may use one.
class StoreReader {
 public:
  // The store of the configuration directory; a missing file gives a fresh
  // default store, which is not cached. The store is shared with the cache:
  // callers only read it.
  base::Result<std::shared_ptr<const Store>> Load(const std::string& config_dir);
  // How many times the file was parsed: once per change of its content.
  uint64_t parses() const { return parses_.load(); }

 private:
  ParsedConfig<std::shared_ptr<const Store>> cache_;
  std::atomic<uint64_t> parses_{0};
};

// ---- Reading node options ------------------------------------------------

// The text value of key in an option object; empty when absent, not text or
// the value is no object.
std::string_view ConfigString(const json::Value& config, std::string_view key);

}  // namespace tolv::network::proxy
