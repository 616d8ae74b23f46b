// Opening the one SSH connection to a remote host and a session with the
// workbench service behind it: authentication, host-key check, the remote
// entry (deploying or starting the service where allowed), the manifest, and
// the ticket exchange. The session's requests each travel in their own
// forwarded channel of the connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/hosts/remote/entry.h"
#include "internal/hosts/remote/manager.h"
#include "internal/hosts/remote/profile.h"
#include "internal/hosts/remote/session.h"

namespace tolv::ssh {
struct AuthMethod;
class Client;
}  // namespace tolv::ssh

namespace tolv::hosts::remote {

struct ConnectOptions {
  // Opens the TCP connection to "host:port" and gives its descriptor; a
  // direct TCP connection when empty.
  std::function<base::Result<int>(const base::Context&, const std::string& address,
                                  std::chrono::nanoseconds timeout)>
      dial;
  // Where the server bundles are and how the entry is awaited.
  CloudEntryOptions entry;
  // The time limits of an attempt.
  std::chrono::nanoseconds connect_limit = std::chrono::seconds(45);
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds handshake_deadline = std::chrono::seconds(20);
};

// Connects to the host of a profile and opens a session with its workbench
// service. Every failure is a remote error (see error.h) or passes through
// from the profile, entry and manifest checks unchanged; nothing stays open
// after a failure and the passphrase is never copied beyond the call.
base::Result<std::shared_ptr<Session>> Connect(const base::Context& ctx, bool deploy,
                                               std::span<const unsigned char> passphrase,
                                               const PhaseFunc& phase, HostProfile profile,
                                               const ConnectOptions& options = {});

// Connect as the manager calls it.
ConnectFunc MakeConnectFunc(ConnectOptions options = {});

// The public-key method of a profile, and the action that releases what it
// holds (the agent connection) once the attempt ends.
struct Authentication {
  std::shared_ptr<ssh::AuthMethod> method;
  std::function<void()> release;
};
base::Result<Authentication> Authenticate(const base::Context& ctx, const HostProfile& profile,
                                          std::span<const unsigned char> passphrase);

// The host-key algorithms offered for a profile, in order.
std::vector<std::string> HostKeyAlgorithms(const HostProfile& profile);

// "host:port", with brackets around a host that holds a colon.
std::string JoinHostPort(const std::string& host, int port);

}  // namespace tolv::hosts::remote
