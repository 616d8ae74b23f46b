/*
 * Loads the managed tunnel record from disk, turns it into a host profile and checks the origins
 * allowed to embed the workbench. The record's text holds a passphrase, so the load path wipes
 * each buffer it fills, on success and on failure. The profile does not carry the passphrase; it
 * stays in the config until the caller wipes it. Origin checks go entry by entry through
 * NormaliseOrigin, and the first bad one fails the whole list.
 */
#include "internal/hosts/remote/managed.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/foundation/base/text.h"
#include "internal/hosts/remote/manifest.h"

namespace tolv::hosts::remote {
namespace {

// A file of exactly 1048576 bytes is accepted; one byte more is refused.
constexpr size_t kMaxRecordBytes = 1 << 20;

// Reads the whole file; the bytes pass through buffers that are wiped here,
// because the record holds a passphrase.
base::Result<std::string> ReadFile(const std::string& path) {
  // On success the returned text is still unwiped, and wiping it is the caller's job.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErr("open", path, errno));
  std::string data;
  data.reserve(kMaxRecordBytes);  // never reallocated, so no unwiped copy is left behind
  char buf[8192];
  base::Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      // Errors leave the loop by break, not return, so that the descriptor is closed and buf wiped
      // on every path. errno is captured here because close may change it.
      err = base::PathErr("read", path, errno);
      break;
    }
    if (n == 0) break;
    // Tested before the append, which keeps data within its reserved capacity.
    if (data.size() + static_cast<size_t>(n) > kMaxRecordBytes) {
      err = base::Error::New("read " + path + ": file too large");
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  ::explicit_bzero(buf, sizeof buf);
  if (err) {
    WipeString(data);
    return base::Fail(err);
  }
  return data;
}

// The normalised origin of one entry, or nullopt when it breaks the rules.
std::optional<std::string> NormaliseOrigin(std::string_view entry) {
  std::string_view s = base::Trim(entry, base::kAsciiSpace);
  if (s.empty() || s.find_first_of(" \t\r\n;,'\"*") != std::string_view::npos) return std::nullopt;
  size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme(s.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https" && scheme != kShellScheme) return std::nullopt;
  std::string_view rest = s.substr(sep + 3);
  if (rest.find_first_of("?#@\\") != std::string_view::npos) return std::nullopt;
  size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  // The only path allowed is a single final slash, and it is left out of the result.
  if (slash != std::string_view::npos && rest.substr(slash) != "/") return std::nullopt;
  if (host.empty()) return std::nullopt;
  // An optional port after the host (or after a bracketed IPv6 address).
  size_t host_end = host.size();
  if (host.front() == '[') {
    size_t close = host.find(']');
    // Position 1 means empty brackets, "[]".
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host_end = close + 1;
    if (host_end < host.size() && host[host_end] != ':') return std::nullopt;
  } else {
    // For "b:8080" host_end becomes 1 and the port is "8080". A colon in first place, as in ":80",
    // means there is no host.
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) host_end = colon;
    if (host_end == 0) return std::nullopt;
  }
  if (host_end < host.size()) {
    std::string_view port = host.substr(host_end + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
  }
  return scheme + "://" + std::string(host);
}

}  // namespace

void ManagedTunnelConfig::WipePassphrase() { WipeString(passphrase); }

base::Result<ManagedTunnelConfig> LoadManagedTunnelConfig(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return base::Fail(base::Wrap(data.error(), "无法读取托管隧道配置"));
  ManagedTunnelConfig cfg;
  base::Error err = json::DecodeLenient(*data, cfg);
  // Wiped before err is looked at, so both outcomes are covered.
  WipeString(*data);
  if (err) {
    // Decoding may have filled the passphrase before it failed.
    cfg.WipePassphrase();
    return base::Fail(base::Wrap(err, "托管隧道配置格式无效"));
  }
  return cfg;
}

HostProfile ManagedHostProfile(const ManagedTunnelConfig& cfg) {
  HostProfile p;
  p.id = std::string(base::Trim(cfg.host_id, base::kAsciiSpace));
  if (p.id.empty()) p.id = kManagedDefaultHostID;
  p.name = std::string(base::Trim(cfg.name, base::kAsciiSpace));
  if (p.name.empty()) p.name = kManagedDefaultName;
  p.host = cfg.host;
  p.port = cfg.port == 0 ? 22 : cfg.port;
  p.user = cfg.user;
  p.platform = std::string(base::Trim(cfg.platform, base::kAsciiSpace));
  if (p.platform.empty()) p.platform = "linux";
  // Trimming only decides whether a name counts as given; the untrimmed value is copied. A
  // certificate wins over a plain key, and the agent socket is used only when neither is named.
  if (!base::Trim(cfg.cert_file, base::kAsciiSpace).empty()) {
    p.auth.kind = "cert";
    p.auth.identity_file = cfg.identity_file;
    p.auth.cert_file = cfg.cert_file;
  } else if (!base::Trim(cfg.identity_file, base::kAsciiSpace).empty()) {
    p.auth.kind = "key_file";
    p.auth.identity_file = cfg.identity_file;
  } else {
    p.auth.kind = "agent";
    p.auth.agent_socket = cfg.agent_socket;
  }
  p.host_key = cfg.host_key;
  p.host_ca_public_key = cfg.host_ca_public_key;
  p.executable = cfg.executable;
  p.config_path = cfg.config_path;
  return p;
}

std::vector<std::string> DefaultEmbedOrigins() {
  return {std::string(url::kShellAssetHttpOrigin), std::string(url::kShellAssetHttpsOrigin),
          std::string(url::kShellPageOrigin), std::string(url::kClientDevOrigin)};
}

base::Result<std::vector<std::string>> ValidateEmbedOrigins(const std::vector<std::string>& origins,
                                                            bool use_default) {
  if (origins.empty() && use_default) return DefaultEmbedOrigins();
  std::vector<std::string> out;
  for (const std::string& entry : origins) {
    auto origin = NormaliseOrigin(entry);
    if (!origin) return base::Fail("无效的嵌入源站: " + base::Quote(entry));
    if (std::find(out.begin(), out.end(), *origin) == out.end()) out.push_back(*origin);
  }
  return out;
}

}  // namespace tolv::hosts::remote
