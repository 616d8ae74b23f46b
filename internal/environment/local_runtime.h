// The service's own environment runtime on this host: the storage recovery
// and the deleted-storage check, the reconciliation of the environment
// record, the environment's directories and instance, and stop requests to
// environment commands. Every other operation keeps its absent form until
// its part of the runtime is built into this class.
#pragma once

#include <string>

#include "internal/environment/runtime.h"

namespace tolv::environment {

class LocalRuntime : public Runtime {
 public:
  base::Error RecoverStorage(const base::Context& ctx, const std::string& profile) override;
  // The recovery state lives in the service; the runtime adds nothing.
  StorageRecovery StorageRecoveryStatus() override;
  base::Error CacheDeletedStorage() override;
  base::Error PrepareEnvironment(const base::Context& ctx) override;
  bool ContainerConfigured() override;
  std::string EnvironmentDir(const std::string& profile) override;
  std::string EnvironmentIdentityDir(const std::string& profile) override;
  std::string InstanceName(const std::string& profile, const std::string& environment_dir) override;
  std::string InstanceJobID(const std::string& state_dir, const std::string& instance) override;
  base::Error RequestJobStop(const std::string& profile, const std::string& job_id) override;
};

}  // namespace tolv::environment
