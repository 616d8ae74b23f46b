/*
 * Connects the appearance settings to the service. A small core names the profile as the
 * configuration directory and looks up the home folder, and one Settings object built from it
 * answers the three routes registered here.
 */
#include "internal/workbench/appearance_wiring.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/workbench/routes.h"

namespace tolv::workbench {

appearance::Core AppearanceCoreFor(Server& s) {
  appearance::Core c;
  c.config_dir = s.profile;
  // The Linux form of the user's home folder.
  c.home = [] {
    // getenv gives null when HOME is unset, and a std::string must not be built from null; the
    // home is then empty.
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "");
  };
  return c;
}

void RegisterAppearanceRoutes(Server& s, RouteTable& table) {
  auto settings = std::make_shared<appearance::Settings>(AppearanceCoreFor(s));
  using Route = void (appearance::Settings::*)(web::ResponseWriter&, web::Request&);
  auto bind = [settings](Route route) -> web::HandlerFunc {
    // Each handler holds its own shared_ptr, so the settings live as long as a handler does.
    return [settings, route](web::ResponseWriter& w, web::Request& r) { ((*settings).*route)(w, r); };
  };
  table.HandleFunc("GET /api/appearance", bind(&appearance::Settings::GetAppearance));
  table.HandleFunc("POST /api/appearance", bind(&appearance::Settings::SaveAppearance));
  table.HandleFunc("GET /api/appearance/codex", bind(&appearance::Settings::CodexAppearance));
}

}  // namespace tolv::workbench
