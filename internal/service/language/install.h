// The interface language: the web workbench reads and changes the stored
// interface language through GET and POST /api/client/language.
#pragma once

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::service::language {

// The choice file lives beside the per-user settings file when the service
// has one (Facts::app_update_config_path), else in the configuration
// directory. POST stores the posted preference (400 "请选择支持的界面语言。"
// for an unsupported one, 500 "无法保存界面语言，请重试。" when it cannot be
// written); every answer is {language, active, system}.
base::Error Install(serviceapi::Service& s);

}  // namespace tolv::service::language
