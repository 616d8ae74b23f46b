// The conversation between a desktop entry and its local controller (the
// full-mode service of this computer, the same program): the request and
// reply of POST /api/desktop-local/{action} and the identifiers both sides
// compute the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/json/codec.h"

namespace tolv::hosts::desktopentry {

// The label hashed in front of the controller token into the owner id; the
// same on both sides. 14 bytes.
inline constexpr std::string_view kOwnerIDLabel = "tolv-local-ctl";
static_assert(kOwnerIDLabel.size() == 14);

// What the desktop entry knows about the local controller, and the body of
// GET /api/client/local-status.
struct DesktopLocalStatus {
  bool available = false;
  bool known = false;
  bool service_running = false;
  bool running = false;
  bool busy = false;
  int64_t live_terminals = 0;
  std::string controller_id;
  std::string message;
};

#define TOLV_DESKTOP_STATUS_FIELDS(C)                                                           \
  json::Field("available", &C::available), json::Field("known", &C::known),                     \
      json::Field("service_running", &C::service_running), json::Field("running", &C::running), \
      json::Field("busy", &C::busy), json::Field("live_terminals", &C::live_terminals),         \
      json::Field("controller_id", &C::controller_id, json::OmitEmpty),                         \
      json::Field("message", &C::message, json::OmitEmpty)

constexpr auto JsonFields(const DesktopLocalStatus*) {
  return json::Fields(TOLV_DESKTOP_STATUS_FIELDS(DesktopLocalStatus));
}

// The body of every desktop-local action.
struct DesktopLocalRequest {
  std::string token;
  std::string controller_id;
  bool stop = false;
  bool preserve_vm = false;
  bool running = false;
  int64_t terminals = 0;
  std::string job_id;
};

constexpr auto JsonFields(const DesktopLocalRequest*) {
  using R = DesktopLocalRequest;
  return json::Fields(json::Field("token", &R::token),
                      json::Field("controller_id", &R::controller_id, json::OmitEmpty),
                      json::Field("stop", &R::stop, json::OmitEmpty),
                      json::Field("preserve_vm", &R::preserve_vm, json::OmitEmpty),
                      json::Field("running", &R::running, json::OmitEmpty),
                      json::Field("terminals", &R::terminals, json::OmitEmpty),
                      json::Field("job_id", &R::job_id, json::OmitEmpty));
}

// The identity of the service that answered, as its launch reply and
// control record state it.
struct LocalIdentity {
  std::string version;
  std::string build;
  int protocol = 0;
  int64_t pid = 0;
  friend bool operator==(const LocalIdentity&, const LocalIdentity&) = default;
};

constexpr auto JsonFields(const LocalIdentity*) {
  return json::Fields(
      json::Field("version", &LocalIdentity::version), json::Field("build", &LocalIdentity::build),
      json::Field("protocol", &LocalIdentity::protocol), json::Field("pid", &LocalIdentity::pid));
}

// The reply of every desktop-local action: the status, then who answered
// and its job.
struct DesktopLocalReply {
  bool available = false;
  bool known = false;
  bool service_running = false;
  bool running = false;
  bool busy = false;
  int64_t live_terminals = 0;
  std::string controller_id;
  std::string message;
  LocalIdentity identity;
  std::string owner_id;
  std::string instance_id;
  std::string launch_id;
  std::string session_id;
  std::string job_id;
  bool job_running = false;
  bool job_failed = false;

  DesktopLocalStatus Status() const {
    return {available, known,          service_running, running,
            busy,      live_terminals, controller_id,   message};
  }
};

constexpr auto JsonFields(const DesktopLocalReply*) {
  using R = DesktopLocalReply;
  return json::Fields(
      TOLV_DESKTOP_STATUS_FIELDS(R), json::Field("identity", &R::identity),
      json::Field("owner_id", &R::owner_id), json::Field("instance_id", &R::instance_id),
      json::Field("launch_id", &R::launch_id), json::Field("session_id", &R::session_id),
      json::Field("job_id", &R::job_id, json::OmitEmpty),
      json::Field("job_running", &R::job_running, json::OmitEmpty),
      json::Field("job_failed", &R::job_failed, json::OmitEmpty));
}

#undef TOLV_DESKTOP_STATUS_FIELDS

// The environment variable through which a desktop entry gives the local
// controller it starts its launch id.
inline constexpr char kStartIDEnv[] = "TOLV_DESKTOP_START_ID";

// SHA-256 of kOwnerIDLabel followed by the controller token, as 64
// lower-case hex digits.
std::string LocalOwnerID(std::string_view token);

// The local controller's state fingerprint: SHA-256 (64 lower-case hex
// digits) over the owner id, the environment owners, the job id, the busy
// flag and the sorted live terminal ids, joined by single zero bytes; each
// list is written as "[" + its items quoted and separated by spaces + "]".
std::string LocalControllerStateID(std::string_view owner_id,
                                   const std::vector<std::string>& env_owners,
                                   std::string_view job_id, bool busy,
                                   std::vector<std::string> live_terminals);

// True for 64 lower-case hexadecimal digits.
bool IsHex64(std::string_view s);

// Equal length and equal bytes, without stopping at the first difference.
using crypto::ConstantTimeEqual;

}  // namespace tolv::hosts::desktopentry
