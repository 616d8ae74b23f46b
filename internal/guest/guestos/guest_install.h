// The body of the "guest-install" job: a chosen Debian install goes on with
// one start. The image is prepared in state/guest-media/<system> (download,
// resumption, verification), recorded as the selection's prepared media,
// the environment is prepared and bound to that image through the template,
// the environment is started, and the install record is completed.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/stream.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/web/client.h"

namespace tolv::guest::guestos {

struct GuestInstallRequest {
  std::string config_dir;
  std::string system;  // the recorded system the start route continues
  std::string media;   // the start request's, when given
  std::string sha256;
  // The start request's editor terms; only a Windows selection needs them,
  // so a Linux install carries them without a rule of its own.
  bool editor_terms = false;
};

// What the job body uses of the service; every member is required.
struct GuestInstallHooks {
  std::function<void(jobs::SetupProgress)> progress;
  // The environment configuration and its managed proxy: fails when the
  // configuration cannot be loaded or has no usable managed proxy.
  std::function<base::Error(const base::Context&)> configure;
  base::Writer* out = nullptr;  // the job's output
  // Holds the storage use until the returned value goes.
  std::function<base::Result<std::any>()> acquire_storage;
  // Free whole GiB of the volume holding path.
  std::function<std::optional<int64_t>(const std::string& path)> free_gib;
  std::shared_ptr<web::RoundTripper> transport;
  std::function<base::Error(const base::Context&)> prepare_environment;
  std::function<base::Error(const base::Context&)> start_environment_disk;
  // The display name of a system ("Debian 13").
  std::function<std::string(const std::string&)> display_name;
};

// Runs the guest install. The texts of the image, template and record steps
// come back as user failures, so the job record shows them unchanged.
base::Error beginGuestInstall(const base::Context& ctx, const GuestInstallRequest& req,
                              const GuestInstallHooks& hooks);

}  // namespace tolv::guest::guestos
