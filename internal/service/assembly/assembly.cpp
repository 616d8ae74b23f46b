/*
 * Lists the areas of the service as pairs of a name and an install function. Nothing is installed
 * here: the caller receives the table by value and runs the functions itself. Each function is
 * handed the Service and adds its part to it, as the appupdate one adds its two about routes.
 * Because the table fixes the order, moving a line changes when that area's routes are registered
 * relative to the others.
 */
#include "internal/service/assembly/assembly.h"

#include "internal/accounts/claudeaccounts/install.h"
#include "internal/accounts/tokenusage/install.h"
#include "internal/accounts/workbenchaccount/install.h"
#include "internal/agents/agentawake/install.h"
#include "internal/agents/agentroutes/install.h"
#include "internal/agents/conversations/install.h"
#include "internal/agents/terminals/install.h"
#include "internal/agents/codexconnector/install.h"
#include "internal/browser/browser/install.h"
#include "internal/browser/phone/install.h"
#include "internal/desktop/appearance/install.h"
#include "internal/desktop/audio/install.h"
#include "internal/desktop/claudedesktop/install.h"
#include "internal/desktop/display/install.h"
#include "internal/files/clipboard/install.h"
#include "internal/files/fileinput/install.h"
#include "internal/files/fileopen/install.h"
#include "internal/files/projects/install.h"
#include "internal/guest/cachemaint/install.h"
#include "internal/guest/devicereset/install.h"
#include "internal/guest/environment/install.h"
#include "internal/guest/guestprofile/install.h"
#include "internal/network/accountnet/install.h"
#include "internal/hosts/desktopentry/install.h"
#include "internal/hosts/remote/install.h"
#include "internal/network/netsettings/install.h"
#include "internal/network/proxy/install.h"
#include "internal/network/tailnet/install.h"
#include "internal/service/appupdate/install.h"
#include "internal/service/diagnostics/install.h"
#include "internal/service/language/install.h"
#include "internal/service/notifications/install.h"
#include "internal/tools/approvals/install.h"
#include "internal/tools/hosttools/install.h"
#include "internal/tools/remoteplugins/install.h"

namespace tolv::service::assembly {

// One line per area, in the order the service registers their routes; the
// service core's own routes ("service", no install) take their place here.
std::vector<serviceapi::Install> Installs() {
  // An entry's function may be null, as it is for "service", so whoever walks the list must test
  // it before calling. The names are all different, and an area may have more than one entry:
  // "handover" comes from the conversations area through a second function, directly after the
  // main one. A new area needs its install header included above and a line at the right place
  // here. Names such as language::Install are found in the enclosing service namespace, while the
  // other groups, such as agents or files, are found one level further out.
  return {
      {"agentroutes", agents::agentroutes::Install},
      {"service", nullptr},
      {"language", language::Install},
      {"diagnostics", diagnostics::Install},
      {"appupdate", appupdate::Install},
      {"notifications", notifications::Install},
      {"remote", hosts::remote::Install},
      {"remoteplugins", tools::remoteplugins::Install},
      {"environment", guest::environment::Install},
      {"cachemaint", guest::cachemaint::Install},
      {"tailnet", network::tailnet::Install},
      {"agentawake", agents::agentawake::Install},
      {"guestprofile", guest::guestprofile::Install},
      {"devicereset", guest::devicereset::Install},
      {"desktopentry", hosts::desktopentry::Install},
      {"fileopen", files::fileopen::Install},
      {"workbenchaccount", accounts::workbenchaccount::Install},
      {"accountnet", network::accountnet::Install},
      {"claudeaccounts", accounts::claudeaccounts::Install},
      {"netsettings", network::netsettings::Install},
      {"proxy", network::proxy::Install},
      {"tokenusage", accounts::tokenusage::Install},
      {"conversations", agents::conversations::Install},
      {"handover", agents::conversations::InstallHandover},
      {"terminals", agents::terminals::Install},
      {"projects", files::projects::Install},
      {"fileinput", files::fileinput::Install},
      {"approvals", tools::approvals::Install},
      {"hosttools", tools::hosttools::Install},
      {"browser", browser::browser::Install},
      {"display", desktop::display::Install},
      {"claudedesktop", desktop::claudedesktop::Install},
      {"codexconnector", agents::codexconnector::Install},
      {"clipboard", files::clipboard::Install},
      {"audio", desktop::audio::Install},
      {"appearance", desktop::appearance::Install},
      {"phone", browser::phone::Install},
  };
}

}  // namespace tolv::service::assembly
