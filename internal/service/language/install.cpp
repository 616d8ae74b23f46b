/*
 * Answers reads and writes of the interface language with one handler, registered under both GET
 * and POST. Each request works out the choice directory anew from the live facts, then either
 * reports the current state or decodes, stores and echoes a new preference.
 */
#include "internal/service/language/install.h"

#include <string>

#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/uilocale/uilocale.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::service::language {
namespace {

void HandleInterfaceLanguage(const serviceapi::Facts& facts, web::ResponseWriter& w,
                             web::Request& r) {
  const std::string dir = uilocale::ChoiceDir(facts.app_update_config_path, facts.profile);
  if (r.method != "POST") {
    webjson::JSONReply(w, uilocale::Current(dir));
    return;
  }
  uilocale::Preference pref;
  // On false the reply has already been sent, such as 415 for a text/plain body, so nothing more
  // may be written.
  if (!webjson::ReadJSON(w, r, pref, uilocale::kChoiceBodyLimit)) return;
  auto reply = uilocale::Choose(dir, pref);
  if (!reply) {
    const auto* refused = base::As<uilocale::ChoiceError>(reply.error());
    // An error of another type counts as 500. Only statuses from 500 up are logged, so a 400 for
    // an unsupported language leaves no entry.
    const int status = refused != nullptr ? refused->status() : 500;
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

}  // namespace

base::Error Install(serviceapi::Service& s) {
  // The handler keeps a pointer, not a copy: the service must outlive its routes.
  const serviceapi::Facts* facts = &s.facts;
  auto handle = [facts](web::ResponseWriter& w, web::Request& r) {
    HandleInterfaceLanguage(*facts, w, r);
  };
  s.routes.Handle("GET /api/client/language", handle);
  s.routes.Handle("POST /api/client/language", handle);
  return {};
}

}  // namespace tolv::service::language
