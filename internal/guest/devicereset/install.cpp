#include "internal/guest/devicereset/install.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/foundation/serviceapi/storage_recovery.h"
#include "internal/guest/containerenv/containerenv.h"
#include "internal/guest/devicereset/devicereset.h"
#include "internal/guest/environment/runtime.h"
#include "internal/guest/environment/storage_lock.h"
#include "internal/guest/environment/storage_move.h"
#include "internal/vm/vuvu/vuvu.h"

namespace tolv::guest::devicereset {

namespace {

// The environment's Vuvu instance under the configuration directory's
// vuvu home; a Vuvu is made afresh for each use.
class VuvuMachine final : public Machine {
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
class ContainerArchives final : public Archives {
 public:
  explicit ContainerArchives(std::string profile) : profile_(std::move(profile)) {}
  base::Error Restore(const base::Context& ctx, const std::string& id) override {
    auto rt = containerenv::Runtime::Load(profile_);
    if (!rt) return rt.error();
    return rt->RestoreArchive(ctx, id);
  }
  base::Error Delete(const base::Context& ctx, const std::string& id) override {
    auto rt = containerenv::Runtime::Load(profile_);
    if (!rt) return rt.error();
    return rt->DeleteArchive(ctx, id);
  }

 private:
  std::string profile_;
};

}  // namespace

base::Error Install(serviceapi::Service& s) {
  const serviceapi::Registry* hood = &s.neighbours;
  // The runtime the service was given, looked up when it is needed.
  auto runtime = [hood]() -> environment::Runtime& { return hood->Get<environment::Runtime>(); };
  const std::string profile = s.facts.profile;
  auto env = std::make_shared<RoutesEnv>();
  env->profile = profile;
  env->op = &s.lifetime.OperationLock();
  jobs::Manager* manager = &s.jobs;
  jobs::Runner* runner = &s.job_runner;
  serviceapi::Environment* environment = &s.environment;
  env->job_busy = [runner] { return runner->Busy(); };
  env->running_job = [manager]() -> std::optional<jobs::Job> { return manager->Snapshot(); };
  env->submit = [runner](std::string initiator, std::string kind, jobs::Step body) {
    return runner->Submit(initiator, kind, "", std::move(body));
  };
  env->progress = [runner](std::string_view text) { runner->SetMessage(text); };
  env->job_context = [runner] { return runner->OperationContext(); };
  env->require_storage_ready = [environment] { return environment->RequireStorageReady(); };
  env->running = [runtime] { return runtime().VMRunning(base::Context::Background()); };
  env->container = [runtime] { return runtime().ContainerConfigured(); };
  env->machine = [runtime, profile]() -> std::shared_ptr<Machine> {
    environment::Runtime& rt = runtime();
    const std::string name = rt.InstanceName(profile, rt.EnvironmentDir(profile));
    if (name.empty()) return nullptr;
    return std::make_shared<VuvuMachine>(profile + "/state", name);
  };
  env->archives = [profile]() -> std::shared_ptr<Archives> {
    return std::make_shared<ContainerArchives>(profile);
  };
  env->storage_problem = [runtime, environment, profile]() -> std::string {
    if (runtime().ContainerConfigured()) return "";
    if (auto [pending, detail] = environment->StorageRecoveryStatus(); pending) {
      return detail.empty() ? "环境存储待恢复" : detail;
    }
    environment::LocationRead read = environment::GetStorageLocation(profile);
    return read.error ? read.error.message() : "";
  };
  env->reset_storage = [profile] { return environment::ResetBrokenStorageForRebuild(profile); };
  env->prepare_environment = [runtime](const base::Context& ctx) {
    return runtime().PrepareEnvironment(ctx);
  };
  env->clear_storage_recovery = [hood] {
    if (std::shared_ptr<serviceapi::StorageRecovery> r = hood->Find<serviceapi::StorageRecovery>()) r->Clear();
  };
  env->guest = [runtime](const base::Context& ctx, const std::string& script) {
    return runtime().Guest(ctx, script);
  };
  for (auto& [pattern, handler] : Routes(env)) s.routes.Handle(pattern, std::move(handler));
  return {};
}

}  // namespace tolv::guest::devicereset
