// The accepting end of a client folder share in the full-mode service: a
// client (the desktop program of another computer, over its SSH connection
// to this host) serves one of its folders as an SFTP stream, and the guest
// mounts that stream with sshfs at /run/client-projects/<id>, the way the
// projects' own folders are mounted (the same preparation, owner and sshfs
// options; the SSH process into the guest runs sshfs in slave mode and its
// pipes carry the stream).
//
//   POST /api/projects/client-share?id=<id> with "Connection: Upgrade" and
//     "Upgrade: tolv-sftp-v1": 101 with the same token, then the stream; the
//     mount lives as long as the stream (and the service, and the request's
//     account epoch).
//   GET /api/projects/client-share?id=<id>: 409 until the mount is up, then
//     200 {"workspace":"/run/client-projects/<id>"}.
//
// Each mount is a record in the service's table of client mounts (what the
// projects, the status and the environment read); it leaves the table when
// its stream ends, and a project open from it then reports the share gone.
// The guard in front of the routes admits only a session of this service,
// as for every other route; what the peer sends is bounded here: the id's
// form, one mount per id and at most kMaxClientShareMounts at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "internal/files/projects/area.h"
#include "internal/foundation/web/http.h"

namespace tolv::files::projects {

inline constexpr std::string_view kClientShareProtocol = "tolv-sftp-v1";
inline constexpr size_t kMaxClientShareMounts = 16;
inline constexpr std::chrono::milliseconds kClientShareMountBudget{25000};

// Whether id is 32 lower-case hexadecimal digits.
bool IsClientShareID(std::string_view id);

class ClientShareMounts {
 public:
  // Uses the core's state lock and readiness, the guest link (guest,
  // ssh_target, ssh_command, managed_host, work_user), the lifetime and the
  // table of client mounts.
  // budget bounds the mount's preparation and confirmation in the guest;
  // the client gives up on a share it has not seen confirmed after its own
  // window of the same length.
  explicit ClientShareMounts(Core core, std::chrono::milliseconds budget = kClientShareMountBudget)
      : c_(std::move(core)), budget_(budget) {}

  // POST: takes the request's connection over and serves the mount until
  // the stream ends.
  void Accept(web::ResponseWriter& w, web::Request& r);
  // GET: the mount's confirmation.
  void Confirm(web::ResponseWriter& w, web::Request& r);

  // The mounts being set up or served now.
  size_t Live() const;

 private:
  Core c_;
  std::chrono::milliseconds budget_;
  mutable std::mutex mu_;  // guards live_; a leaf lock
  size_t live_ = 0;
};

}  // namespace tolv::files::projects
