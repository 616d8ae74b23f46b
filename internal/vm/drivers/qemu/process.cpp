#include "internal/vm/drivers/qemu/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "internal/foundation/base/text.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/process.h"

namespace tolv::vm::drivers::qemu {
namespace {

constexpr std::string_view kProgramPrefix = "qemu-system-";

std::string BaseOf(std::string_view path) {
  const size_t at = path.find_last_of('/');
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

std::string ParentOf(const std::string& path) {
  const size_t at = path.find_last_of('/');
  if (at == std::string::npos) return ".";
  if (at == 0) return "/";
  return path.substr(0, at);
}

base::Result<std::string> RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return base::Fail(base::PathErr("realpath", path, errno));
  std::string out(resolved);
  ::free(resolved);
  return out;
}

bool PidFileMatches(const std::string& arg, const std::string& pid_file) {
  if (paths::Clean(arg) == paths::Clean(pid_file)) return true;
  auto file = RealPath(arg);
  auto want = RealPath(pid_file);
  if (file && want && *file == *want) return true;
  if (BaseOf(arg) != BaseOf(pid_file)) return false;
  auto folder = RealPath(ParentOf(arg));
  auto dir = RealPath(ParentOf(pid_file));
  return folder && dir && *folder == *dir;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The executable file of the process; a binary replaced on disk while the
// process runs (a package upgrade) still counts by its name.
std::string ExecutableOf(int pid) {
  char buf[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string exe(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

std::vector<std::string> CommandLineOf(int pid) {
  const std::string text = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

int ReadPid(const std::string& pid_file) {
  const std::string raw = ReadAll(pid_file);
  std::string_view text = base::TrimSpace(raw);
  int pid = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return pid;
}

int PidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

}  // namespace

bool QEMUArgumentsMatch(const std::vector<std::string>& args, const std::string& pid_file,
                        const std::string& instance) {
  if (args.empty() || !BaseOf(args.front()).starts_with(kProgramPrefix)) return false;
  bool name = false, pidfile = false;
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "-name") {
      name = args[i + 1] == "vuvu-" + instance;
      ++i;
    } else if (args[i] == "-pidfile") {
      pidfile = PidFileMatches(args[i + 1], pid_file);
      ++i;
    }
  }
  return name && pidfile;
}

bool IsInstanceQEMU(int pid, const std::string& pid_file, const std::string& instance) {
  if (pid <= 0) return false;
  if (!BaseOf(ExecutableOf(pid)).starts_with(kProgramPrefix)) return false;
  return QEMUArgumentsMatch(CommandLineOf(pid), pid_file, instance);
}

const base::Error& ErrStalePidFile() {
  return base::Sentinel<ErrStalePidFile>("stale QEMU pid file");
}

InstanceQEMU::Lookup InstanceQEMU::Find(const std::string& pid_file, const std::string& instance) {
  Lookup out;
  const int pid = ReadPid(pid_file);
  if (pid <= 0) return out;
  // Taken before the process is examined: should the process end and its
  // pid be reused while it is examined, the pidfd (or the start time) still
  // refers to the process that ended, and the answer below is "ended".
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0 && errno == ESRCH) return out;
  auto start = platform::ProcessStartToken(pid);
  if (!start) {
    if (pidfd >= 0) ::close(pidfd);
    return out;
  }
  std::unique_ptr<InstanceQEMU> held(new InstanceQEMU(pid, pidfd, *start));
  const bool ours = IsInstanceQEMU(pid, pid_file, instance);
  if (held->Exited()) return out;
  if (ours) {
    out.qemu = std::move(held);
  } else {
    out.stale_pid = pid;
  }
  return out;
}

InstanceQEMU::~InstanceQEMU() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool InstanceQEMU::SameProcess() const {
  auto now = platform::ProcessStartToken(pid_);
  return now && *now == start_ && platform::ProcessAlive(pid_);
}

bool InstanceQEMU::Exited() const { return WaitExited(std::chrono::milliseconds(0)); }

bool InstanceQEMU::WaitExited(std::chrono::milliseconds limit) const {
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (r > 0) return true;
      if (r == 0) return false;
      if (errno != EINTR) return false;
    }
  }
  // Without pidfds: look again every few milliseconds.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (SameProcess()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

base::Error InstanceQEMU::Kill() const {
  if (pidfd_ >= 0) {
    if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0u) != 0)
      return base::SysErr("kill", errno);
    return {};
  }
  if (!SameProcess()) return base::SysErr("kill", ESRCH);
  if (::kill(pid_, SIGKILL) != 0) return base::SysErr("kill", errno);
  return {};
}

}  // namespace tolv::vm::drivers::qemu
