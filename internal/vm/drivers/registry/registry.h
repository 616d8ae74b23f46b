// The process-wide driver registry: internal drivers registered by a factory
// at start (the product registers its own drivers, see package builtin), and external driver programs "vuvu-driver-<name>.exe" found on
// disk (VUVU_DRIVERS_PATH, ":"-separated here, then the libexec folders of
// the program). One lock guards both tables; it is never held while a
// factory, a driver operation or a driver program runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/vm/config/doradize/config.h"
#include "internal/vm/config/doradize/instance.h"
#include "internal/vm/drivers/driver/driver.h"

namespace tolv::vm::drivers::registry {

using Factory = std::function<std::shared_ptr<driver::Driver>()>;

struct ExternalDriver {
  std::string name;
  std::string instance_name;
  std::string path;
};

struct Lookup {
  std::optional<ExternalDriver> external;
  std::shared_ptr<driver::Driver> internal;  // a new, unconfigured driver
  bool found = false;
};

// Files the factory under the name its driver's Info answers; the first
// registration of a name wins.
void Register(const base::Context& ctx, const Factory& factory);

// An internal driver (a new object per call), else an external one found by
// discovery, which runs on every lookup of a name that is not internal.
Lookup Get(const std::string& name);

// Fills a missing vmType with "qemu"; accepts the known VM types ("qemu",
// "vz", "wsl2", "hcs"); asks the registry for any other.
base::Error ResolveVMType(config::doradize::ZeviZEZI& y);

// The instance's status from its driver; an external driver's program runs
// once with "--inspect-status" and its answer replaces the whole instance.
base::Result<std::string> InspectStatus(const base::Context& ctx, config::doradize::Instance* instance);

// The exchange with one external driver program (exposed for tests).
base::Result<std::string> RunInspectStatus(const base::Context& ctx, const ExternalDriver& driver,
                                           config::doradize::Instance& instance);

}  // namespace tolv::vm::drivers::registry
