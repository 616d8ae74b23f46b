#include "internal/foundation/platform/private_files.h"
#include "internal/vm/drivers/qemu/qemu.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <regex>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/config/util/units.h"
#include "internal/vm/config/zevizezi/zevizezi.h"
#include "internal/vm/drivers/imgutil/imgutil.h"
#include "internal/vm/drivers/iso9660/iso9660.h"

namespace tolv::vm::drivers::qemu {
namespace {

using base::QuoteBackquoted;

const std::vector<std::string> kArchs = {"x86_64", "aarch64", "armv7l", "ppc64le", "riscv64", "s390x"};

std::mutex accel_mu;
std::optional<std::string> accel_override;

std::string SystemName(const std::string& arch) {
  if (arch == "armv7l") return "arm";
  if (arch == "ppc64le") return "ppc64";
  return arch;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return a.back() == '/' ? a + b : a + "/" + b;
}



bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool AllASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ArgList(const std::string& program, const std::vector<std::string>& args) {
  std::string s = "[" + program;
  for (const auto& a : args) s += " " + a;
  return s + "]";
}

struct Captured {
  std::string out, err;
  base::Error err_value;
};

Captured RunCaptured(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.name = program;
  cmd.args = args;
  auto r = proc::Run(ctx, cmd);
  Captured c;
  if (r) {
    c.out = r->out;
    c.err = r->err;
  } else {
    c.err_value = r.error();
    if (const auto* e = base::As<proc::ExitError>(r.error())) c.err = e->stderr_tail();
  }
  return c;
}

base::Error RunFailure(const std::string& program, const std::vector<std::string>& args, const Captured& c) {
  base::Error cause = QemuExecutionError(c.err_value);
  return base::WithCause("failed to run " + ArgList(program, args) + ": stdout=" + QuoteBackquoted(c.out) +
                             ", stderr=" + QuoteBackquoted(c.err) + ": " + cause.message(),
                         cause);
}

base::Error MoveFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::PathErr("rename", from, errno);
  return {};
}

}  // namespace

// ---- Program, accelerator, version ---------------------------------------

base::Result<std::vector<std::string>> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(cur);
      cur.clear();
      in_word = false;
    } else if (c == '\'') {
      auto end = text.find('\'', i + 1);
      if (end == std::string::npos) return base::Fail("unterminated single-quoted string");
      cur += text.substr(i + 1, end - i - 1);
      i = end;
      in_word = true;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\' && j + 1 < text.size() &&
            (text[j + 1] == '"' || text[j + 1] == '\\' || text[j + 1] == '$' || text[j + 1] == '`')) {
          ++j;
        }
        cur += text[j];
      }
      if (j >= text.size()) return base::Fail("unterminated double-quoted string");
      i = j;
      in_word = true;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return base::Fail("unterminated backslash-escape");
      cur += text[++i];
      in_word = true;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(cur);
  return words;
}

std::string QemuDirFor(const char* program_files) {
  std::string dir = program_files != nullptr && *program_files != '\0' ? program_files : "C:\\Program Files";
  // A Windows join: one backslash between the parts, whatever separators
  // the value ends with (a bare drive root keeps its own).
  while (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/') && !(dir.size() == 3 && dir[1] == ':')) {
    dir.pop_back();
  }
  if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir + "QEMU";
}

namespace {
const std::string kQemuDir = QemuDirFor(std::getenv("PROGRAMFILES"));
}  // namespace

const std::string& QemuDir() { return kQemuDir; }

base::Result<Program> Exe(const std::string& arch) {
  std::string sys = SystemName(arch);
  std::string name = "qemu-system-" + sys;
  std::string var = "QEMU_SYSTEM_" + Upper(sys);
  Program p;
  const char* env = std::getenv(var.c_str());
  if (env != nullptr && *env != '\0') {
    auto words = SplitWords(env);
    if (!words) {
      return base::Fail(base::WithCause("failed to parse " + var + " value " + QuoteBackquoted(env) + ": " +
                                            words.error().message(),
                                        words.error()));
    }
    if (words->empty() || (*words)[0].empty()) return base::Fail(var + " must name a QEMU executable");
    name = (*words)[0];
    p.args.assign(words->begin() + 1, words->end());
    if (!p.args.empty()) {
      std::string list = "[";
      for (size_t i = 0; i < p.args.size(); ++i) list += (i ? " " : "") + p.args[i];
      base::log::Warn("Specifying args (" + list + "]) via $" + var + " is supported only for debugging!");
    }
  }
  auto path = proc::LookPath(name);
  if (!path && name.find('/') == std::string::npos) {
    // The runtime folder of the emulators, when the environment names one.
    if (const char* dir = std::getenv("BURROWKIT_QEMU_DIR"); dir != nullptr && *dir != '\0') {
      auto in_dir = proc::LookPath(Join(dir, name));
      if (in_dir) path = in_dir;
    }
  }
  if (!path) return base::Fail(path.error());
  p.path = *path;
  return p;
}

void SetHostAccelerator(std::optional<std::string> accel) {
  std::lock_guard lock(accel_mu);
  accel_override = std::move(accel);
}

std::string Accel(const std::string& arch) {
  if (arch != "x86_64") return "tcg";
  {
    std::lock_guard lock(accel_mu);
    if (accel_override) return *accel_override;
  }
  int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "tcg";
  ::close(fd);
  return "kvm";
}

std::string VersionString(const Version& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

int CompareVersion(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre == b.pre) return 0;
  if (a.pre.empty()) return 1;
  if (b.pre.empty()) return -1;
  return a.pre < b.pre ? -1 : 1;
}

std::pair<Version, Version> MinimumQemuVersion() {
  // Debian 12 ships 7.2, the first release with the stream netdev.
  Version hard{7, 2, 0, "", ""}, soft{7, 2, 0, "", ""};
  if (CompareVersion(soft, hard) < 0) {
    base::log::Fatal("internal error: QEMU: soft minimum version " + VersionString(soft) +
                                                   " must be >= hard minimum version " + VersionString(hard));
  }
  return {hard, soft};
}

base::Result<Version> ParseQemuVersion(const std::string& output) {
  std::string first = output.substr(0, output.find('\n'));
  static const std::regex re(R"(^QEMU emulator version (\d+)\.(\d+)\.(\d+))");
  std::smatch m;
  if (!std::regex_search(first, m, re)) return base::Fail("failed to parse " + output);
  Version v;
  v.major = std::stoull(m[1]);
  v.minor = std::stoull(m[2]);
  v.patch = std::stoull(m[3]);
  return v;
}

base::Result<Version> GetQemuVersion(const base::Context& ctx, const std::string& program) {
  Captured c = RunCaptured(ctx, program, {"--version"});
  if (c.err_value) return base::Fail(RunFailure(program, {"--version"}, c));
  return ParseQemuVersion(c.out);
}

base::Result<std::string> QemuHelp(const base::Context& ctx, const std::string& program,
                                   const std::vector<std::string>& args) {
  Captured c = RunCaptured(ctx, program, args);
  if (c.err_value) return base::Fail(RunFailure(program, args, c));
  return c.out.empty() ? c.err : c.out;
}

base::Result<Features> InspectFeatures(const base::Context& ctx, const std::string& program,
                                       const std::string& machine) {
  Features f;
  auto accel = QemuHelp(ctx, program, {"-M", "none", "-accel", "help"});
  if (!accel) return base::Fail(accel.error());
  f.accel_help = *accel;
  auto soft = [&](std::vector<std::string> args, std::string& into) {
    auto r = QemuHelp(ctx, program, args);
    if (r) {
      into = *r;
    } else {
      base::log::Warn(r.error().message());
    }
  };
  soft({"-M", "none", "-netdev", "help"}, f.netdev_help);
  soft({"-machine", "help"}, f.machine_help);
  soft({"-cpu", "help", "-machine", machine}, f.cpu_help);
  return f;
}

// ---- CPU model -------------------------------------------------------------

bool HasHostCPU(const std::optional<Version>& v) {
  return v && CompareVersion(*v, Version{11, 1, 1, "", ""}) >= 0;
}

std::map<std::string, std::string> DefaultCPUType(const std::optional<Version>& v) {
  std::map<std::string, std::string> t;
  for (const char* a : {"aarch64", "armv7l", "ppc64le", "riscv64", "s390x"}) t[a] = "max";
  // Under KVM the host's own model is always there; software emulation
  // takes the portable one.
  (void)v;
  t["x86_64"] = Accel("x86_64") == "kvm" ? "host" : "qemu64";
  return t;
}

std::string WhpxQEMU64() {
  base::log::Debug("No Windows hypervisor platform on this host; using the qemu64 CPU model");
  return "qemu64";
}

std::string ResolveCPUType(ZeviZEZI& y, const std::optional<Version>& v) {
  auto t = DefaultCPUType(v);
  config::doradize::QEMUOpts opts;
  auto it = y.vm_opts.find("qemu");
  if (it != y.vm_opts.end()) {
    if (base::Error e = config::zevizezi::Convert(it->second, opts, "vmOpts.qemu")) {
      auto raw = json::Write(it->second);
      base::log::Warn("Couldn't convert " + QuoteBackquoted(raw ? *raw : ""), {{"error", e.message()}});
    }
  }
  std::string arch = y.arch.value_or("");
  if (t[arch] == "qemu64") {
    auto own = opts.cpu_type.find(arch);
    if (own == opts.cpu_type.end() || own->second.empty()) t[arch] = WhpxQEMU64();
  }
  bool overridden = false;
  for (const auto& [key, model] : opts.cpu_type) {
    if (std::find(kArchs.begin(), kArchs.end(), key) == kArchs.end()) {
      base::log::Warn("field `vmOpts.qemu.cpuType` uses unsupported arch " + QuoteBackquoted(key));
      continue;
    }
    if (model.empty()) continue;
    t[key] = model;
    overridden = true;
  }
  if (overridden) {
    opts.cpu_type = t;
    auto text = json::Encode(opts);
    if (text) {
      auto value = json::Parse(*text);
      if (value) y.vm_opts["qemu"] = *value;
    }
  }
  return t[arch];
}

// ---- Firmware ----------------------------------------------------------------

bool ReadableFirmware(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  ::close(fd);
  return ok;
}

std::vector<std::string> DistroFirmware(const std::string& arch) {
  if (arch == "x86_64") {
    return {"/usr/share/edk2/x64/OVMF_CODE.4m.fd", "/usr/share/OVMF/OVMF_CODE.fd",
            "/usr/share/OVMF/OVMF_CODE_4M.fd",     "/usr/share/edk2/ovmf/OVMF_CODE.fd",
            "/usr/share/qemu/ovmf-x86_64.bin",     "/usr/share/qemu/ovmf-x86_64-4m.bin"};
  }
  if (arch == "aarch64") {
    return {"/usr/share/edk2/aarch64/QEMU_CODE.fd", "/usr/share/AAVMF/AAVMF_CODE.fd",
            "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd"};
  }
  if (arch == "armv7l") return {"/usr/share/edk2/arm/QEMU_CODE.fd", "/usr/share/AAVMF/AAVMF32_CODE.fd"};
  if (arch == "riscv64") {
    return {"/usr/share/qemu-efi-riscv64/RISCV_VIRT_CODE.fd", "/usr/share/edk2/riscv/RISCV_VIRT_CODE.fd"};
  }
  return {};
}

base::Result<std::string> FindFirmware(const std::string& program, const std::string& arch,
                                       const std::vector<std::string>& extra) {
  if (arch != "x86_64" && arch != "aarch64" && arch != "armv7l" && arch != "riscv64") {
    return base::Fail("unexpected architecture: " + QuoteBackquoted(arch));
  }
  std::string home = platform::HomeDir();
  if (home.empty()) return base::Fail("cannot find the home directory");
  std::string bin = platform::DirOf(program), prefix = platform::DirOf(bin), local = Join(home, ".local");
  std::string e = arch == "riscv64" ? "riscv" : arch == "armv7l" ? "arm" : arch;
  std::string rel = "share/qemu/edk2-" + e + "-code.fd", rel_win = "share/edk2-" + e + "-code.fd";
  std::string packaged = Join(bin, rel_win);
  struct stat st {};
  if (::lstat(packaged.c_str(), &st) == 0) {
    if (ReadableFirmware(packaged)) return packaged;
    return base::Fail("packaged firmware " + base::Quote(packaged) + " must be a readable, non-empty regular file");
  } else if (errno != ENOENT) {
    return base::Fail(base::PathErr("stat", packaged, errno));
  }
  std::vector<std::string> candidates = {Join(local, rel), Join(prefix, rel), packaged};
  candidates.insert(candidates.end(), extra.begin(), extra.end());
  std::string list = "[";
  for (size_t i = 0; i < candidates.size(); ++i) list += (i ? " " : "") + candidates[i];
  base::log::Debug("firmware candidates = " + list + "]");
  for (const auto& c : candidates) {
    if (ReadableFirmware(c)) return c;
  }
  if (arch == "x86_64") {
    return base::Fail("could not find firmware for " + QuoteBackquoted(arch) +
                      " (hint: try setting `firmware.legacyBIOS` to `true`)");
  }
  std::string sys = platform::BaseOf(program);
  if (sys.ends_with(".exe")) sys.resize(sys.size() - 4);
  if (sys.starts_with("qemu-system-")) sys = sys.substr(12);
  return base::Fail("could not find firmware for " + QuoteBackquoted(arch) + " (hint: try copying the `edk-" + sys +
                    "-code.fd` firmware to $HOME/.local/share/qemu/)");
}

base::Result<std::string> GetFirmware(const std::string& program, const std::string& arch) {
  return FindFirmware(program, arch, DistroFirmware(arch));
}

FirmwareArgument WindowsFirmwareArgument(const std::string& path) {
  if (!path.empty() && path[0] == '/' && !AllASCII(platform::DirOf(path))) return {platform::BaseOf(path), platform::DirOf(path)};
  return {path, ""};
}

// ---- Boot disk -------------------------------------------------------------

base::Error EnsureDisk(const base::Context& ctx, const LaunchConfig& cfg) {
  std::string disk = Join(cfg.instance_dir, "disk"), image = Join(cfg.instance_dir, "image");
  struct stat st {};
  if (::stat(disk.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return base::PathErr("stat", disk, errno);
  auto iso = iso9660::IsISO9660(image);
  if (!iso) return iso.error();
  auto info = imgutil::GetInfo(ctx, image);
  if (!info) {
    return base::WithCause("failed to get the information of " + QuoteBackquoted(image) + ": " +
                               info.error().message(),
                           info.error());
  }
  if (base::Error e = imgutil::AcceptableAsBaseDisk(*info)) {
    return base::WithCause("file " + QuoteBackquoted(image) + " is not acceptable as a disk image: " + e.message(), e);
  }
  if (info->format.value_or("").empty()) return base::Error::New("failed to inspect the format of " + QuoteBackquoted(image));
  if (!*iso) return MoveFile(image, disk);
  std::string iso_path = Join(cfg.instance_dir, "iso");
  if (base::Error e = MoveFile(image, iso_path)) return e;
  auto size = config::units::RAMInBytes(cfg.config->disk.value_or(""));
  if (!size) {
    (void)MoveFile(iso_path, image);
    return size.error();
  }
  std::vector<std::string> args = {"create", "-f", "qcow2", disk, std::to_string(*size)};
  proc::Command cmd;
  cmd.name = "qemu-img";
  cmd.args = args;
  std::string combined;
  auto mu = std::make_shared<std::mutex>();
  cmd.out = proc::Sink::To([&combined, mu](std::string_view s) {
    std::lock_guard lock(*mu);
    combined += s;
  });
  cmd.err = proc::Sink::SameAsStdout();
  auto child = proc::Start(ctx, cmd);
  base::Error err = child ? (*child)->Wait() : child.error();
  if (err) {
    (void)MoveFile(iso_path, image);
    return base::WithCause("failed to run " + ArgList("qemu-img", args) + ": " + QuoteBackquoted(combined) + ": " +
                               err.message(),
                           err);
  }
  return {};
}

// ---- Snapshots --------------------------------------------------------------

namespace {

base::Result<std::string> ExecImgCommand(const base::Context& ctx, std::vector<std::string> args,
                                         const LaunchConfig& cfg) {
  args.push_back(Join(cfg.instance_dir, "disk"));
  std::string list = "[";
  for (size_t i = 0; i < args.size(); ++i) list += (i ? " " : "") + args[i];
  base::log::Debug("Running qemu-img " + list + "] command");
  proc::Command cmd;
  cmd.name = "qemu-img";
  cmd.args = args;
  auto r = proc::Run(ctx, cmd);
  if (!r) return base::Fail(r.error());
  return r->out;
}

base::Error LiveOrOffline(const base::Context& ctx, bool running, const std::string& word, const std::string& flag,
                          const std::string& tag, const LaunchConfig& cfg) {
  if (!running) {
    auto r = ExecImgCommand(ctx, {"snapshot", flag, tag}, cfg);
    return r ? base::Error() : r.error();
  }
  auto out = SendHmpCommand(word, tag, cfg);
  std::string text = out ? *out : "";
  if (!text.empty()) base::log::Warn("output: " + std::string(base::TrimSpace(text)));
  return out ? base::Error() : out.error();
}

void RemoveFirst(std::string& s, const std::string& what) {
  auto pos = s.find(what);
  if (pos != std::string::npos) s.erase(pos, what.size());
}

}  // namespace

base::Result<std::unique_ptr<QMPClient>> NewQmpClient(const LaunchConfig& cfg) {
  return QMPClient::Dial(Join(SocketDir(cfg.instance_dir), "qmp.sock"), std::chrono::seconds(5));
}

base::Result<std::string> SendHmpCommand(const std::string& command, const std::string& arg,
                                         const LaunchConfig& cfg) {
  auto client = NewQmpClient(cfg);
  if (!client) return base::Fail(client.error());
  if (base::Error e = (*client)->Connect()) return base::Fail(e);
  base::log::Info("Sending HMP " + command + " command");
  auto r = HumanMonitorCommand(**client, command + " " + arg);
  (*client)->Close();
  return r;
}

base::Error Save(const base::Context& ctx, bool running, const std::string& tag, const LaunchConfig& cfg) {
  return LiveOrOffline(ctx, running, "savevm", "-c", tag, cfg);
}
base::Error Load(const base::Context& ctx, bool running, const std::string& tag, const LaunchConfig& cfg) {
  return LiveOrOffline(ctx, running, "loadvm", "-a", tag, cfg);
}
base::Error Del(const base::Context& ctx, bool running, const std::string& tag, const LaunchConfig& cfg) {
  return LiveOrOffline(ctx, running, "delvm", "-d", tag, cfg);
}

base::Result<std::string> List(const base::Context& ctx, bool running, const LaunchConfig& cfg) {
  if (!running) {
    auto r = ExecImgCommand(ctx, {"snapshot", "-l"}, cfg);
    if (!r) return r;
    std::string out = *r;
    RemoveFirst(out, "Snapshot list:\n");
    return out;
  }
  auto r = SendHmpCommand("info", "snapshots", cfg);
  if (!r) return r;
  std::string out = *r;
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  RemoveFirst(out, "List of snapshots present on all disks:\n");
  RemoveFirst(out, "There is no snapshot available.\n");
  return out;
}

// ---- Argument helpers --------------------------------------------------------

std::pair<std::string, bool> ArgValue(const std::vector<std::string>& args, const std::string& key) {
  if (!key.starts_with("-")) base::log::Fatal("got unexpected key " + QuoteBackquoted(key));
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != key) continue;
    if (i + 1 < args.size() && !args[i + 1].starts_with("-")) return {args[i + 1], true};
    return {"", true};
  }
  return {"", false};
}

std::vector<std::string> AppendArgsIfNoConflict(std::vector<std::string> args, const std::string& key,
                                                const std::string& value) {
  if (!key.starts_with("-")) base::log::Fatal("got unexpected key " + QuoteBackquoted(key));
  for (const char* k : {"-cdrom", "-drive", "-device", "-netdev", "-chardev", "-blockdev"}) {
    if (key == k) {
      base::log::Write(base::log::Level::kFatal,
                       "appendArgsIfNoConflict() must not be called with k=" + QuoteBackquoted(key));
    }
  }
  auto [existing, found] = ArgValue(args, key);
  if (value.empty()) {
    if (!found) args.push_back(key);
    return args;
  }
  if (found) {
    base::log::Warn("Not adding QEMU argument " + QuoteBackquoted(key) + " " + QuoteBackquoted(value) +
                    ", as it conflicts with " + QuoteBackquoted(key) + " " + QuoteBackquoted(existing));
    return args;
  }
  args.push_back(key);
  args.push_back(value);
  return args;
}

// ---- virtiofsd -------------------------------------------------------------

namespace {
struct VhostUserBackend {
  std::string type, binary;
};
constexpr auto JsonFields(const VhostUserBackend*) {
  return json::Fields(json::Field("type", &VhostUserBackend::type), json::Field("binary", &VhostUserBackend::binary));
}
}  // namespace

base::Result<std::string> FindVirtiofsd(const base::Context& ctx, const std::string& qemu_exe) {
  std::string home = platform::HomeDir();
  if (home.empty()) return base::Fail("cannot find the home directory");
  std::string prefix = platform::DirOf(platform::DirOf(qemu_exe));
  std::vector<std::string> dirs = {Join(home, ".local/share/qemu/vhost-user"), Join(prefix, "share/qemu/vhost-user")};
  if (prefix != "/usr") dirs.push_back("/usr/share/qemu/vhost-user");
  for (const auto& d : dirs) {
    base::log::Debug("Checking vhost directory " + d);
    DIR* dir = ::opendir(d.c_str());
    if (dir == nullptr) {
      base::log::Debug("Failed to list vhost directory: " + base::PathErr("open", d, errno).message());
      continue;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      base::log::Debug("Checking vhost vhostCfg " + n);
      if (!n.ends_with(".json")) continue;
      std::string bytes;
      {
        int fd = ::open(Join(d, n).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          base::log::Warn("Failed to load vhost-user config " + n + ": " + base::PathErr("open", Join(d, n), errno).message());
          continue;
        }
        char buf[4096];
        ssize_t r;
        while ((r = ::read(fd, buf, sizeof buf)) > 0 && bytes.size() < (1 << 20)) bytes.append(buf, static_cast<size_t>(r));
        ::close(fd);
      }
      VhostUserBackend b;
      if (base::Error e = json::DecodeLenient(bytes, b)) {
        base::log::Warn("Failed to load vhost-user config " + n + ": " + e.message());
        continue;
      }
      base::log::Debug("vhost-user config " + n + ": type=" + b.type + " binary=" + b.binary);
      if (b.type != "fs") continue;
      proc::Command cmd;
      cmd.name = b.binary;
      cmd.args = {"--version"};
      cmd.err = proc::Sink::SameAsStdout();
      auto r = proc::Run(ctx, cmd);
      if (r) return b.binary;
      base::log::Warn("Failed to run " + b.binary + " --version (is this QEMU virtiofsd?): " + r.error().message() +
                      ": ");
    }
  }
  return base::Fail("failed to locate virtiofsd");
}

base::Result<std::vector<std::string>> VirtiofsdCmdline(const LaunchConfig& cfg, size_t index) {
  const auto& mount = cfg.config->mounts.at(index);
  std::string socket = Join(cfg.instance_dir, "virtiofsd-" + std::to_string(index) + ".sock");
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) {
    base::log::Warn("Failed to remove old vhost socket: " + base::PathErr("remove", socket, errno).message());
  }
  return std::vector<std::string>{"--socket-path", socket, "--shared-dir", mount.location};
}

bool IsWindowsBootDone(const LaunchConfig& cfg) {
  return cfg.config->os.value_or("") == "Windows" && Exists(Join(cfg.instance_dir, "win-done-installation"));
}

// ---- Paths and loader errors -------------------------------------------------

std::string SocketDir(const std::string& instance_dir) { return instance_dir; }

std::string ShortASCIIPath(const std::string& path) { return AllASCII(path) ? path : ""; }

std::string FinalLocalPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

base::Error QemuExecutionError(const base::Error& err) { return err; }

}  // namespace tolv::vm::drivers::qemu
