/*
 * Opens the server bundle for a CPU architecture, streams it to the install step on the remote
 * host and turns failures into messages for the user. OpenServerBundle reads the digest before it
 * opens the archive and hands both over in a ServerBundle. InstallBundle wraps the open descriptor
 * in an FdSource and that in an UploadProgress, so the reads made during RemoteExec::Run drive the
 * progress phases. Remote errors pass through DeploymentError, local file errors through
 * PayloadFailure.
 */
#include "internal/hosts/remote/deploy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "internal/foundation/base/text.h"
#include "internal/hosts/remote/error.h"
#include "internal/hosts/remote/manifest.h"

namespace tolv::hosts::remote {

namespace {

// The exit statuses of the lifecycle script and what they tell the user.
const std::map<int, std::string_view>& SetupMessages() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // usable. A new status also needs its text in the test's table, which is indexed by status minus
  // 61.
  static const std::map<int, std::string_view> messages = {
      {61, "需要 Linux x86_64 或 ARM64 服务器，请使用普通 SSH 用户登录"},
      {62, "服务器缺少 rootless 容器所需的用户映射、工具、FUSE、TUN 或 cgroup v2"},
      {63, "SSH 用户的 systemd 用户服务不可用"},
      {64, "自动部署需要由字母、数字、点、短横线、下划线和斜杠组成的绝对配置路径"},
      {65, "目标目录或服务已属于其他配置。请选择空的配置目录，或填写已安装的 Tolv 程序路径"},
      {66, "找不到指定的 Tolv 程序。首次自动部署请将程序路径设为 tolv"},
      {67, "此服务器正在部署 Tolv，请稍后重新连接"},
      {68, "配置目录所在磁盘需要至少 7 GiB 可用空间"},
      {69, "部署包传输校验失败，请重新部署"},
      {70, "服务器的独立容器引擎启动失败，请检查用户服务日志和 cgroup 委派"},
      {71, "服务器无法加载或校验工作环境镜像，请检查磁盘空间"},
      {72, "服务器准备工作环境失败，可查看配置目录中的 cloud-host/setup.log 后重试"},
      {73, "云端 Tolv 用户服务启动失败，请检查服务器用户服务日志"},
      {74, "下载容器引擎失败，请检查服务器的网络后重试"},
      {75, "服务器无法获取固定版本的 Debian 基础镜像，请检查云端网络后重试"},
      {76, "服务器安装工具失败。详细日志位于配置目录的 cloud-host/build 下"},
      {77,
       "服务器的 systemd 用户服务未委派 cpu、memory、pids 控制器。请管理员为 "
       "user@<UID>.service 添加 drop-in（如 "
       "/etc/systemd/system/user@.service.d/delegate.conf，写入 [Service] 与 "
       "Delegate=cpu memory pids），执行 systemctl daemon-reload "
       "后重新登录或重启该用户管理器，再重新部署"},
      {78, "云端部署包与服务器 CPU 架构不匹配，请使用匹配该服务器架构的部署包"},
  };
  return messages;
}

base::Error PayloadFailure(std::string_view message) {
  return Failure("payload_missing", std::string(message));
}

// An InputSource over an open file.
class FdSource : public InputSource {
 public:
  // Borrows the descriptor and never closes it, so the owner must keep it open while the source is
  // in use.
  explicit FdSource(int fd) : fd_(fd) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Fail(base::SysErr("read", errno));
    }
  }

 private:
  int fd_;
};

}  // namespace

base::Error DeploymentError(const base::Error& err) {
  const auto* exit = base::As<base::ExitStatusError>(err);
  // As also finds a status under wrapped context. Null means that the failure carried no exit
  // status, as with output over the limit.
  if (exit != nullptr) {
    auto it = SetupMessages().find(exit->exit_code());
    if (it != SetupMessages().end()) {
      return Failure("cloud_setup_failed", std::string(it->second));
    }
  }
  return Failure("server_entry_failed",
                 "云端 Tolv 未就绪，请检查服务器上的 Tolv 程序、配置路径和用户服务");
}

base::Error MissingPayload(std::string_view arch) {
  if (arch == "arm64") {
    return PayloadFailure(
        "目标服务器为 Linux ARM64，此客户端未随附 ARM64 "
        "云端部署包；请使用包含 ARM64 部署包的构建，或按云端部署说明手动部署");
  }
  return PayloadFailure("此客户端缺少云端部署包，请安装包含部署包的 Tolv");
}

std::string BundleName(std::string_view arch) {
  return "cloud-linux-" + std::string(arch) + ".tar";
}

base::Result<ServerBundle> OpenServerBundle(std::string_view dir, std::string_view arch) {
  ServerBundle bundle;
  bundle.path = std::string(dir) + "/" + BundleName(arch);
  const std::string digest_path = bundle.path + ".sha256";

  // The digest file: at most a little more than a digest and white space.
  platform::UniqueFd digest_fd(::open(digest_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!digest_fd) {
    // A missing digest file counts as a missing bundle, even when the archive itself is there.
    if (errno == ENOENT) return base::Fail(MissingPayload(arch));
    return base::Fail(PayloadFailure("无法读取云端部署包校验值，请检查 Tolv 安装"));
  }
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(digest_fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The sum is checked before the append, so text never grows past 4096 bytes. A folder can be
    // opened read-only, but reading it fails and ends here.
    if (n < 0 || text.size() + static_cast<size_t>(n) > 4096) {
      return base::Fail(PayloadFailure("无法读取云端部署包校验值，请检查 Tolv 安装"));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  bundle.digest = std::string(base::TrimSpace(text));
  if (!IsLowerHex64(bundle.digest)) {
    return base::Fail(PayloadFailure("无法读取云端部署包校验值，请检查 Tolv 安装"));
  }

  bundle.fd.reset(::open(bundle.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!bundle.fd) {
    if (errno == ENOENT) return base::Fail(MissingPayload(arch));
    return base::Fail(PayloadFailure("无法读取云端部署包，请检查 Tolv 安装"));
  }
  struct stat st {};
  // Asks the open descriptor rather than the path, so type and size belong to the very file that
  // is uploaded.
  if (::fstat(bundle.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    return base::Fail(PayloadFailure("云端部署包无效，请检查 Tolv 安装"));
  }
  bundle.size = st.st_size;
  return bundle;
}

base::Result<size_t> UploadProgress::Read(char* buf, size_t n) {
  auto got = inner_.Read(buf, n);
  if (got && *got > 0) Advance(static_cast<int64_t>(*got));
  return got;
}

void UploadProgress::Advance(int64_t n) {
  sent_ += n;
  if (size_ <= 0 || !phase_) return;
  // With size_ 200, the first byte gives 0, which equals the initial last_ and is not reported;
  // the second gives 1, and the third gives 1 again and is dropped. Bytes beyond size_ stay at
  // 100.
  int64_t pct = sent_ >= size_ ? 100 : sent_ * 100 / size_;
  if (pct == last_) return;
  last_ = static_cast<int>(pct);
  if (last_ == 100) {
    phase_("cloud_install");
  } else {
    phase_("cloud_upload_" + std::to_string(last_));
  }
}

base::Error InstallBundle(const base::Context& ctx, RemoteExec& exec, const PhaseFunc& phase,
                          const EntryTarget& target, ServerBundle& bundle) {
  if (phase) phase("cloud_upload_0");
  // Reading moves the descriptor's offset, so one opened bundle serves one upload.
  FdSource file(bundle.fd.get());
  UploadProgress progress(file, bundle.size, phase);
  auto out = exec.Run(ctx, LifecycleCommand("install", {bundle.digest}, target), &progress);
  if (!out) return DeploymentError(out.error());
  return {};
}

}  // namespace tolv::hosts::remote
