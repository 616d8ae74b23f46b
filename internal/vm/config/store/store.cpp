/*
 * Builds the record of one instance by reading its directory step by step, and inspects, locks and
 * unlocks additional disks. Inspect loads the YAML first, then the host agent's process id, which
 * decides whether the agent is queried, then the SSH port, the sizes and the driver's status; the
 * message template is rendered after these because it shows their results. Problems met on the way
 * are appended to the record's errors, and those that put the state in doubt also set the status
 * to Broken. The process-id files of agent and driver pass the same staleness checks in
 * ReadPIDFile. A disk's lock is a symbolic link in its directory, so it outlives the process that
 * took it.
 */
#include "internal/vm/config/store/store.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"
#include "internal/vm/config/util/dirnames.h"
#include "internal/vm/config/util/fileutil.h"
#include "internal/vm/config/util/localpathutil.h"
#include "internal/vm/config/util/textutil.h"
#include "internal/vm/config/util/units.h"
#include "internal/vm/config/util/versionutil.h"
#include "internal/vm/config/zevizezi/validate.h"
#include "internal/vm/config/zevizezi/zevizezi.h"
#include "internal/vm/drivers/client/client.h"
#include "internal/vm/drivers/osutil/osutil.h"
#include "internal/vm/drivers/registry/registry.h"
#include "internal/vm/config/store/launch.h"

namespace tolv::vm::config::store {
namespace {

using base::QuoteBackquoted;
namespace osutil = drivers::osutil;

// An error whose text is given and whose causes are several (a sentinel
// and the failure under it), so that callers can test for either.
class CausedError : public base::ErrorNode {
 public:
  CausedError(std::string text, std::vector<base::Error> causes) : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string message() const override { return text_; }
  std::vector<base::Error> causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<base::Error> causes_;
};

base::Error Caused(std::string text, std::vector<base::Error> causes) {
  return base::Error(std::make_shared<CausedError>(std::move(text), std::move(causes)));
}

// Works on the text alone: "/a/b.pid" gives "/a", "/b.pid" gives "/" and "b.pid" gives ".".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Trims white space first, so the newline at the end of a process-id file does no harm. Empty text
// is an error and not 0.
base::Result<int64_t> ParseDecimal(std::string_view text) {
  std::string s(base::TrimSpace(text));
  auto bad = [&] { return base::Fail("strconv.Atoi: parsing " + base::Quote(s) + ": invalid syntax"); };
  if (s.empty()) return bad();
  size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  // A lone sign has no digits and is refused. With 19 digits at most, v stays below 10^19 and
  // cannot overflow the 128-bit type; 9999999999999999999 passes here and is caught by the range
  // check after the loop.
  if (i == s.size() || s.size() - i > 19) return bad();
  __int128 v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return bad();
    v = v * 10 + (s[i] - '0');
  }
  if (v > INT64_MAX) return base::Fail("strconv.Atoi: parsing " + base::Quote(s) + ": value out of range");
  return static_cast<int64_t>(s[0] == '-' ? -v : v);
}

// Whether the process has ended: a pidfd that polls readable, or no such
// process. Another user's live process is alive.
enum class ProcState { kAlive, kExited, kGone };
ProcState ProcessState(int64_t pid) {
  // Checked before the cast to pid_t, which would turn a larger value into the number of some
  // other process.
  if (pid <= 0 || pid > INT32_MAX) return ProcState::kGone;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    if (errno == ESRCH) return ProcState::kGone;
    // pidfd_open can fail although the process exists, for instance on a kernel without the call,
    // so any error but ESRCH falls back to the platform's own check.
    return platform::ProcessAlive(static_cast<int>(pid)) ? ProcState::kAlive : ProcState::kExited;
  }
  platform::UniqueFd owned(fd);
  struct pollfd p = {fd, POLLIN, 0};
  // The zero timeout makes this a mere look at the state. A process that has ended but is not yet
  // reaped polls readable too, and so counts as exited. A failing poll gives a negative n and
  // counts as alive, which keeps ReadPIDFile from deleting a file on doubtful evidence.
  int n = ::poll(&p, 1, 0);
  return n > 0 ? ProcState::kExited : ProcState::kAlive;
}

// The process was created more than 2 seconds after the time (Unix ns).
bool ProcessStartedAfter(int64_t pid, int64_t unix_ns) {
  // An unknown or unreadable start time gives false: without proof that the id was reused, the
  // caller goes on to the liveness check.
  auto started = platform::ProcessStarted(static_cast<int>(pid));
  if (!started) return false;
  auto ns = ParseDecimal(*started);
  // For a file time of 100 s, a start at 101.5 s is within the margin and a start at 103 s is not.
  return ns && *ns > unix_ns + int64_t{2'000'000'000};
}

// Returns the number of the first "Port " line, whichever Host block it stands in. On failure the
// result is 0 and err is set, so the caller tests err before using the port. A first Port line
// that does not parse ends the search; later ones are not tried.
int64_t PortFromSSHConfig(const std::string& text, const std::string& path, base::Error& err) {
  size_t start = 0;
  // After a final newline start equals the size; that last pass sees an empty line, finds no
  // further newline and leaves the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = base::TrimSpace(
        std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (line.starts_with("Port ")) {
      auto port = ParseDecimal(line.substr(5));
      if (!port) {
        err = port.error();
        return 0;
      }
      return *port;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  err = base::Error::New("port not found in " + QuoteBackquoted(path));
  return 0;
}

std::string Bool(bool b) { return b ? "true" : "false"; }

// Flattens the record for the template engine. Numbers and booleans are passed as text, while
// Param is passed on as the map it is.
textutil::TemplateData TemplateDataOf(const FormatData& f) {
  const Instance& i = f.instance;
  std::string errors = "[";
  // Two errors a and b become "[a b]"; no errors become "[]".
  for (size_t k = 0; k < i.errors.size(); ++k) errors += (k ? " " : "") + i.errors[k].message();
  errors += "]";
  return textutil::TemplateData{
      {"Name", i.name},
      {"Hostname", i.hostname},
      {"Status", i.status},
      {"Dir", i.dir},
      {"VMType", i.vm_type},
      {"Arch", i.arch},
      {"CPUs", std::to_string(i.cpus)},
      {"Memory", std::to_string(i.memory)},
      {"Disk", std::to_string(i.disk)},
      {"Message", i.message},
      {"SSHLocalPort", std::to_string(i.ssh_local_port)},
      {"SSHConfigFile", i.ssh_config_file},
      {"HostAgentPID", std::to_string(i.host_agent_pid)},
      {"DriverPID", std::to_string(i.driver_pid)},
      {"Errors", errors},
      {"SSHAddress", i.ssh_address},
      {"Protected", Bool(i.is_protected)},
      {"VuvuVersion", i.vuvu_version},
      {"Param", i.param},
      {"AutoStartedIdentifier", i.auto_started_identifier},
      {"HostOS", f.host_os},
      {"HostArch", f.host_arch},
      {"VuvuHome", f.vuvu_home},
      {"IdentityFile", f.identity_file},
  };
}

// Asks the driver first and falls back to the process ids when the answer is empty. A status the
// driver names is final and replaces even a Broken set earlier by Inspect. The fallback compares
// host_agent_pid, so the caller must have filled it in before.
void InspectStatusInto(const base::Context& ctx, const std::string& dir, Instance& inst) {
  auto mark = [&](base::Error err) {
    inst.status = std::string(doradize::kStatusBroken);
    inst.errors.push_back(std::move(err));
  };
  auto answer = drivers::registry::InspectStatus(ctx, &inst);
  if (!answer) {
    mark(base::WithCause("failed to inspect status: " + answer.error().message(), answer.error()));
    return;
  }
  if (!answer->empty()) {
    inst.status = *answer;
    return;
  }
  // The driver was given the record and may have changed it, so the type is read after the call.
  // It names the file: type qemu leads to qemu.pid.
  const std::string vm_type = inst.config && inst.config->vm_type ? *inst.config->vm_type : inst.vm_type;
  auto driver_pid = ReadPIDFile(dir + "/" + vm_type + ".pid");
  if (!driver_pid) {
    mark(driver_pid.error());
  } else {
    inst.driver_pid = *driver_pid;
  }
  // A Broken set above or by Inspect stays. Without this, an instance whose agent does not answer
  // would show as Running just because both processes are alive.
  if (!inst.status.empty()) return;
  if (inst.host_agent_pid > 0 && inst.driver_pid > 0) {
    inst.status = std::string(doradize::kStatusRunning);
  } else if (inst.host_agent_pid == 0 && inst.driver_pid == 0) {
    inst.status = std::string(doradize::kStatusStopped);
  } else if (inst.host_agent_pid > 0 && inst.driver_pid == 0) {
    mark(base::Error::New("host agent is running but driver is not"));
  } else {
    mark(base::Error::New(inst.vm_type + " driver is running but host agent is not"));
  }
}

}  // namespace

// Runs its checks in a fixed order: boot session, then the file's age against the process's start,
// then whether the process lives. The first two leave the file in place; the last deletes it. A
// result of 0 means no usable process, while an error means the question could not be answered.
base::Result<int64_t> ReadPIDFile(const std::string& path) {
  std::string dir = DirOf(path);
  auto boot = osutil::BootSessionID();
  if (boot) {
    auto recorded = fileutil::ReadFile(dir + "/boot-session.tmp");
    if (!recorded) {
      // With no recorded boot the check is skipped and the process-id file still counts; any other
      // read failure is reported.
      if (!base::Is(recorded.error(), base::ErrNotExist())) return base::Fail(recorded.error());
    } else if (base::TrimSpace(*recorded) != *boot) {
      base::log::Debug("Ignoring PID file " + QuoteBackquoted(path) + " left behind by a previous boot");
      return 0;
    }
  } else if (!base::Is(boot.error(), osutil::ErrBootSessionIDUnsupported())) {
    return base::Fail(
        base::WithCause("failed to determine the boot session ID: " + boot.error().message(), boot.error()));
  }
  // The modification time is needed along with the text, as it is compared with the start of the
  // process below.
  auto content = fileutil::ReadFileWithTime(path, 4096);
  if (!content) {
    if (base::Is(content.error(), base::ErrNotExist())) return 0;
    return base::Fail(content.error());
  }
  const std::string& text = content->bytes;
  auto pid = ParseDecimal(text);
  if (!pid) return base::Fail(pid.error());
  // Zero is this function's answer for "no process", so a file that holds 0 or a negative number
  // must be an error and not be handed through.
  if (*pid <= 0) return base::Fail("invalid process id " + std::to_string(*pid) + " in " + QuoteBackquoted(path));
  // Must come before the liveness check: a reused id belongs to a live process and would pass it.
  if (ProcessStartedAfter(*pid, content->mtime_ns)) {
    base::log::Warn("Ignoring stale PID file " + QuoteBackquoted(path) + ": PID " + std::to_string(*pid) +
                    " now belongs to a newer process");
    return 0;
  }
  // The result of the unlink is ignored, because the answer is 0 whether or not the file could be
  // removed.
  if (ProcessState(*pid) != ProcState::kAlive) {
    base::log::Warn("Removing stale PID file " + QuoteBackquoted(path) + ": process " + std::to_string(*pid) +
                    " has exited");
    (void)::unlink(path.c_str());
    return 0;
  }
  return *pid;
}

base::Result<std::shared_ptr<ZeviZEZI>> LoadYAMLByFilePath(const base::Context& ctx, const std::string& path) {
  std::string abs = path;
  // An absolute path is used exactly as given. Inspect relies on that when it compares the path
  // inside an error with the one it passed in; other paths, the empty one included, go through
  // Expand.
  if (abs.empty() || abs[0] != '/') {
    auto expanded = localpathutil::Expand(path);
    if (!expanded) return base::Fail(expanded.error());
    abs = *expanded;
  }
  auto bytes = fileutil::ReadFile(abs);
  if (!bytes) return base::Fail(bytes.error());
  auto y = zevizezi::Load(ctx, *bytes, abs);
  if (!y) return base::Fail(y.error());
  // Comes before Validate, so a VM type with no registered driver is reported as such and not as a
  // validation error. The error text has two lines, and both the general failure and the
  // resolver's error can be tested for.
  if (base::Error err = drivers::registry::ResolveVMType(*y)) {
    return base::Fail(Caused("failed to resolve vm for " + abs + "\n" + err.message(),
                             {base::Error::New("failed to resolve vm for " + abs), err}));
  }
  if (base::Error err = zevizezi::Validate(*y, false)) return base::Fail(err);
  return std::make_shared<ZeviZEZI>(std::move(*y));
}

// The result holds its own copy of the instance: changes to the data do not reach the record, and
// later changes to the record do not reach the data.
base::Result<FormatData> AddGlobalFields(const Instance& instance) {
  auto config_dir = dirnames::VuvuConfigDir();
  if (!config_dir) return base::Fail(config_dir.error());
  auto home = dirnames::VuvuDir();
  if (!home) return base::Fail(home.error());
  // The host words are contract texts of message templates.
  return FormatData{instance, "windows", "x86_64", *home, *config_dir + "/user"};
}

base::Result<std::shared_ptr<Instance>> Inspect(const base::Context& ctx, const std::string& name) {
  auto inst = std::make_shared<Instance>();
  inst->name = name;
  inst->hostname = osutil::FromInstName(name);
  auto dir = dirnames::InstanceDir(name);
  if (!dir) return base::Fail(dir.error());
  inst->dir = *dir;
  // Sets Broken and keeps the reason. Steps below that append to errors directly leave the status
  // alone, so a missing SSH port, for one, does not make an instance Broken.
  auto mark = [&](base::Error err) {
    inst->status = std::string(doradize::kStatusBroken);
    inst->errors.push_back(std::move(err));
  };

  auto y = LoadYAMLByFilePath(ctx, *dir + "/vuvu.yaml");
  if (!y) {
    // Absence counts as failure only for vuvu.yaml itself. The path is compared because loading
    // can meet a not-found error for some other file, which belongs in the record.
    if (base::Is(y.error(), base::ErrNotExist()) && base::As<base::PathError>(y.error()) &&
        base::As<base::PathError>(y.error())->path() == *dir + "/vuvu.yaml") {
      return base::Fail(y.error());
    }
    // The caller gets a record with an empty status and a null config, so config must be tested
    // before use.
    inst->errors.push_back(y.error());
    return inst;
  }
  const ZeviZEZI& c = **y;
  inst->config = *y;
  inst->arch = c.arch.value_or("");
  inst->vm_type = c.vm_type.value_or("");
  inst->ssh_address = "127.0.0.1";
  // Zero stands for "not known yet". The agent's answer replaces this value, and ssh.config is
  // read if it is still zero after that.
  inst->ssh_local_port = c.ssh.local_port.value_or(0);
  inst->ssh_config_file = *dir + "/ssh.config";

  // Asked before ha.pid is read. In the other order the id could be missing at first and the
  // launch over a moment later, and a starting instance would look stopped.
  base::Error launch = CheckHostAgentLaunch(*dir);
  auto ha_pid = ReadPIDFile(*dir + "/ha.pid");
  base::Error ha_err;
  if (!ha_pid) {
    ha_err = ha_pid.error();
  } else {
    inst->host_agent_pid = *ha_pid;
    // A pending launch matters only while no agent process is found; once ha.pid names a live one,
    // the launch result is dropped.
    if (*ha_pid == 0 && launch) ha_err = launch;
  }
  if (ha_err) mark(ha_err);

  if (inst->host_agent_pid != 0) {
    std::string sock = *dir + "/ha.sock";
    auto client = drivers::client::HostAgentClient::New(sock);
    if (!client) {
      mark(base::WithCause("failed to connect to " + QuoteBackquoted(sock) + ": " + client.error().message(),
                           client.error()));
    } else {
      // Bounds the wait for an agent that is alive but does not answer; after 3 seconds the
      // instance is marked Broken and the inspection goes on.
      auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(3));
      auto info = (*client)->GetInfo(tctx);
      cancel();
      if (!info) {
        mark(base::WithCause("failed to get Info from " + QuoteBackquoted(sock) + ": " + info.error().message(),
                             info.error()));
      } else {
        // Replaces the port from the YAML even when the agent reports 0, in which case ssh.config
        // is tried next.
        inst->ssh_local_port = info->ssh_local_port;
        inst->auto_started_identifier = info->auto_started_identifier;
      }
    }
  }

  if (inst->ssh_local_port == 0) {
    auto text = fileutil::ReadFile(inst->ssh_config_file);
    if (text) {
      base::Error err;
      int64_t port = PortFromSSHConfig(*text, inst->ssh_config_file, err);
      if (err) {
        inst->errors.push_back(base::WithCause(
            "failed to extract SSH local port from " + QuoteBackquoted(inst->ssh_config_file) + ": " + err.message(),
            err));
      } else {
        inst->ssh_local_port = port;
      }
    } else if (!base::Is(text.error(), base::ErrNotExist())) {
      inst->errors.push_back(base::WithCause("failed to extract SSH local port from " +
                                                 QuoteBackquoted(inst->ssh_config_file) + ": " +
                                                 text.error().message(),
                                             text.error()));
    }
  }

  inst->cpus = c.cpus.value_or(0);
  // A size that does not parse leaves the field as it was and adds no error. "4GiB" gives
  // 4294967296.
  if (auto m = units::RAMInBytes(c.memory.value_or(""))) inst->memory = *m;
  if (auto d = units::RAMInBytes(c.disk.value_or(""))) inst->disk = *d;
  inst->additional_disks = c.additional_disks;
  inst->networks = c.networks;
  // Has to follow the three assignments above, whose values it overrides for this VM type.
  if (inst->vm_type == "wsl2") inst->cpus = inst->memory = inst->disk = 0;

  {
    struct stat st;
    std::string marker = *dir + "/protected";
    // Only a definite "no such file" means unprotected; if lstat fails in another way, the
    // instance counts as protected. The marker's content is not read, and a dangling link counts
    // as a marker.
    inst->is_protected = !(::lstat(marker.c_str(), &st) != 0 && errno == ENOENT);
  }

  // Needs host_agent_pid and any Broken mark from the steps above, so it cannot move further up.
  InspectStatusInto(ctx, *dir, *inst);

  // The driver may have replaced the record; render with what it holds now.
  const std::string message = inst->config ? inst->config->message : std::string();
  auto tmpl = textutil::Template::Parse(message);
  // A template that fails to parse or execute turns even a Running instance into a Broken one.
  if (!tmpl) {
    mark(base::WithCause(
        "message " + QuoteBackquoted(message) + " is not a valid template: " + tmpl.error().message(), tmpl.error()));
  } else if (auto data = AddGlobalFields(*inst); !data) {
    mark(base::WithCause("cannot add global fields to instance data: " + data.error().message(), data.error()));
  } else {
    // Set on the copy because the record's own param is filled in only at the end of this method.
    data->instance.param = inst->config ? inst->config->param : std::map<std::string, std::string>{};
    auto out = tmpl->Execute(TemplateDataOf(*data));
    if (!out) {
      mark(base::WithCause("cannot execute template " + QuoteBackquoted(message) + ": " + out.error().message(),
                           out.error()));
    } else {
      inst->message = *out;
    }
  }

  std::string version_file = *dir + "/vuvu-version";
  auto version = fileutil::ReadFile(version_file);
  if (version) {
    inst->vuvu_version = std::string(base::TrimSpace(*version));
    // A version that does not parse is kept as written and only warned about; it adds nothing to
    // errors.
    if (!versionutil::Parse(inst->vuvu_version)) {
      base::log::Warn("treating vuvu version " + QuoteBackquoted(inst->vuvu_version) + " from " +
                      QuoteBackquoted(version_file) + " as very latest release");
    }
  } else if (!base::Is(version.error(), base::ErrNotExist())) {
    inst->errors.push_back(version.error());
  }
  if (inst->config) inst->param = inst->config->param;
  return inst;
}

base::Result<std::shared_ptr<Instance>> Inspect(const base::Context& ctx, const std::string& vuvu_home,
                                                const std::string& name) {
  // Must be a named variable: it holds the home until the method returns, whereas an unnamed
  // temporary would end before the call below.
  dirnames::HomeScope home(vuvu_home);
  return Inspect(ctx, name);
}

// ---- Additional disks --------------------------------------------------------

base::Result<Disk> InspectDisk(const std::string& name, std::optional<std::string> fs_type) {
  Disk d;
  d.name = name;
  d.fs_type = fs_type;
  auto dir = dirnames::DiskDir(name);
  if (!dir) return base::Fail(dir.error());
  d.dir = *dir;
  std::string image = d.dir + "/datadisk";
  struct stat st;
  if (::stat(image.c_str(), &st) != 0) return base::Fail(base::PathErr("stat", image, errno));
  platform::UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathErr("open", image, errno));
  unsigned char head[32] = {};
  ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
  if (n < 0) return base::Fail(base::PathErr("read", image, errno));
  // The first four bytes are the qcow2 magic. Files shorter than 32 bytes cannot hold the size
  // field and are taken as raw, with the file's length as the size.
  if (n >= 32 && head[0] == 'Q' && head[1] == 'F' && head[2] == 'I' && head[3] == 0xfb) {
    d.format = "qcow2";
    uint64_t size = 0;
    // The virtual size is a big-endian 64-bit number at offset 24; bytes 00 00 00 00 40 00 00 00
    // give 0x40000000, which is 1 GiB.
    for (int k = 24; k < 32; ++k) size = (size << 8) | head[k];
    d.size = static_cast<int64_t>(size);
  } else {
    d.format = "raw";
    d.size = st.st_size;
  }
  // A header size with the top bit set becomes negative in the cast and is refused here.
  if (d.size < 0) return base::Fail("cannot determine size of " + QuoteBackquoted(image));
  char target[4096];
  std::string link = d.dir + "/in_use_by";
  // readlink adds no terminating zero, so the target is taken by the returned length. A missing
  // link means that the disk is free.
  ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
  if (len < 0) {
    if (errno != ENOENT) return base::Fail(base::PathErr("readlink", link, errno));
  } else {
    d.instance_dir.assign(target, static_cast<size_t>(len));
    // The last path component: "/h/g1.test" gives "g1.test". Without a slash rfind returns npos,
    // npos + 1 wraps to 0 and the whole target is the name.
    d.instance = d.instance_dir.substr(d.instance_dir.rfind('/') + 1);
  }
  d.mount_point = fs_type && *fs_type == "swap" ? "[SWAP]" : "/mnt/vuvu-" + name;
  return d;
}

base::Error Disk::Lock(const std::string& instance_dir) const {
  std::string link = dir + "/in_use_by";
  // symlink fails if the name exists, so of two callers at the same moment one gets the lock and
  // the other an error.
  if (::symlink(instance_dir.c_str(), link.c_str()) != 0) return base::PathErr("symlink", link, errno);
  return {};
}

base::Error Disk::Unlock() const {
  std::string link = dir + "/in_use_by";
  // Removes the link whoever holds it, and fails if there is none; checking the holder is up to
  // the caller.
  if (::unlink(link.c_str()) != 0) return base::PathErr("remove", link, errno);
  return {};
}

base::Error Disk::LockForInstance(const std::string& instance_dir_to_lock) const {
  // Judges by the fields InspectDisk filled in, not by the link as it is now, and does not update
  // them. After locking, inspect the disk again to see the new holder.
  if (!instance.empty()) {
    if (instance_dir != instance_dir_to_lock) {
      return base::Error::New("in use by instance " + QuoteBackquoted(instance));
    }
    // The same instance may lock again. The old link has to go first, since Lock fails while one
    // exists.
    if (base::Error err = Unlock()) {
      return base::WithCause("failed to unlock for reuse in the same instance: " + err.message(), err);
    }
  }
  return Lock(instance_dir_to_lock);
}

}  // namespace tolv::vm::config::store
