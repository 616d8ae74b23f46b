#include "internal/environment/local_runtime.h"

#include "internal/environment/reconcile.h"
#include "internal/environment/records.h"
#include "internal/environment/storage_lock.h"
#include "internal/environment/storage_move.h"

namespace tolv::environment {

base::Error LocalRuntime::RecoverStorage(const base::Context& ctx, const std::string& profile) {
  return environment::RecoverStorage(ctx, profile, nullptr);
}

StorageRecovery LocalRuntime::StorageRecoveryStatus() { return {}; }

base::Error LocalRuntime::CacheDeletedStorage() {
  if (!host_ || !host_->FullMode() || ContainerConfigured()) return {};
  LocationRead read = GetStorageLocation(host_->Profile());
  host_->NoteDeletedStorage(read.error);
  if (read.error && !base::Is(read.error, ErrStorageDeleted())) return read.error;
  return {};
}

base::Error LocalRuntime::PrepareEnvironment(const base::Context& /*ctx*/) {
  if (!host_) return {};
  return environment::PrepareEnvironment(*host_);
}

bool LocalRuntime::ContainerConfigured() {
  return host_ && environment::ContainerConfigured(host_->Profile());
}

std::string LocalRuntime::EnvironmentDir(const std::string& profile) {
  return environment::EnvironmentDir(profile);
}

std::string LocalRuntime::EnvironmentIdentityDir(const std::string& profile) {
  return environment::EnvironmentIdentityDir(profile);
}

std::string LocalRuntime::InstanceName(const std::string& profile,
                                       const std::string& environment_dir) {
  return environment::InstanceName(profile, environment_dir);
}

std::string LocalRuntime::InstanceJobID(const std::string& state_dir, const std::string& instance) {
  return environment::InstanceJobID(state_dir, instance);
}

base::Error LocalRuntime::RequestJobStop(const std::string& profile, const std::string& job_id) {
  return environment::RequestJobStop(profile, job_id);
}

}  // namespace tolv::environment
