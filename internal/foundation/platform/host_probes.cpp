/*
 * Measures the host's CPUs, memory and disk space, cuts requested sizes to a share of the host,
 * and decides whether an environment can start. Cap takes its figures from the replaceable
 * functions in Probes and divides them by the value Divisor reads from the environment.
 * HostPrereqs looks for QEMU and SSH and collects environment changes in an overlay, leaving the
 * process's own environment alone. The Windows decisions work only on values passed in, so they
 * can run on another host.
 */
#include "internal/foundation/platform/host_probes.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"

namespace tolv::platform {
namespace {

// A file that cannot be opened gives an empty string, so callers find no fields and return their
// unknown value.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Hex8(uint32_t v) {
  static const char* digits = "0123456789ABCDEF";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = digits[v & 0xF];
  return out;
}

// access alone would accept a directory, whose execute bit means it can be searched.
bool Executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool RegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool OnPath(const std::string& path_env, const std::string& name) {
  size_t start = 0;
  // The <= also examines an empty entry after a final colon: "/a:" checks "/a" and then ".".
  while (start <= path_env.size()) {
    size_t colon = path_env.find(':', start);
    std::string dir = path_env.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    if (Executable(dir + "/" + name)) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

// Makes the text one word for a POSIX shell. A quote inside closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

constexpr std::string_view kQemu = "qemu-system-x86_64";

}  // namespace

// ---- Probes ------------------------------------------------------------------------

std::map<std::string, uint64_t> ParseMeminfo(std::string_view text) {
  std::map<std::string, uint64_t> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = base::TrimSpace(line.substr(colon + 1));
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc()) continue;
    // from_chars stops at the first non-digit, so the rest is the unit: "16384 kB" gives 16384 and
    // "kB", stored as 16777216 bytes.
    std::string_view unit = base::TrimSpace(std::string_view(end, value.data() + value.size() - end));
    out[std::string(line.substr(0, colon))] = unit == "kB" ? n * 1024 : n;
  }
  return out;
}

HostProbes ProcProbes(std::string proc_root) {
  HostProbes p;
  p.cpu_count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts the CPUs this process may run on, which can be fewer than the
    // machine has. The online count serves only when the call fails.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<int64_t>(CPU_COUNT(&set));
    return static_cast<int64_t>(::sysconf(_SC_NPROCESSORS_ONLN));
  };
  p.total_memory_gib = [proc_root] {
    auto info = ParseMeminfo(ReadText(proc_root + "/meminfo"));
    auto it = info.find("MemTotal");
    // The shift rounds down to whole GiB, so 15.6 GiB counts as 15. A missing field gives 0, which
    // Cap treats as unknown.
    return it == info.end() ? int64_t{0} : static_cast<int64_t>(it->second >> 30);
  };
  p.available_memory_bytes = [proc_root] {
    auto info = ParseMeminfo(ReadText(proc_root + "/meminfo"));
    auto it = info.find("MemAvailable");
    return it == info.end() ? uint64_t{0} : it->second;
  };
  p.commit_available = [proc_root] {
    // The kernel refuses allocations past the commit limit only under
    // strict overcommit; otherwise there is no headroom to speak of.
    if (base::TrimSpace(ReadText(proc_root + "/sys/vm/overcommit_memory")) != "2") {
      return CommitHeadroom{};
    }
    auto info = ParseMeminfo(ReadText(proc_root + "/meminfo"));
    auto limit = info.find("CommitLimit");
    auto committed = info.find("Committed_AS");
    if (limit == info.end() || committed == info.end() || limit->second == 0) return CommitHeadroom{};
    // The subtraction is unsigned, so commitments above the limit must become 0 here or they would
    // wrap to a huge headroom.
    return CommitHeadroom{limit->second > committed->second ? limit->second - committed->second : 0,
                          true};
  };
  return p;
}

HostProbes& Probes() {
  static HostProbes probes = ProcProbes();
  return probes;
}

std::optional<int64_t> freeGiB(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for root, so this is the space an ordinary user can fill.
  return static_cast<int64_t>((static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize) >> 30);
}

// Walks up from a path that does not exist yet to its nearest existing ancestor, the volume a new
// folder would land on. For /data/a/b with only /data present, it measures /data. Errors other
// than a missing entry give no answer.
std::optional<int64_t> FreeGiB(const std::string& path) {
  std::string p = path;
  while (true) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf)) return freeGiB(buf);
    if (errno != ENOENT) return std::nullopt;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;  // a dangling link
    std::string parent = DirOf(p);
    // When DirOf gives back the same path there is nothing further up, and without this check the
    // loop would not end.
    if (parent == p) return std::nullopt;
    p = parent;
  }
}

uint64_t VolumeTotalBytes(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return 0;
  return static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
}

// ---- Host share ------------------------------------------------------------------------

DivisorValue Divisor() {
  // An unset variable gives the default divisor. A set one must be plain digits with no sign,
  // space or leading zero, so "4" is taken while "0", "+4" and an empty value are refused.
  const char* raw = std::getenv("BURROWKIT_HOST_SHARE");
  if (!raw) return {};
  std::string_view v(raw);
  bool digits = !v.empty() && v[0] >= '1' && v[0] <= '9';
  for (char c : v) digits &= c >= '0' && c <= '9';
  int64_t n = 0;
  if (digits) {
    // Text made only of digits can still overflow int64_t; from_chars then reports an error and
    // the value is refused.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    digits = ec == std::errc() && end == v.data() + v.size();
  }
  if (!digits) return DivisorValue{2, std::string(v), true};
  return DivisorValue{n, "", false};
}

// The minimum wins over the division: 3 GiB detected with divisor 2 gives 1, which a minimum of 2
// raises to 2.
int64_t share(int64_t detected, int64_t minimum, std::ostream* writer) {
  DivisorValue d = Divisor();
  if (d.was_refused && writer) {
    *writer << "Warning: BURROWKIT_HOST_SHARE='" << d.refused
            << "' is not a positive integer; using 2.\n";
  }
  int64_t allowed = detected / d.divisor;
  return allowed < minimum ? minimum : allowed;
}

// Lowers a request to the host's share and never raises one. Asking for 16 cpus where 8 are
// detected and the divisor is 2 gives 4, with a note on writer if there is one. Zero, an
// unrecognised kind and an unknown host size leave the request as it is.
int64_t Cap(std::string_view kind, int64_t requested, std::ostream* writer) {
  if (requested == 0) return 0;
  int64_t detected = 0;
  int64_t minimum = 0;
  if (kind == "cpus") {
    detected = Probes().cpu_count ? Probes().cpu_count() : 0;
    minimum = 1;
  } else if (kind == "memory") {
    detected = Probes().total_memory_gib ? Probes().total_memory_gib() : 0;
    minimum = 2;
  } else {
    return requested;
  }
  if (detected <= 0) return requested;
  int64_t allowed = share(detected, minimum, writer);
  if (requested <= allowed) return requested;
  if (writer) {
    *writer << "Note: --" << kind << " " << requested << " exceeds this host's share (" << detected
            << " detected); using " << allowed << ".\n";
  }
  return allowed;
}

// ---- Prerequisites ---------------------------------------------------------------------------

HostPrereqResult HostPrereqs(std::ostream& out, std::ostream& err, const HostCheckInputs& in) {
  HostPrereqResult result;
  std::string machine = in.machine;
  if (machine.empty()) {
    struct utsname u {};
    if (::uname(&u) == 0) machine = u.machine;
  }
  if (machine != "x86_64") {
    err << "Tolv Linux amd64 版本需要相同架构的原生 Linux\n";
    return result;
  }

  std::string path_env = in.path_env ? *in.path_env : (std::getenv("PATH") ? std::getenv("PATH") : "");
  std::string exe = in.executable;
  if (exe.empty()) {
    auto self = ExecutablePath();
    if (!self) {
      err << self.error().message() << "\n";
      return result;
    }
    exe = *self;
  }
  const std::string runtime = DirOf(exe) + "/runtime";
  std::vector<std::string> found;
  if (RegularFile(runtime + "/qemu/" + std::string(kQemu))) {
    found.push_back(runtime + "/qemu");
    result.overlay["BURROWKIT_QEMU_DIR"] = runtime + "/qemu";
  }
  if (RegularFile(runtime + "/openssh/ssh")) {
    found.push_back(runtime + "/openssh");
    result.overlay["SSH"] = SingleQuoted(runtime + "/openssh/ssh");
  }
  if (!found.empty()) {
    std::string joined;
    for (const std::string& f : found) joined += f + ":";
    // Bundled folders go in front, so they win over installed copies both in the search below and
    // in the overlay.
    path_env = joined + path_env;
    result.overlay["PATH"] = path_env;
  }

  // Opening for reading and writing tests permission as well as existence. Failure only adds a
  // note and clears the acceleration flag; it does not fail the check.
  UniqueFd kvm(::open(in.kvm_device.c_str(), O_RDWR | O_CLOEXEC));
  result.hardware_acceleration = static_cast<bool>(kvm);
  if (!kvm) {
    out << "Note: " << in.kvm_device
        << " is not available; the environment runs with QEMU's software emulation (TCG), "
           "which is slower.\n";
  }

  // The two programs may come from different PATH folders here, while the QEMU folder tried next
  // must hold both.
  if (OnPath(path_env, std::string(kQemu)) && OnPath(path_env, "qemu-img")) {
    result.ok = true;
    return result;
  }
  std::string qemu_dir = in.qemu_dir ? *in.qemu_dir
                                     : (std::getenv("BURROWKIT_QEMU_DIR") ? std::getenv("BURROWKIT_QEMU_DIR") : "");
  if (result.overlay.count("BURROWKIT_QEMU_DIR")) qemu_dir = result.overlay["BURROWKIT_QEMU_DIR"];
  if (!qemu_dir.empty() && Executable(qemu_dir + "/" + std::string(kQemu)) &&
      Executable(qemu_dir + "/qemu-img")) {
    result.overlay["PATH"] = qemu_dir + ":" + path_env;
    result.ok = true;
    return result;
  }
  const std::string missing = OnPath(path_env, std::string(kQemu)) ? "qemu-img" : std::string(kQemu);
  err << "Error: Vuvu needs '" << missing
      << "' on PATH (not found).\n  Install QEMU with: sudo apt-get install qemu-system-x86 "
         "qemu-utils\n  Or set BURROWKIT_QEMU_DIR to the folder that holds qemu-system-x86_64 and "
         "qemu-img.\n";
  return result;
}

// ---- The Windows decisions -----------------------------------------------------------------------

std::string normalizePathExt(std::string_view value) {
  // The four defaults come first and keep their spelling; other entries gain a missing dot and are
  // added once, ignoring case. "com;.PY;.py" gives ".COM;.EXE;.BAT;.CMD;.PY".
  std::vector<std::string> out = {".COM", ".EXE", ".BAT", ".CMD"};
  while (true) {
    size_t semi = value.find(';');
    std::string entry(base::TrimSpace(value.substr(0, semi)));
    if (!entry.empty()) {
      if (entry[0] != '.') entry = "." + entry;
      bool present = false;
      for (const std::string& e : out) present |= base::AsciiEqualFold(e, entry);
      if (!present) out.push_back(entry);
    }
    if (semi == std::string_view::npos) break;
    value.remove_prefix(semi + 1);
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) joined += (i ? ";" : "") + out[i];
  return joined;
}

// Finds the first launch-type field among whitespace-separated boot options, ignoring case, and
// returns its value in capitals: "A=B hypervisorlaunchtype=auto" gives "AUTO". Empty means no such
// field or one without a value.
std::string bootLaunchType(std::string_view options) {
  size_t i = 0;
  while (i < options.size()) {
    while (i < options.size() && std::isspace(static_cast<unsigned char>(options[i]))) ++i;
    size_t start = i;
    while (i < options.size() && !std::isspace(static_cast<unsigned char>(options[i]))) ++i;
    std::string_view field = options.substr(start, i - start);
    if (field.empty()) continue;
    size_t eq = field.find('=');
    std::string_view key = field.substr(0, eq);
    if (base::AsciiEqualFold(key, "HYPERVISORLAUNCHTYPE")) {
      std::string v(eq == std::string_view::npos ? "" : field.substr(eq + 1));
      for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return v;
    }
  }
  return "";
}

base::Error hypervisorPreflight(bool available, uint32_t status, int written, uint32_t present,
                                const std::function<base::Result<std::string>()>& boot_options) {
  if (!available) {
    return base::Error::New(
        "请启用 Windows Hypervisor Platform（Windows 虚拟机监控程序平台）并重启后再启动环境");
  }
  const std::string detail = "检测结果：WHvGetCapability HRESULT 0x" + Hex8(status) +
                             "，written=" + std::to_string(written) +
                             "，present=" + std::to_string(present);
  const std::string firmware =
      "Windows 虚拟化尚未就绪：请在固件中启用 CPU 虚拟化，启用 Windows Hypervisor Platform 并重启";
  // present means something only if the call succeeded and filled all 4 of its bytes, so this test
  // must come before present is read.
  if (status != 0 || written != 4) return base::Error::New(firmware + "\n" + detail);
  // A running hypervisor ends the check here, so boot options are read only when it is absent.
  if (present != 0) return {};
  const std::string not_running =
      "Windows 虚拟化尚未就绪：Windows 虚拟机监控程序没有运行，未能检查本次启动的 "
      "hypervisorlaunchtype";
  const std::string advice =
      "请在管理员终端运行只读命令 bcdedit /enum 查看当前启动项的 hypervisorlaunchtype；为 Off "
      "时由管理员运行 bcdedit /set hypervisorlaunchtype auto，重启电脑后重新检测。Tolv "
      "不会修改启动设置。";
  auto options = boot_options();
  if (!options) {
    return base::Error::New(not_running + "\n" + advice + "\n" + detail +
                            "；读取本次启动选项失败：" + options.error().message());
  }
  const std::string type = bootLaunchType(*options);
  if (type == "OFF") {
    return base::Error::New(
        "Windows 虚拟化尚未就绪：本次启动的 hypervisorlaunchtype 为 Off，Windows "
        "虚拟机监控程序没有运行\n" +
        advice + "\n" + detail);
  }
  // With Auto the boot setting needs no change, so the message points to the firmware and leaves
  // out the bcdedit advice.
  if (type == "AUTO") {
    return base::Error::New(firmware + "\n" + detail + "；本次启动的 hypervisorlaunchtype 为 Auto");
  }
  if (!type.empty()) {
    return base::Error::New(not_running + "\n" + advice + "\n" + detail +
                            "；本次启动的 hypervisorlaunchtype 为 " + type);
  }
  return base::Error::New(not_running + "\n" + advice + "\n" + detail +
                          "；本次启动选项未包含 hypervisorlaunchtype");
}

}  // namespace tolv::platform
