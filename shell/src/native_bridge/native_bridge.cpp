#include "shell/src/native_bridge/native_bridge.h"

#include "internal/base/text.h"

namespace tolv::shell {

std::string PayloadText(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return {};
  return std::string(base::TrimSpace(it->get_ref<const std::string&>()));
}

bool PayloadFlag(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return false;
  auto it = payload.find(key);
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

base::Result<Json> DispatchNativeAction(const NativeBridgeContext&, std::string_view action,
                                        const Json&) {
  return base::Fail("当前桌面端暂不支持该原生操作（" + std::string(action) + "）。");
}

}  // namespace tolv::shell
