#include <sstream>

#include "internal/foundation/base/text.h"
#include "internal/guest/guestos/guestos.h"
#include "internal/foundation/platform/host_probes.h"

namespace tolv::guest::guestos {
namespace {

constexpr const char* kNeedsNativeWindows = "Debian 工作台需要原生 x64 或 ARM64 Windows。";
constexpr const char* kNeedsNativeLinux = "Debian 工作台需要原生 x64 或 ARM64 Linux。";

Inspection Start() {
  Inspection in;
  in.guest = "debian-13";
  in.workbenchSupport = "supported";
  return in;
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

Inspection windowsInspection(std::string_view arch, uint32_t build, const PrereqCheck& check) {
  Inspection in = Start();
  if (arch != "amd64" && arch != "arm64") {
    in.workbenchSupport = "unsupported-host";
    in.detail = kNeedsNativeWindows;
    return in;
  }
  if (arch == "arm64" && build < 26100) {
    in.workbenchSupport = "unsupported-host";
    in.detail =
        "ARM64 Debian 工作台需要安装了 Windows Hypervisor Platform 更新的 Windows 11 24H2 或更高版本。";
    return in;
  }
  if (arch == "amd64" && build < 19045) {
    in.workbenchSupport = "unsupported-host";
    in.detail = "Debian 工作台需要 64 位 Windows 10 22H2（19045）或 Windows 11。";
    return in;
  }
  CheckResult r = check ? check() : CheckResult{};
  in.hostCheckPassed = r.passed;
  if (r.passed) {
    in.detail = "已检测到 Debian 工作台所需的 Windows Hypervisor Platform 与随附 QEMU。";
  } else {
    in.detail = Trimmed(r.errors);
    if (in.detail.empty())
      in.detail = "Windows 主机检查未通过，请运行 tolv agent doctor 查看原因。";
  }
  return in;
}

Inspection Inspect(const base::Context& /*ctx*/, const PrereqCheck& check) {
  Inspection in = Start();
  if (BuildArch() != "amd64" && BuildArch() != "arm64") {
    in.workbenchSupport = "unsupported-host";
    in.detail = kNeedsNativeLinux;
    return in;
  }
  CheckResult r;
  if (check) {
    r = check();
  } else {
    std::ostringstream out, err;
    const platform::HostPrereqResult result = platform::HostPrereqs(out, err);
    r.passed = result.ok;
    r.errors = err.str();
    r.accelerated = result.hardware_acceleration;
  }
  in.hostCheckPassed = r.passed;
  if (r.passed && r.accelerated) {
    in.detail = "已检测到 Debian 工作台所需的 KVM 与 QEMU。";
  } else if (r.passed) {
    in.detail =
        "已检测到 Debian 工作台所需的 QEMU；/dev/kvm 无法使用，环境将以 QEMU 的软件模拟（TCG）运行，"
        "速度较慢。";
  } else {
    in.detail = Trimmed(r.errors);
    if (in.detail.empty()) in.detail = "Linux 主机检查未通过，请运行 tolv agent doctor 查看原因。";
  }
  return in;
}

}  // namespace tolv::guest::guestos
