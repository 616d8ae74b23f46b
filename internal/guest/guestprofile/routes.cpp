#include "internal/guest/guestprofile/routes.h"

#include <optional>

#include "internal/guest/guestprofile/profile.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::guest::guestprofile {

namespace {

constexpr char kUntrusted[] = "请在已信任的 Tolv 窗口配置客机";
// A preview body is one Options object.
constexpr int64_t kPreviewBodyLimit = 16384;

struct ProfileView {
  std::shared_ptr<Profile> profile;  // null when none is stored
  bool editable = false;
  bool container = false;
  std::vector<AudioModel> audio_models;
};
constexpr auto JsonFields(const ProfileView*) {
  return json::Fields(json::Field("profile", &ProfileView::profile),
                      json::Field("editable", &ProfileView::editable),
                      json::Field("container", &ProfileView::container),
                      json::Field("audio_models", &ProfileView::audio_models));
}

bool Trusted(const RoutesEnv& env, web::ResponseWriter& w, const web::Request& r) {
  if (env.trusted_view && env.trusted_view(r)) return true;
  web::Error(w, kUntrusted, 403);
  return false;
}

}  // namespace

std::vector<std::pair<std::string, web::HandlerFunc>> Routes(std::shared_ptr<const RoutesEnv> env) {
  std::vector<std::pair<std::string, web::HandlerFunc>> out;
  out.emplace_back("GET /api/environment/guest-profile",
                   [env](web::ResponseWriter& w, web::Request& r) {
                     if (!Trusted(*env, w, r)) return;
                     std::optional<Profile> stored;
                     if (base::Error err = Load(env->profile, stored)) {
                       web::Error(w, err.message(), 500);
                       return;
                     }
                     ProfileView view;
                     if (stored) view.profile = std::make_shared<Profile>(std::move(*stored));
                     view.container = env->container && env->container();
                     const bool exists = env->environment_exists && env->environment_exists();
                     view.editable = !view.profile && !exists;
                     view.audio_models = AudioModels();
                     webjson::JSONReply(w, view);
                   });
  out.emplace_back("POST /api/environment/guest-profile/preview",
                   [env](web::ResponseWriter& w, web::Request& r) {
                     if (!Trusted(*env, w, r)) return;
                     Options requested;
                     if (!webjson::ReadJSON(w, r, requested, kPreviewBodyLimit)) return;
                     auto drawn = New(requested);
                     if (!drawn) {
                       webjson::RequestError(w, drawn.error());
                       return;
                     }
                     webjson::JSONReply(w, drawn->options());
                   });
  return out;
}

}  // namespace tolv::guest::guestprofile
