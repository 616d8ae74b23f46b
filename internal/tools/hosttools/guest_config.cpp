#include "internal/tools/hosttools/guest_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <span>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/tools/hosttools/bridge.h"
#include "internal/foundation/platform/private_files.h"

namespace tolv::tools::hosttools {

namespace guest_files {
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}  // namespace guest_files

base::Result<std::string> HostToolsToken(const std::string& config_dir) {
  std::string path = config_dir + "/host-tools.token";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    std::string content;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && content.size() < 4096) content.append(buf, static_cast<size_t>(n));
    int err = n < 0 ? errno : 0;
    ::close(fd);
    if (err != 0) return base::Fail(base::PathErr("read", path, err));
    std::string token(base::TrimSpace(content));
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

namespace {

std::string_view GuestFile(std::string_view name) {
  for (const auto& [path, bytes] : guest_files::EmbeddedFiles()) {
    if (path == name) return bytes;
  }
  return {};
}

}  // namespace

std::string_view RelayProgram() { return GuestFile("relay.py"); }
std::string_view ConfigureProgram() { return GuestFile("configure.py"); }

std::string HostToolsConfigInputMode(std::string_view entry_json, bool host_mode) {
  std::string in = "ENTRY = " + mcp::Compact(mcp::Value(std::string(entry_json)));
  in += "\nRELAY = " + mcp::Compact(mcp::Value(std::string(RelayProgram())));
  in += "\nHOST_MODE = ";
  in += host_mode ? "True" : "False";
  in += "\n";
  in += ConfigureProgram();
  return in;
}

base::Error WriteHostToolsConfigMode(const base::Context& ctx, const GuestInputFunc& guest,
                                     std::string_view token, std::string_view action, bool host_mode) {
  const std::string entry = mcp::Compact(HostToolsEntry(token));
  const std::string input = HostToolsConfigInputMode(entry, host_mode);
  if (!guest) return base::Error::New("environment is not running");
  GuestRun run = guest(ctx, "exec python3 - computer " + std::string(action), input, kConfigOutputLimit);
  if (!run.error) return {};
  std::string_view detail = base::TrimSpace(run.err);
  if (detail.empty()) return run.error;
  return base::WithCause(run.error.message() + ": " + std::string(detail), run.error);
}

}  // namespace tolv::tools::hosttools
