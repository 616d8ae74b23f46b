#include "internal/hosts/remote/manifest.h"

#include <string.h>

#include <charconv>

#include "internal/hosts/remote/error.h"

namespace tolv::hosts::remote {

namespace {

constexpr char kInvalidIdentity[] = "云端 Tolv 身份响应无效";
constexpr char kOriginRefused[] = "云端服务必须使用明确的本机回环地址";
constexpr char kPortInvalid[] = "云端服务端口无效";
constexpr char kTicketInvalid[] = "云端 Tolv 连接票据无效";
constexpr char kViewInvalid[] = "云端 Windows 视图凭据无效";
constexpr char kCapabilityInvalid[] = "云端能力声明无效";

bool AllowedPair(std::string_view platform, std::string_view runtime) {
  if (platform == "linux") return runtime == "container" || runtime == "vuvu";
  if (platform == "windows") return runtime == "windows-remote";
  return false;
}

// The host and port of an origin of the form "http://" host [":" port] with
// nothing else; the host of "[::1]" comes back without brackets. Anything
// that is not of that form (user information, a path, a query, a fragment,
// another scheme, escapes or characters that have no place in a host) is
// refused. A port that is present but not all digits makes the origin
// unparsable, as a URL parser would have it.
struct OriginParts {
  std::string host;
  std::string port;
};

enum class OriginFault { kNone, kRefused };

OriginFault SplitOrigin(std::string_view origin, OriginParts* out) {
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return OriginFault::kRefused;
  std::string_view rest = origin.substr(kScheme.size());
  // The authority ends at the first "/", "?" or "#": anything after it is a
  // path, a query or a fragment, none of which an origin may have.
  if (rest.find_first_of("/?#") != std::string_view::npos) return OriginFault::kRefused;
  if (rest.find('@') != std::string_view::npos) return OriginFault::kRefused;
  for (char c : rest) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '%' || c == '\\') return OriginFault::kRefused;
  }
  std::string_view host, port_part;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return OriginFault::kRefused;
    host = rest.substr(1, close - 1);
    // Brackets hold an IPv6 literal; the only one allowed is the loopback.
    if (host != "::1") return OriginFault::kRefused;
    port_part = rest.substr(close + 1);
    if (!port_part.empty() && !port_part.starts_with(':')) return OriginFault::kRefused;
  } else {
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
      host = rest;
    } else {
      host = rest.substr(0, colon);
      port_part = rest.substr(colon);
    }
    if (host.find(':') != std::string_view::npos) return OriginFault::kRefused;
  }
  if (!port_part.empty()) port_part.remove_prefix(1);
  for (char c : port_part) {
    if (c < '0' || c > '9') return OriginFault::kRefused;
  }
  out->host = std::string(host);
  out->port = std::string(port_part);
  return OriginFault::kNone;
}

bool ValidPort(std::string_view port) {
  if (port.empty()) return false;
  // Leading zeros do not change the number.
  size_t first = port.find_first_not_of('0');
  std::string_view digits = first == std::string_view::npos ? "0" : port.substr(first);
  if (digits.size() > 5) return false;
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && end == digits.data() + digits.size() && value >= 1 && value <= 65535;
}

}  // namespace

bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void WipeString(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

void ServerManifest::WipeSecrets() {
  WipeString(ticket);
  WipeString(remote_view);
}

PublicManifest Public(const ServerManifest& m) {
  return PublicManifest{m.api_protocol, m.instance_id, m.version,
                        m.platform,     m.runtime,     m.capabilities};
}

base::Result<ServerManifest> DecodeManifest(std::string_view text) {
  ServerManifest m;
  base::Error err =
      json::DecodeStrict(text, m, {.max_bytes = static_cast<int64_t>(kManifestLimit)});
  if (!err) return m;
  m.WipeSecrets();
  const auto* de = base::As<json::DecodeError>(err);
  if (de != nullptr && de->type() == json::DecodeError::Type::TrailingData) {
    return base::Fail(Failure("manifest_invalid", "云端 Tolv 返回了多余连接信息"));
  }
  return base::Fail(Failure("manifest_invalid", "云端 Tolv 未返回有效连接信息"));
}

base::Error ValidateManifest(const ServerManifest& m) {
  if (m.api_protocol != 1) {
    return Failure("protocol_incompatible", "云端 Tolv 协议与客户端不兼容，请更新到兼容版本");
  }
  if (!IsLowerHex64(m.instance_id) || !AllowedPair(m.platform, m.runtime) ||
      m.version.size() > 128 || HasControl(m.version)) {
    return Failure("manifest_invalid", kInvalidIdentity);
  }
  OriginParts parts;
  if (SplitOrigin(m.origin, &parts) != OriginFault::kNone ||
      (parts.host != "localhost" && parts.host != "127.0.0.1" && parts.host != "::1")) {
    return Failure("origin_refused", kOriginRefused);
  }
  if (!ValidPort(parts.port)) return Failure("origin_refused", kPortInvalid);
  if (m.ticket.size() < 32 || m.ticket.size() > 512 || HasControl(m.ticket) ||
      m.capabilities.size() > 64) {
    return Failure("manifest_invalid", kTicketInvalid);
  }
  if (m.runtime == "windows-remote" ? !IsLowerHex64(m.remote_view) : !m.remote_view.empty()) {
    return Failure("manifest_invalid", kViewInvalid);
  }
  for (const auto& [name, enabled] : m.capabilities) {
    (void)enabled;
    if (name.empty() || name.size() > 64 || HasControl(name)) {
      return Failure("manifest_invalid", kCapabilityInvalid);
    }
  }
  return {};
}

}  // namespace tolv::hosts::remote
