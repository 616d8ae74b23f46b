#include "internal/network/tailnet/control_url.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/json/decode_impl.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/url/url.h"

namespace tolv::network::tailnet {

namespace {

struct ConfigRecord {
  std::string control_url;
};
constexpr auto JsonFields(const ConfigRecord*) {
  return json::Fields(json::Field("control_url", &ConfigRecord::control_url, json::OmitEmpty));
}

const char* kConfigInvalid = "Tailscale 控制服务器配置无效";

// The text without its decimal port, and that port ("" when it has none):
// the URL parser refuses ports above 65535, which get their own message here.
std::pair<std::string, std::string> SplitDecimalPort(std::string_view in) {
  size_t start = in.find("://");
  if (start == std::string_view::npos) return {std::string(in), ""};
  start += 3;
  size_t end = in.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = in.size();
  std::string_view authority = in.substr(start, end - start);
  size_t at = authority.rfind('@');
  size_t host_start = at == std::string_view::npos ? 0 : at + 1;
  std::string_view hostport = authority.substr(host_start);
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return {std::string(in), ""};
  if (!hostport.empty() && hostport[0] == '[' && hostport.rfind(']') > colon) return {std::string(in), ""};
  std::string_view port = hostport.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return {std::string(in), ""};
  size_t cut = start + host_start + colon;
  std::string rest = std::string(in.substr(0, cut)) + std::string(in.substr(end));
  return {rest, std::string(port)};
}

std::string WithBrackets(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

const ServiceSettings& DefaultService() {
  static const ServiceSettings s{"controlplane.tailscale.com", "login.tailscale.com",
                                 "https://headscale.example.com"};
  return s;
}

base::Result<std::string> NormalizeControlURL(std::string_view text) {
  std::string_view in = base::TrimSpace(text);
  if (in.empty()) return std::string();
  if (in.size() > 256) return base::Fail("控制服务器地址过长");
  const std::string invalid = "控制服务器地址须为有效的 HTTPS 地址，例如 " + std::string(DefaultService().example_url);
  auto [without_port, port] = SplitDecimalPort(in);
  auto u = url::Parse(without_port);
  if (!u || u->scheme != "https" || u->has_user || !u->raw_query.empty() || u->force_query || !u->fragment.empty() ||
      in.find('#') != std::string_view::npos) {
    return base::Fail(invalid);
  }
  if (!u->path.empty() && u->path != "/") return base::Fail("控制服务器地址只需填写协议、域名和端口，不要包含路径");
  const std::string host = base::AsciiLower(base::TrimSpace(u->host));
  if (host.empty() || host.find_first_of(" \t\r\n") != std::string::npos) return base::Fail("控制服务器地址缺少有效主机名");
  if (port.empty() && !u->port.empty()) port = u->port;
  if (!port.empty()) {
    const std::string_view digits = std::string_view(port).substr(std::min(port.find_first_not_of('0'), port.size()));
    int value = digits.size() <= 5 && !digits.empty() ? std::stoi(std::string(digits)) : (digits.empty() ? 0 : 99999);
    if (value < 1 || value > 65535) return base::Fail("控制服务器端口须在 1–65535 之间");
    port = std::to_string(value);
    if (value == 443) port.clear();
  }
  if (host == DefaultService().control_host && port.empty()) return std::string();
  std::string out = "https://" + WithBrackets(host);
  if (!port.empty()) out += ":" + port;
  return out;
}

base::Result<std::string> LoadConfig(const std::string& profile) {
  const std::string path = profile + "/" + std::string(kConfigFile);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return base::Fail(base::PathErr("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxConfigBytes) return base::Fail(kConfigInvalid);
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ELOOP) return base::Fail(kConfigInvalid);
    return base::Fail(base::PathErr("open", path, errno));
  }
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxConfigBytes)
    return base::Fail(kConfigInvalid);
  auto bytes = platform::ReadFull(fd.get(), kMaxConfigBytes, path);
  if (!bytes) return base::Fail(bytes.error());
  ConfigRecord r;
  json::DecodeOptions o;
  o.max_bytes = kMaxConfigBytes;
  if (json::DecodeStrict(*bytes, r, o)) return base::Fail(kConfigInvalid);
  return NormalizeControlURL(r.control_url);
}

base::Error SaveConfig(const std::string& profile, std::string_view address) {
  auto normalized = NormalizeControlURL(address);
  if (!normalized) return normalized.error();
  const std::string path = profile + "/" + std::string(kConfigFile);
  if (normalized->empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathErr("remove", path, errno);
    return {};
  }
  auto encoded = json::Encode(ConfigRecord{*normalized});
  if (!encoded) return encoded.error();
  return platform::WritePrivateFile(path, *encoded);
}

bool ValidAuthURLFor(std::string_view auth_url, std::string_view saved) {
  auto u = url::Parse(auth_url);
  if (!u || u->scheme != "https" || u->has_user || !u->fragment.empty() ||
      auth_url.find('#') != std::string_view::npos) {
    return false;
  }
  if (!saved.empty()) {
    if (u->path.empty() || u->path == "/") return false;
    auto own = NormalizeControlURL("https://" + u->Host());
    return own && *own == saved;
  }
  if (u->Host() != DefaultService().login_host) return false;
  return u->path.size() > 3 && (u->path.starts_with("/a/") || u->path.starts_with("/c/"));
}

}  // namespace tolv::network::tailnet
