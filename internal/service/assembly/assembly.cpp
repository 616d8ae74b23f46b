#include "internal/service/assembly/assembly.h"

#include "internal/desktop/audio/install.h"
#include "internal/files/clipboard/install.h"
#include "internal/guest/cachemaint/install.h"
#include "internal/guest/guestprofile/install.h"
#include "internal/service/appupdate/install.h"
#include "internal/service/diagnostics/install.h"
#include "internal/service/language/install.h"
#include "internal/tools/approvals/install.h"

namespace tolv::service::assembly {

// One line per area, in the order the service registers their routes. An
// area without an install is still registered by the service core itself,
// at its place here ("service": the core's own routes).
std::vector<serviceapi::Install> Installs() {
  return {
      {"agentroutes", nullptr},
      {"service", nullptr},
      {"language", language::Install},
      {"diagnostics", diagnostics::Install},
      {"appupdate", appupdate::Install},
      {"notifications", nullptr},
      {"remote", nullptr},
      {"environment", nullptr},
      {"cachemaint", guest::cachemaint::Install},
      {"tailnet", nullptr},
      {"agentawake", nullptr},
      {"guestprofile", guest::guestprofile::Install},
      {"devicereset", nullptr},
      {"desktopentry", nullptr},
      {"fileopen", nullptr},
      {"workbenchaccount", nullptr},
      {"claudeaccounts", nullptr},
      {"netsettings", nullptr},
      {"proxy", nullptr},
      {"tokenusage", nullptr},
      {"conversations", nullptr},
      {"handover", nullptr},
      {"terminals", nullptr},
      {"projects", nullptr},
      {"fileinput", nullptr},
      {"approvals", tools::approvals::Install},
      {"hosttools", nullptr},
      {"browser", nullptr},
      {"display", nullptr},
      {"claudedesktop", nullptr},
      {"clipboard", files::clipboard::Install},
      {"audio", desktop::audio::Install},
      {"appearance", nullptr},
      {"phone", nullptr},
  };
}

}  // namespace tolv::service::assembly
