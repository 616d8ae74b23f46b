#include "internal/proxy/binding_watch.h"

#include "internal/proxy/binding.h"
#include "internal/proxy/ops.h"

namespace tolv::proxy {

base::Result<std::string> CheckProxyInterfaceBindingName(const base::Context& ctx,
                                                         const std::string& config_dir) {
  base::Result<std::string> bound = BoundInterface(RuntimePath(config_dir));
  if (!bound) return bound;
  base::Result<std::string> current = Ops().physical_interface(ctx);
  if (!current) return base::Fail(base::Error(std::make_shared<StaleInterfaceError>(*bound, "")));
  if (*current != *bound || !InterfaceAvailable(*bound))
    return base::Fail(base::Error(std::make_shared<StaleInterfaceError>(*bound, *current)));
  return bound;
}

}  // namespace tolv::proxy
