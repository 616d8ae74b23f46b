#include "internal/tools/remoteplugins/gateway_plugins.h"

namespace tolv::tools::remoteplugins {

GatewayPlugins::~GatewayPlugins() = default;

}  // namespace tolv::tools::remoteplugins
