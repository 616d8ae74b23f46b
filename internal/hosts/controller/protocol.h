// The control protocol between a running workbench service (the controller)
// and the programs that find, start, reuse or replace it: the service's
// identity, and the bodies and replies of POST /api/launch and POST
// /api/session.
#pragma once

#include <cstdint>
#include <string>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::hosts::controller {

// The identity of a running service, compared by launchers before they reuse
// or replace it.
struct ControllerIdentity {
  std::string version;
  std::string build;  // SHA-256 of the executable, 64 lower-case hex digits
  int protocol = 0;   // 1; 0 in records of services that predate identities
  int64_t pid = 0;
};

constexpr auto JsonFields(const ControllerIdentity*) {
  return json::Fields(json::Field("version", &ControllerIdentity::version),
                      json::Field("build", &ControllerIdentity::build),
                      json::Field("protocol", &ControllerIdentity::protocol),
                      json::Field("pid", &ControllerIdentity::pid));
}

inline constexpr int kControlProtocol = 1;

// This process's identity; fails when the build digest cannot be computed.
base::Result<ControllerIdentity> CurrentController();

// Body of POST /api/launch.
struct LaunchRequest {
  std::string token;  // the controller token
  bool remote_desktop = false;
  bool trusted_view = false;
};

constexpr auto JsonFields(const LaunchRequest*) {
  return json::Fields(
      json::Field("token", &LaunchRequest::token),
      json::Field("remote_desktop", &LaunchRequest::remote_desktop, json::OmitEmpty),
      json::Field("trusted_view", &LaunchRequest::trusted_view, json::OmitEmpty));
}

// Reply of POST /api/launch.
struct LaunchResponse {
  std::string config_path;
  bool client_only = false;
  bool desktop_gateway = false;
  std::string session_id;
  std::string url;
  ControllerIdentity controller;
};

constexpr auto JsonFields(const LaunchResponse*) {
  return json::Fields(
      json::Field("config_path", &LaunchResponse::config_path, json::OmitEmpty),
      json::Field("client_only", &LaunchResponse::client_only, json::OmitEmpty),
      json::Field("desktop_gateway", &LaunchResponse::desktop_gateway, json::OmitEmpty),
      json::Field("session_id", &LaunchResponse::session_id, json::OmitEmpty),
      json::Field("url", &LaunchResponse::url),
      json::Field("controller", &LaunchResponse::controller));
}

// Body of POST /api/session.
struct SessionRequest {
  std::string token;  // the launch ticket
};

constexpr auto JsonFields(const SessionRequest*) {
  return json::Fields(json::Field("token", &SessionRequest::token));
}

// The body of a request that carries only the controller's token
// (`/api/launch` from the client, `/api/handoff`).
struct TokenBody {
  std::string token;
};
constexpr auto JsonFields(const TokenBody*) {
  return json::Fields(json::Field("token", &TokenBody::token));
}

}  // namespace tolv::hosts::controller
