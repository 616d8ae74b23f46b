#include "internal/guest/containerenv/containerenv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/records/private.h"

extern char** environ;

namespace tolv::guest::containerenv {

const base::Error& ErrLinuxOnly() {
  return base::Sentinel<ErrLinuxOnly>("容器运行环境仅支持 Linux 服务器");
}
const base::Error& ErrMountCheckLinux() {
  return base::Sentinel<ErrMountCheckLinux>("容器挂载检查仅支持 Linux");
}
const base::Error& ErrShareMismatch() {
  return base::Sentinel<ErrShareMismatch>(
      "下载目录与运行中的文件共享不一致，请保存工作后完整停止并重新启动环境；文件和登录状态会保留");
}
const base::Error& ErrOutputLimit() {
  return base::Sentinel<ErrOutputLimit>("container engine output limit exceeded");
}

namespace {

constexpr int64_t kConfigLimit = 65536;
constexpr size_t kStdoutLimit = 1048576;
constexpr size_t kStderrLimit = 4096;

bool HasLineBreakOrNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos || s.find('\r') != std::string_view::npos ||
         s.find('\n') != std::string_view::npos;
}

bool LowerHex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool PinnedImage(std::string_view image) {
  if (image.starts_with("sha256:")) return LowerHex(image.substr(7), 64);
  const size_t at = image.find("@sha256:");
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view name = image.substr(0, at);
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name.front())) return false;
  for (char c : name) {
    if (!alnum(c) && std::string_view("./:_-").find(c) == std::string_view::npos) return false;
  }
  return LowerHex(image.substr(at + 8), 64);
}

// The engine's environment: ours, without the variables that would point it
// elsewhere.
std::vector<std::string> EngineEnvironment() {
  static constexpr std::string_view kDropped[] = {"DOCKER_HOST", "DOCKER_CONFIG", "DOCKER_CONTEXT",
                                                  "CONTAINER_HOST", "CONTAINER_CONNECTION"};
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(std::begin(kDropped), std::end(kDropped), name) != std::end(kDropped)) continue;
    out.emplace_back(entry);
  }
  return out;
}

// A capped buffer: a write that would pass the cap is refused whole.
struct Capped {
  explicit Capped(size_t cap) : cap(cap) {}
  std::mutex mu;
  std::string bytes;
  size_t cap;
  bool overflow = false;
  bool Write(std::string_view data) {
    std::lock_guard lock(mu);
    if (overflow || bytes.size() + data.size() > cap) {
      overflow = true;
      return false;
    }
    bytes.append(data);
    return true;
  }
};

}  // namespace

std::string IdentityOf(std::string_view absolute_dir) {
  const auto digest = crypto::Sha256(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(absolute_dir.data()), absolute_dir.size()));
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

bool Configured(const std::string& dir) {
  struct stat st {};
  if (::lstat((dir + "/container.json").c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

base::Error Validate(const Config& c) {
  if (c.engine != "docker" && c.engine != "podman")
    return base::Error::New("容器引擎必须是 rootless Docker 或 Podman");
  // Absolute by this host's rules.
  if (!c.executable.starts_with("/") || HasLineBreakOrNul(c.executable)) {
    return base::Error::New("容器引擎必须使用绝对路径");
  }
  if (c.engine == "docker") {
    if (c.socket.size() < 8 || !c.socket.starts_with("unix:///") || HasLineBreakOrNul(c.socket) ||
        c.socket.find_first_of("?#") != std::string::npos) {
      return base::Error::New("Docker 必须使用独立的本机 rootless Unix socket");
    }
  } else if (!c.socket.empty()) {
    return base::Error::New("Podman 运行环境不使用远程服务 socket");
  }
  if (!PinnedImage(c.image))
    return base::Error::New("容器镜像必须固定为 SHA-256 image ID 或 registry digest");
  if (c.cpus < 1 || c.cpus > 256 || c.memory_bytes < 536870912)
    return base::Error::New("容器 CPU 或内存限制无效");
  return {};
}

base::Result<Runtime> Runtime::Load(const std::string& dir, Options options) {
  std::string abs = dir;
  if (!abs.starts_with("/")) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) return base::Fail(base::SysErr("getcwd", errno));
    abs = std::string(buf) + "/" + abs;
  }
  abs = paths::Clean(abs);
  const std::string path = abs + "/container.json";
  if (base::Error err = platform::CheckPrivateFile(path)) return base::Fail(err);
  auto bytes = records::ReadPrivateBytes(path, kConfigLimit);
  if (!bytes) return base::Fail(bytes.error());
  Config config;
  if (base::Error err = json::DecodeStrict(*bytes, config)) {
    const auto* decode = base::As<json::DecodeError>(err);
    if (decode != nullptr && decode->type() == json::DecodeError::Type::TrailingData) {
      return base::Fail("容器配置必须只有一个 JSON 对象");
    }
    return base::Fail("容器配置格式无效");
  }
  if (base::Error err = Validate(config)) return base::Fail(err);
  Runtime rt;
  rt.profile_ = abs;
  rt.config_ = std::move(config);
  rt.identity_ = IdentityOf(abs);
  if (options.environment_dir.empty()) options.environment_dir = abs + "/environment";
  rt.options_ = std::move(options);
  return rt;
}

proc::Command Runtime::EngineCommand(const std::vector<std::string>& args) const {
  proc::Command cmd;
  cmd.name = config_.executable;
  if (config_.engine == "docker") {
    cmd.args = {"--config", InstanceDir() + "/client-config", "--host", config_.socket};
  }
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env_mode = proc::EnvMode::Replace;
  cmd.env = EngineEnvironment();
  return cmd;
}

base::Result<std::string> Runtime::Output(const base::Context& ctx,
                                          const std::vector<std::string>& args) const {
  auto out = std::make_shared<Capped>(kStdoutLimit);
  auto err = std::make_shared<Capped>(kStderrLimit);
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  base::CancelFunc stop = cancel;
  proc::Command cmd = EngineCommand(args);
  cmd.out = proc::Sink::To([out, stop](std::string_view d) {
    if (!out->Write(d)) stop();
  });
  cmd.err = proc::Sink::To([err, stop](std::string_view d) {
    if (!err->Write(d)) stop();
  });
  base::Error run_err;
  auto child = proc::Start(run_ctx, std::move(cmd));
  if (!child) {
    run_err = child.error();
  } else {
    run_err = (*child)->Wait();
  }
  cancel();
  if (out->overflow || err->overflow) run_err = ErrOutputLimit();
  if (run_err) {
    std::lock_guard lock(err->mu);
    return base::Fail(base::WithCause(
        "容器引擎操作失败: " + run_err.message() + ": " + std::string(base::TrimSpace(err->bytes)),
        run_err));
  }
  std::lock_guard lock(out->mu);
  return std::move(out->bytes);
}

base::Result<std::string> Runtime::StoragePath(const base::Context& ctx) const {
  auto out =
      Output(ctx, {"info", "--format",
                   config_.engine == "docker" ? "{{.DockerRootDir}}" : "{{.Store.GraphRoot}}"});
  if (!out) return out;
  const std::string path(base::TrimSpace(*out));
  if (!path.starts_with("/") || HasLineBreakOrNul(path)) return base::Fail("容器持久存储位置无效");
  return path;
}

base::Result<std::string> Runtime::ArchiveContainerName(const std::string& id) const {
  if (id.size() < 8 || id.size() > 32 || !LowerHex(id, id.size()))
    return base::Fail("归档标识无效");
  return Name() + "-archive-" + id;
}

base::Error Runtime::Prepare(const base::Context&) const {
  if (base::Error err = platform::EnsurePrivateDir(InstanceDir())) return err;
  return ErrLinuxOnly();
}

base::Error Runtime::PrepareFresh(const base::Context&, const guestprofile::Profile& profile,
                                  const vm::store::Identity& identity) const {
  if (base::Error err = guestprofile::Validate(profile)) return err;
  if (base::Error err = vm::store::Validate(&identity)) return err;
  if (base::Error err = platform::EnsurePrivateDir(InstanceDir())) return err;
  return ErrLinuxOnly();
}

base::Error Runtime::Start(const base::Context&, const std::string& config_path) const {
  if (options_.require_managed_proxy) {
    if (base::Error err = options_.require_managed_proxy(config_path)) return err;
  }
  if (base::Error err = platform::EnsurePrivateDir(InstanceDir())) return err;
  return ErrLinuxOnly();
}

base::Error Runtime::ServeNetwork(const base::Context&, const std::string&) const {
  if (base::Error err = platform::EnsurePrivateDir(InstanceDir())) return err;
  return ErrLinuxOnly();
}

base::Error Runtime::Stop(const base::Context&) const {
  if (base::Error err = platform::EnsurePrivateDir(InstanceDir())) return err;
  return ErrLinuxOnly();
}

base::Result<std::string> Runtime::ArchiveCurrent(const base::Context&,
                                                  const std::string& id) const {
  auto name = ArchiveContainerName(id);
  if (!name) return name;
  return base::Fail(ErrLinuxOnly());
}

base::Error Runtime::RestoreArchive(const base::Context&, const std::string& id) const {
  auto name = ArchiveContainerName(id);
  if (!name) return name.error();
  return ErrLinuxOnly();
}

base::Error Runtime::DeleteArchive(const base::Context&, const std::string& id) const {
  auto name = ArchiveContainerName(id);
  if (!name) return name.error();
  return ErrLinuxOnly();
}

proc::Command Runtime::GuestCommand(const std::vector<std::string>& args) const {
  proc::Command cmd;
  cmd.name = options_.ssh_program.empty() ? "ssh" : options_.ssh_program;
  cmd.args = {"-F", SSHConfig()};
  for (const char* o : {"BatchMode=yes", "IdentitiesOnly=yes", "ForwardAgent=no",
                        "ClearAllForwardings=yes", "ConnectTimeout=3"}) {
    cmd.args.push_back("-o");
    cmd.args.push_back(o);
  }
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  return cmd;
}

}  // namespace tolv::guest::containerenv
