/*
 * Defines the defaulted destructor of GatewayPlugins outside the class definition.
 */
#include "internal/remoteplugins/gateway_plugins.h"

namespace tolv::remoteplugins {

GatewayPlugins::~GatewayPlugins() = default;

}  // namespace tolv::remoteplugins
