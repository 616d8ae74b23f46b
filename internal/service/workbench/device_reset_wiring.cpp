#include "internal/service/workbench/device_reset_wiring.h"

#include <memory>
#include <string>
#include <utility>

#include "internal/guest/containerenv/containerenv.h"
#include "internal/guest/devicereset/devicereset.h"
#include "internal/guest/environment/storage_lock.h"
#include "internal/guest/environment/storage_move.h"
#include "internal/vm/vuvu/vuvu.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

namespace {

// The environment's Vuvu instance under the configuration directory's
// vuvu home; a Vuvu is made afresh for each use.
class VuvuMachine final : public guest::devicereset::Machine {
 public:
  VuvuMachine(std::string state_dir, std::string name)
      : state_dir_(std::move(state_dir)), name_(std::move(name)) {}

  base::Result<Identity> Current(const base::Context& ctx) override {
    auto v = Open();
    if (!v) return base::Fail(v.error());
    auto info = v->CurrentIdentity(ctx, name_);
    if (!info) {
      if (base::Is(info.error(), vm::ErrNoSuchVM())) return Identity{};
      return base::Fail(info.error());
    }
    return Identity{true, info->identity};
  }
  base::Result<std::optional<vm::config::guestidentity::Identity>> Rotate(
      const base::Context& ctx, const vm::config::guestidentity::Identity& identity) override {
    auto v = Open();
    if (!v) return base::Fail(v.error());
    auto rotated = v->RotateIdentity(ctx, name_, identity);
    if (!rotated) return base::Fail(rotated.error());
    return rotated->first;
  }
  base::Error SetHostname(const base::Context& ctx, const std::string& hostname) override {
    auto v = Open();
    if (!v) return v.error();
    return v->SetGuestHostname(ctx, name_, hostname);
  }

 private:
  base::Result<vm::Vuvu> Open() const { return vm::NewVuvu(state_dir_ + "/vuvu", state_dir_); }
  std::string state_dir_;
  std::string name_;
};

// The container backend's archive operations.
class ContainerArchives final : public guest::devicereset::Archives {
 public:
  explicit ContainerArchives(std::string profile) : profile_(std::move(profile)) {}
  base::Error Restore(const base::Context& ctx, const std::string& id) override {
    auto rt = guest::containerenv::Runtime::Load(profile_);
    if (!rt) return rt.error();
    return rt->RestoreArchive(ctx, id);
  }
  base::Error Delete(const base::Context& ctx, const std::string& id) override {
    auto rt = guest::containerenv::Runtime::Load(profile_);
    if (!rt) return rt.error();
    return rt->DeleteArchive(ctx, id);
  }

 private:
  std::string profile_;
};

}  // namespace

void RegisterDeviceResetRoutes(Server& s, RouteTable& table) {
  auto env = std::make_shared<guest::devicereset::RoutesEnv>();
  Server* sp = &s;
  env->profile = s.profile;
  env->op = &s.op;
  env->job_busy = [sp] { return sp->JobRunner().Busy(); };
  env->running_job = [sp]() -> std::optional<jobs::Job> { return sp->Jobs().Snapshot(); };
  env->submit = [sp](std::string initiator, std::string kind, jobs::Step body) {
    return sp->JobRunner().Submit(initiator, kind, "", std::move(body));
  };
  env->progress = [sp](std::string_view text) { sp->JobRunner().SetMessage(text); };
  env->job_context = [sp] { return sp->JobRunner().OperationContext(); };
  env->require_storage_ready = [sp] { return sp->RequireStorageReady(); };
  env->running = [sp] { return sp->Runtime().VMRunning(base::Context::Background()); };
  env->container = [sp] { return sp->Runtime().ContainerConfigured(); };
  env->machine = [sp]() -> std::shared_ptr<guest::devicereset::Machine> {
    guest::environment::Runtime& rt = sp->Runtime();
    const std::string name = rt.InstanceName(sp->profile, rt.EnvironmentDir(sp->profile));
    if (name.empty()) return nullptr;
    return std::make_shared<VuvuMachine>(sp->profile + "/state", name);
  };
  env->archives = [sp]() -> std::shared_ptr<guest::devicereset::Archives> {
    return std::make_shared<ContainerArchives>(sp->profile);
  };
  env->storage_problem = [sp]() -> std::string {
    if (sp->Runtime().ContainerConfigured()) return "";
    if (auto [pending, detail] = sp->StorageRecoveryStatus(); pending) {
      return detail.empty() ? "环境存储待恢复" : detail;
    }
    guest::environment::LocationRead read = guest::environment::GetStorageLocation(sp->profile);
    return read.error ? read.error.message() : "";
  };
  env->reset_storage = [sp] { return guest::environment::ResetBrokenStorageForRebuild(sp->profile); };
  env->prepare_environment = [sp](const base::Context& ctx) {
    return sp->Runtime().PrepareEnvironment(ctx);
  };
  env->clear_storage_recovery = [sp] {
    sp->ClearStorageRecovery();
    sp->NoteDeletedStorage({});
  };
  env->guest = [sp](const base::Context& ctx, const std::string& script) {
    return sp->Runtime().Guest(ctx, script);
  };
  for (auto& [pattern, handler] : guest::devicereset::Routes(env)) table.HandleFunc(pattern, std::move(handler));
}

}  // namespace tolv::service::workbench
