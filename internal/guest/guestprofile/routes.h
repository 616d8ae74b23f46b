// The guest-profile routes of the workbench page: a preview of a freshly
// drawn identity, and the stored profile with what the page needs to offer
// a choice.
//
//   GET  /api/environment/guest-profile
//        {"profile": <stored profile or null>, "editable": <no profile stored
//         and no environment yet>, "container": <container mode>,
//         "audio_models": <the catalogue>}
//   POST /api/environment/guest-profile/preview
//        body: Options (unknown keys refused); answer: the Options of a
//        freshly drawn profile (nothing is stored), or 400 with the first
//        validation failure.
//
// Both answer 403 "请在已信任的 Tolv 窗口配置客机" outside the desktop window,
// before any body is read.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/foundation/web/http.h"

namespace tolv::guest::guestprofile {

struct RoutesEnv {
  // The configuration directory, which holds guest-profile.json.
  std::string profile;
  // Whether the request comes from the trusted desktop window.
  std::function<bool(const web::Request&)> trusted_view;
  // Whether the environment runs as a container.
  std::function<bool()> container;
  // Whether an environment exists already.
  std::function<bool()> environment_exists;
};

std::vector<std::pair<std::string, web::HandlerFunc>> Routes(std::shared_ptr<const RoutesEnv> env);

}  // namespace tolv::guest::guestprofile
