// The interface-language route: the web workbench reads and changes the
// stored interface language through GET and POST /api/client/language.
#pragma once

#include "internal/foundation/web/http.h"

namespace tolv::service::workbench {

class Server;

// The choice file lives beside the service's settings file when that is set
// (app_update_config_path), else in the configuration directory (profile).
// POST stores the posted preference (400 "请选择支持的界面语言。" for an
// unsupported one, 500 "无法保存界面语言，请重试。" when it cannot be
// written); every answer is {language, active, system}.
void HandleInterfaceLanguage(Server& s, web::ResponseWriter& w, web::Request& r);

}  // namespace tolv::service::workbench
