/*
 * Keeps the endpoint token on disk, wraps a token into the client's server entry, and looks up the
 * relay script among the embedded files. HostToolsToken reuses a stored token while it is long
 * enough, so repeated calls give the same one; HostToolsEntry only formats the token it is handed.
 */
#include "internal/hosttools/guest_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <span>
#include <utility>

#include "internal/base/text.h"
#include "internal/hosttools/bridge.h"
#include "internal/platform/private_files.h"

namespace tolv::hosttools {

namespace guest_files {
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}  // namespace guest_files

base::Result<std::string> HostToolsToken(const std::string& config_dir) {
  std::string path = config_dir + "/host-tools.token";
  // With O_NOFOLLOW a symbolic link at this path fails to open, and that error is returned instead
  // of a new token.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    std::string content;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && content.size() < 4096) content.append(buf, static_cast<size_t>(n));
    // errno is saved before close, which may overwrite it.
    int err = n < 0 ? errno : 0;
    ::close(fd);
    if (err != 0) return base::Fail(base::PathErr("read", path, err));
    std::string token(base::TrimSpace(content));
    // A shorter token, say 31 characters, falls through and is replaced like a missing file.
    if (token.size() >= 32) return token;
  } else if (errno != ENOENT) {
    return base::Fail(base::PathErr("open", path, errno));
  }
  auto token = NewToken();
  if (!token) return base::Fail(token.error());
  if (auto err = platform::WritePrivateFile(path, *token + "\n")) return base::Fail(err);
  return *token;
}

mcp::Value HostToolsEntry(std::string_view token) {
  return mcp::Value{{"type", "http"},
                    {"url", "http://127.0.0.1:" + std::to_string(kGuestPort) + "/"},
                    {"headers", mcp::Value{{"Authorization", "Bearer " + std::string(token)}}}};
}

std::string_view RelayProgram() {
  for (const auto& [path, bytes] : guest_files::EmbeddedFiles()) {
    if (path == "relay.py") return bytes;
  }
  return {};
}

}  // namespace tolv::hosttools
