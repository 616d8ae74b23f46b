// Reading one file out of another proxy client's folder: confined to that
// folder, bounded in size, refusing age-encrypted content unread, and turning
// a Clash-family configuration (with the node lists its client cached from
// proxy providers) or a Shadowsocks client's gui-config.json into node data
// that the source content parser reads. Nothing here keeps state, writes or
// decrypts anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::network::proxyimport {

// One file read, and one configuration with the provider files read for it.
inline constexpr size_t kMaxConfigBytes = 8 << 20;
// Providers read for one configuration.
inline constexpr size_t kMaxProviders = 32;
// Servers of one Shadowsocks client configuration.
inline constexpr size_t kMaxServers = 3000;

inline constexpr std::string_view kUnsupportedPathText = "配置路径不受支持";
inline constexpr std::string_view kUnreadableFileText = "配置文件不可读取或超过 8 MiB";
inline constexpr std::string_view kIncompleteReadText = "无法完整读取配置文件";
inline constexpr std::string_view kUnreadableDirText = "配置目录不可读取";
inline constexpr std::string_view kInvalidFormatText = "配置格式无效";

// One server of a Shadowsocks or ShadowsocksR client configuration.
struct Server {
  std::string server;
  int64_t server_port = 0;
  std::string password;
  std::string method;
  std::string protocol;
  std::string protocolparam;
  std::string protocol_param;
  std::string obfs;
  std::string obfsparam;
  std::string obfs_param;
  std::string remarks;
  std::string remarks_base64;
  std::string plugin;
};

constexpr auto JsonFields(const Server*) {
  return json::Fields(
      json::Field("server", &Server::server), json::Field("server_port", &Server::server_port),
      json::Field("password", &Server::password), json::Field("method", &Server::method),
      json::Field("protocol", &Server::protocol),
      json::Field("protocolparam", &Server::protocolparam),
      json::Field("protocol_param", &Server::protocol_param), json::Field("obfs", &Server::obfs),
      json::Field("obfsparam", &Server::obfsparam),
      json::Field("obfs_param", &Server::obfs_param), json::Field("remarks", &Server::remarks),
      json::Field("remarks_base64", &Server::remarks_base64),
      json::Field("plugin", &Server::plugin));
}

// A Shadowsocks client's gui-config.json: its list of servers.
struct ServerList {
  std::vector<Server> configs;
};

constexpr auto JsonFields(const ServerList*) {
  return json::Fields(json::Field("configs", &ServerList::configs));
}

// One entry of a listed folder. `dir` is true for a directory itself (a link
// to one is not a directory here).
struct DirEntry {
  std::string name;
  bool dir = false;
};

// Whether a relative path stays local on every system: not empty, not rooted,
// no colon, no reserved device name (NUL, CON, COM1, ...) in any element, and
// not above its start through ".."; "\" counts as a separator too.
bool IsLocalPath(std::string_view rel);

// The bytes of `rel` inside `folder` (a real path). ".." and links are
// followed only while they stay inside. The errors of opening are returned as
// they are (base::Is(err, base::ErrNotExist()) tells a missing file).
base::Result<std::string> ReadWithin(const std::string& folder, std::string_view rel);

// The entries of `rel` inside `folder` ("" for the folder itself), in
// ascending byte order of name.
base::Result<std::vector<DirEntry>> ListWithin(const std::string& folder, std::string_view rel);

// Whether the content is a file of the age encryption format, plain or
// armoured (after a byte order mark and, for the armour, blank lines).
bool IsAgeEncrypted(std::string_view content);

struct NodeDataResult {
  std::string data;
  std::string warning;
};

// The node data of a Clash-family configuration (or, when it has no nodes, a
// Shadowsocks client configuration). `base` is the subfolder of `folder`
// that holds the configuration; relative provider paths are taken against it.
base::Result<NodeDataResult> NodeData(const std::string& folder, std::string_view base,
                                      std::string_view content);

// The path inside `folder` of a provider's `path`, or false.
bool ProviderPath(const std::string& folder, std::string_view base, std::string_view path,
                  std::string* rel);

// The node option maps of a Shadowsocks or ShadowsocksR client configuration.
base::Result<std::vector<json::Value>> ShadowsocksNodes(std::string_view content);

// A plain file name: not empty, its own last path element, without "/" or
// "\".
bool PlainFileName(std::string_view name);

// `rel` joined onto the subfolder `base` ("" for the folder) and cleaned.
std::string JoinRel(std::string_view base, std::string_view rel);

}  // namespace tolv::network::proxyimport
