// Discovery of the configurations that proxy clients of other makers keep for
// the current user: where each client keeps its folder, how the folder is
// laid out, which configuration the client uses now, and for each candidate
// the nodes an import would give, a warning, or why it cannot be imported.
// Discovery only reads: it never writes a client's files, never decrypts, and
// refuses encrypted and private formats unread. It keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/network/proxy/local_config.h"

namespace tolv::network::proxyimport {

// How a client folder is read.
enum class Layout : int {
  kPlain = 0,        // a plain folder of YAML or JSON files
  kVerge = 1,        // Clash Verge, Clash Verge Rev, Clash Neo
  kParty = 2,        // Clash Party
  kOixCloud = 3,     // FlClash for oixCloud
  kSurge = 4,        // a Surge profile folder
  kNyanpasu = 5,     // Clash Nyanpasu
  kSakuraCat = 6,    // SakuraCat
  kFlClash = 7,      // FlClash
  kClashMi = 8,      // Clash Mi
  kSharedCache = 9,  // the Vortex shared folder: reported, never read
};

// One folder to look in.
struct Location {
  std::string client;     // the label every entry found here carries
  std::string directory;  // the folder
  Layout layout = Layout::kPlain;
  std::string selected;   // the profile Surge's settings name as selected
};

// One offered configuration.
using Config = proxy::LocalConfig;

// The reply of the local-configuration list: {"configs":[...]}.
struct ConfigList {
  std::vector<Config> configs;
};
constexpr auto JsonFields(const ConfigList*) {
  return json::Fields(json::Field("configs", &ConfigList::configs));
}

// One saved Nyanpasu profile.
struct NyanpasuProfile {
  std::string file;  // a plain name in the subfolder "profiles"
  std::string name;
  std::string url;
  bool current = false;
};

inline constexpr std::string_view kNoHomeText =
    "无法读取当前用户的配置目录，请重新检测或手动导入文件";
inline constexpr std::string_view kActiveName = "当前生效配置";
inline constexpr std::string_view kSavedName = "已保存的配置";
inline constexpr std::string_view kLocalName = "本机配置";
inline constexpr std::string_view kEncryptedName = "加密配置";
inline constexpr std::string_view kPrivateName = "私有格式配置";
inline constexpr std::string_view kAgeRefusalText =
    "配置文件使用 age 加密，Tolv 不会解密私有配置，无法直接导入。请从原客户端或服务商导出明文 "
    "Clash/Mihomo YAML 后通过“添加来源”导入，或手动添加节点";
inline constexpr std::string_view kOixPrivateText =
    "FlClash for oixCloud 的配置以私有加密格式保存，Tolv 不会解密，无法直接导入。请从服务商用户中心"
    "或客户端的导出入口取得兼容的 Clash/Mihomo 订阅或 YAML 后通过“添加来源”导入，或手动添加节点";

// The configurations of this user's proxy clients, signed with `key` (the
// running service's controller token). The only failure is a missing home
// folder. On this system the home is $HOME (else the password database), the
// data folder $XDG_DATA_HOME and the configuration folder $XDG_CONFIG_HOME.
base::Result<std::vector<Config>> Discover(std::string_view key);

// The folder table for one system ("windows", "darwin" or any other name).
// Pure apart from the Surge settings file read for "darwin".
std::vector<Location> Locations(std::string_view system, const std::string& home,
                                const std::string& data, const std::string& config);

// Reads the folders in order (each real folder once, under its first row)
// and returns the entries: without error before with, current first within
// each half, discovery order otherwise.
std::vector<Config> Scan(const std::vector<Location>& locations, std::string_view key);

// The id of FlClash's current profile in `folder`, or empty.
std::string FlclashCurrentProfile(const std::string& folder);

// The saved profiles of a Nyanpasu "profiles.yaml".
std::vector<NyanpasuProfile> NyanpasuProfiles(std::string_view content);

// Sets source_id and id of `c` from the file's path, the key, the fields the
// signature covers and the extra texts.
void SignConfig(Config& c, std::string_view path, std::string_view key,
                const std::vector<std::string>& extra = {});

// The shown name: trimmed, at most 60 bytes (never cutting a character),
// "本机配置" when blank.
std::string DisplayName(std::string_view text);

// {"configs":[...]} of a list, as the list route answers it.
base::Result<std::string> EncodeConfigs(const std::vector<Config>& configs);

}  // namespace tolv::network::proxyimport
