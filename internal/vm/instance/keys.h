// The instance's SSH identity: the guest's host key and the work user's key,
// both ed25519 and made on this computer, the known_hosts line that pins the
// host key, and the instance's ssh.config.
#pragma once

#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::vm::instance {

// Makes an ed25519 key pair at path (0600) and path.pub, unless both exist
// already. The comment names the key in its public half.
base::Error EnsureKeyPair(const base::Context& ctx, const std::string& path, std::string_view comment);

// The key type and the key of a public key line, without its comment
// ("ssh-ed25519 AAAA..."); empty when the line is not a public key.
std::string PublicKeyOf(std::string_view pub_line);

// The known_hosts line for the host key on 127.0.0.1:<port>.
std::string KnownHostsLine(int port, std::string_view host_pub);

struct SSHConfigOptions {
  std::string alias;        // "vuvu-<instance>"
  int port = 0;             // the forwarded host port
  std::string user;         // the SSH login
  std::string identity;     // the user key's private half
  std::string known_hosts;  // the instance's known_hosts
};
// The ssh.config text: one Host block that pins the guest's host key
// (StrictHostKeyChecking yes) and uses only the instance's user key.
std::string SSHConfigText(const SSHConfigOptions& opts);

// Writes known_hosts and then ssh.config for the port (both 0600).
base::Error WriteSSHFiles(const std::string& known_hosts, const std::string& ssh_config,
                          const SSHConfigOptions& opts, std::string_view host_pub);

}  // namespace tolv::vm::instance
