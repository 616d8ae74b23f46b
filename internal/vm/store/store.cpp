#include "internal/vm/store/store.h"

#include "internal/vm/config/doradize/config.h"
#include "internal/vm/config/store/store.h"
#include "internal/vm/config/util/dirnames.h"
#include "internal/vm/config/yqutil/yqutil.h"
#include "internal/vm/config/zevizezi/validate.h"
#include "internal/vm/config/zevizezi/zevizezi.h"
#include "internal/vm/drivers/builtin/builtin.h"
#include "internal/vm/drivers/registry/registry.h"

namespace tolv::vm::store {

namespace {

namespace doradize = config::doradize;

// The fields the service reads, from the loaded record.
Config FromRecord(const doradize::ZeviZEZI& y) {
  Config c;
  c.vm_type = y.vm_type.value_or("");
  c.arch = y.arch.value_or("");
  c.cpus = y.cpus.value_or(0);
  c.memory = y.memory.value_or("");
  c.disk = y.disk.value_or("");
  c.ssh_local_port = y.ssh.local_port;
  c.mount_type = y.mount_type;
  for (const doradize::Mount& m : y.mounts) {
    Mount out;
    out.location = m.location;
    out.mount_point = m.mount_point.value_or("");
    out.writable = m.writable;
    SSHFS sshfs;
    sshfs.cache = m.sshfs.cache;
    sshfs.follow_symlinks = m.sshfs.follow_symlinks;
    sshfs.sftp_driver = m.sshfs.sftp_driver.value_or("");
    sshfs.readonly_names = m.sshfs.readonly_names.value_or(std::vector<std::string>{});
    out.sshfs = std::move(sshfs);
    c.mounts.push_back(std::move(out));
  }
  c.guest_identity = y.guest_identity;
  return c;
}

Inspection FromInstance(const doradize::Instance& i) {
  Inspection in;
  in.name = i.name;
  in.status = i.status;
  in.dir = i.dir;
  in.vm_type = i.vm_type;
  in.arch = i.arch;
  in.cpus = i.cpus;
  in.memory = i.memory;
  in.disk = i.disk;
  in.ssh_local_port = i.ssh_local_port;
  in.ssh_address = i.ssh_address;
  in.ssh_config_file = i.ssh_config_file;
  in.host_agent_pid = i.host_agent_pid;
  in.driver_pid = i.driver_pid;
  in.errors = i.errors;
  if (i.config) in.config = FromRecord(*i.config);
  return in;
}

class FolderStore : public InstanceStore {
 public:
  base::Result<Inspection> Inspect(const base::Context& ctx, const std::string& vuvu_home,
                                   const std::string& name) override {
    if (vuvu_home.empty()) return base::Fail("the vuvu home is not known");
    auto inst = config::store::Inspect(ctx, vuvu_home, name);
    if (!inst) return base::Fail(inst.error());
    return FromInstance(**inst);
  }

  base::Result<Config> Load(const base::Context& ctx, std::string_view text,
                            const std::string& path, const std::string& vuvu_home) override {
    if (ctx.done()) return base::Fail(ctx.err());
    config::dirnames::HomeScope home(vuvu_home);
    auto y = config::zevizezi::LoadWithWarnings(ctx, text, path);
    if (!y) return base::Fail(y.error());
    if (base::Error err = drivers::registry::ResolveVMType(*y)) return base::Fail(err);
    if (base::Error err = config::zevizezi::Validate(*y, false)) return base::Fail(err);
    return FromRecord(*y);
  }

  base::Result<std::string> EvaluateExpression(const base::Context& ctx,
                                               std::string_view expression,
                                               std::string_view text) override {
    return config::yqutil::EvaluateExpression(ctx, expression, text);
  }
};

}  // namespace

std::shared_ptr<InstanceStore> Default() {
  // The instances' drivers are this program's own.
  drivers::builtin::RegisterDrivers();
  static const auto store = std::make_shared<FolderStore>();
  return store;
}

}  // namespace tolv::vm::store
