// One instance of the vuvu home: its status from the store, and the two
// offline edits of its guest identity.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/foundation/json/codec.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/random.h"
#include "internal/vm/store/launch.h"
#include "internal/vm/vuvu/vuvu.h"

namespace tolv::vm {

namespace {

// The package lock of InstanceIn (the vuvu homes have their own).
std::mutex& InstanceLock() {
  static std::mutex mu;
  return mu;
}

// "no such VM: <name>", testable as ErrNoSuchVM.
class NoSuchVM : public base::ErrorNode {
 public:
  explicit NoSuchVM(std::string name) : name_(std::move(name)) {}
  std::string message() const override { return ErrNoSuchVM().message() + ": " + name_; }
  std::vector<base::Error> causes() const override { return {ErrNoSuchVM()}; }

 private:
  std::string name_;
};

base::Result<store::Inspection> InspectWith(store::InstanceStore& s, const base::Context& ctx,
                                            const std::string& home, const std::string& name) {
  auto record = s.Inspect(ctx, home, name);
  if (!record && base::Is(record.error(), base::ErrNotExist())) {
    return base::Fail(base::Error(std::make_shared<NoSuchVM>(name)));
  }
  return record;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes text over path through a temporary file in the same folder,
// flushed before the rename; the temporary file never stays behind.
base::Error ReplaceFile(const std::string& path, std::string_view text) {
  const std::string dir = path.substr(0, path.find_last_of('/'));
  struct stat st {};
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
  auto suffix = platform::RandomHex(8);
  if (!suffix) return suffix.error();
  const std::string tmp = dir + "/vuvu.yaml." + *suffix + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return base::PathErr("open", tmp, errno);
  bool renamed = false;
  auto cleanup = [&] {
    if (!renamed) (void)::unlink(tmp.c_str());
  };
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      cleanup();
      return base::PathErr("write", tmp, code);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    cleanup();
    return base::PathErr("sync", tmp, code);
  }
  if (::close(fd) != 0) {
    cleanup();
    return base::PathErr("close", tmp, errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    cleanup();
    return base::PathErr("rename", tmp, code);
  }
  renamed = true;
  return {};
}

// The running record of the keeper that tolv's own environment commands
// run for a guest in place of a host agent (tolv-running.json: its pid and
// the start token of that process).
struct KeeperRecord {
  int64_t pid = 0;
  std::string started;
};
constexpr auto JsonFields(const KeeperRecord*) {
  return json::Fields(json::Field("pid", &KeeperRecord::pid),
                      json::Field("started", &KeeperRecord::started, json::OmitEmpty));
}

// Whether the instance folder's running record names a live keeper: its
// process runs and is the one that wrote the record (the start token
// matches, so a reused pid is not taken for it).
bool KeeperAlive(const std::string& dir) {
  std::ifstream in(dir + "/tolv-running.json", std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  KeeperRecord rec;
  if (json::DecodeLenient(ss.str(), rec) || rec.pid <= 0 || rec.pid > INT32_MAX) return false;
  const int pid = static_cast<int>(rec.pid);
  if (!platform::ProcessAlive(pid)) return false;
  if (rec.started.empty()) return false;
  auto started = platform::ProcessStarted(pid);
  return started && *started == rec.started;
}

}  // namespace

Instance FromVuvu(const store::Inspection& r) {
  Instance in;
  in.name = r.name;
  in.dir = r.dir;
  in.cpus = r.cpus;
  in.memory = r.memory;
  in.disk = r.disk;
  in.ssh_local_port = r.ssh_local_port;
  in.ssh_address = r.ssh_address;
  in.ssh_config = r.ssh_config_file;
  in.vm_type = r.vm_type;
  in.arch = r.arch;
  in.status = r.status == "Running" || r.status == "Stopped" ? r.status : "Broken";
  if (!r.config) {
    in.status = "Broken";
    std::vector<base::Error> errs;
    for (const auto& e : r.errors) {
      if (e) errs.push_back(e);
    }
    in.config_err = base::Join(errs);
    return in;
  }
  const bool lone_qemu = in.status == "Broken" && r.host_agent_pid == 0 && r.driver_pid > 0 &&
                         r.vm_type == "qemu" && IsQEMU(static_cast<int>(r.driver_pid), r.dir, r.name);
  // This instance's QEMU without a host agent: kept by a live keeper it
  // runs; otherwise it is an orphan.
  if (lone_qemu && KeeperAlive(r.dir)) {
    in.status = "Running";
  } else {
    in.orphaned = lone_qemu;
  }
  const store::Config& c = *r.config;
  in.ssh_port_config = c.ssh_local_port.value_or(0);
  in.mount_type = c.mount_type.value_or("");
  for (const store::Mount& m : c.mounts) {
    Mount out;
    out.location = paths::Host(m.location);
    out.mount_point = m.mount_point;
    out.writable = m.writable.value_or(false);
    if (m.sshfs &&
        (!m.sshfs->sftp_driver.empty() || m.sshfs->cache || !m.sshfs->readonly_names.empty())) {
      out.sshfs = SSHFS{m.sshfs->sftp_driver, m.sshfs->cache, m.sshfs->readonly_names};
    }
    in.mounts.push_back(std::move(out));
  }
  return in;
}

base::Result<Instance> InstanceIn(const base::Context& ctx, const std::string& vuvu_home,
                                  const std::string& name) {
  std::lock_guard lock(InstanceLock());
  auto record = InspectWith(*store::Default(), ctx, vuvu_home, name);
  if (!record) return base::Fail(record.error());
  return FromVuvu(*record);
}

base::Result<store::Inspection> Vuvu::Inspect(const base::Context& ctx,
                                              const std::string& name) const {
  return InspectWith(store_ ? *store_ : *store::Default(), ctx, home_, name);
}

base::Error Vuvu::EditVuvuConfig(const base::Context& ctx, const store::Inspection& record,
                                 std::string_view expression) const {
  store::InstanceStore& s = store_ ? *store_ : *store::Default();
  const std::string path = record.dir + "/vuvu.yaml";
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::PathErr("open", path, errno);
  std::stringstream ss;
  ss << in.rdbuf();
  auto edited = s.EvaluateExpression(ctx, expression, ss.str());
  if (!edited) return edited.error();
  auto loaded = s.Load(ctx, *edited, path, home_);
  if (!loaded) return loaded.error();
  return ReplaceFile(path, *edited);
}

base::Result<IdentityInfo> Vuvu::CurrentIdentity(const base::Context& ctx,
                                                 const std::string& name) const {
  auto record = Inspect(ctx, name);
  if (!record) return base::Fail(record.error());
  IdentityInfo info;
  info.vm_type = record->vm_type;
  if (record->config) info.identity = record->config->guest_identity;
  info.has_vz_identifier = Exists(record->dir + "/vz-identifier");
  return info;
}

base::Result<std::pair<std::optional<store::Identity>, bool>> Vuvu::RotateIdentity(
    const base::Context& ctx, const std::string& name, const store::Identity& identity) const {
  if (base::Error err = store::Validate(&identity)) return base::Fail(err);
  auto record = Inspect(ctx, name);
  if (!record) return base::Fail(record.error());
  if (record->status == "Running")
    return base::Fail("cannot rotate identity of the running VM " + name);
  if (!record->config) {
    std::vector<base::Error> errs = record->errors;
    return base::Fail(base::Join(errs));
  }
  std::optional<store::Identity> previous = record->config->guest_identity;
  auto encoded = json::Encode(identity);
  if (!encoded) return base::Fail(encoded.error());
  if (base::Error err = EditVuvuConfig(ctx, *record, ".guestIdentity = " + *encoded))
    return base::Fail(err);
  bool removed = false;
  const std::string vz = record->dir + "/vz-identifier";
  if (::unlink(vz.c_str()) == 0) {
    removed = true;
  } else if (errno != ENOENT) {
    return base::Fail(
        base::WithCause("remove " + vz + ": " + base::Errno(errno).message(), base::Errno(errno)));
  }
  (void)::unlink((record->dir + "/cidata.iso").c_str());
  return std::make_pair(previous, removed);
}

base::Error Vuvu::SetGuestHostname(const base::Context& ctx, const std::string& name,
                                   const std::string& hostname) const {
  auto record = Inspect(ctx, name);
  if (!record) return record.error();
  if (record->status != "Stopped" || !record->config || !record->config->guest_identity) {
    return base::Error::New("the Vuvu instance must be stopped and have a guest identity");
  }
  store::Identity copy = *record->config->guest_identity;
  copy.hostname = hostname;
  if (base::Error err = store::Validate(&copy)) return err;
  std::string quoted;
  json::AppendQuoted(quoted, hostname);
  if (base::Error err = EditVuvuConfig(ctx, *record, ".guestIdentity.hostname = " + quoted))
    return err;
  const std::string cidata = record->dir + "/cidata.iso";
  if (::unlink(cidata.c_str()) != 0 && errno != ENOENT)
    return base::PathErr("remove", cidata, errno);
  return {};
}

}  // namespace tolv::vm
