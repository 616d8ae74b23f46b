/*
 * Answers reads with the current interface language and stores the one a POST brings, both in the
 * folder that ChoiceDir picks from the server's two paths.
 */
#include "internal/service/workbench/language_routes.h"

#include <string>

#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/uilocale/uilocale.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

void HandleInterfaceLanguage(Server& s, web::ResponseWriter& w, web::Request& r) {
  const std::string dir = uilocale::ChoiceDir(s.app_update_config_path, s.profile);
  if (r.method != "POST") {
    webjson::JSONReply(w, uilocale::Current(dir));
    return;
  }
  uilocale::Preference pref;
  // ReadJSON has the writer; once it fails, nothing more is written here.
  if (!webjson::ReadJSON(w, r, pref, uilocale::kChoiceBodyLimit)) return;
  auto reply = uilocale::Choose(dir, pref);
  if (!reply) {
    // An error that is no ChoiceError counts as a 500 with the general text.
    const auto* refused = base::As<uilocale::ChoiceError>(reply.error());
    const int status = refused != nullptr ? refused->status() : 500;
    // Only server-side failures are logged, with the wrapped cause if there is one; the client
    // sees just the message.
    if (status >= 500) {
      base::Error cause = base::Unwrap(reply.error());
      eventlog::Log("error", "api",
                    "save interface language: " + (cause ? cause : reply.error()).message());
    }
    web::Error(w, refused != nullptr ? refused->message() : std::string(uilocale::kSaveFailed),
               status);
    return;
  }
  webjson::JSONReply(w, *reply);
}

}  // namespace tolv::service::workbench
