// The trusted-login exchange: the window asks its desktop entry to enable,
// resume, disable, protect or create the trusted local login of a
// connection, and the entry forwards the request to its local controller,
// whose account answers it. Both sides read and write these bodies.
#pragma once

#include <string>

#include "internal/foundation/json/codec.h"

namespace tolv::trustedlogin {

// The body of POST /api/client/trusted-login on the desktop entry and of
// POST /api/desktop-local/trusted-login on the local controller. The window
// sends action, connection_id and password; the entry replaces token and
// instance_id with those of the local controller before forwarding.
struct Request {
  std::string action;  // "enable", "resume", "disable", "protect" or "create"
  std::string connection_id;
  std::string token;
  std::string instance_id;
  std::string password;  // "enable" and "protect"
};

constexpr auto JsonFields(const Request*) {
  using R = Request;
  return json::Fields(json::Field("action", &R::action),
                      json::Field("connection_id", &R::connection_id, json::OmitEmpty),
                      json::Field("token", &R::token, json::OmitEmpty),
                      json::Field("instance_id", &R::instance_id, json::OmitEmpty),
                      json::Field("password", &R::password, json::OmitEmpty));
}

// The local controller's answer: the failure text, none on success.
struct Reply {
  std::string error;
};

constexpr auto JsonFields(const Reply*) {
  return json::Fields(json::Field("error", &Reply::error, json::OmitEmpty));
}

}  // namespace tolv::trustedlogin
