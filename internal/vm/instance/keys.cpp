#include "internal/vm/instance/keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/config/util/fileutil.h"

namespace tolv::vm::instance {
namespace {

bool RegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A path as ssh_config reads it: in double quotes when it holds blanks.
std::string ConfigPath(const std::string& path) {
  return path.find_first_of(" \t") == std::string::npos ? path : "\"" + path + "\"";
}

}  // namespace

base::Error EnsureKeyPair(const base::Context& ctx, const std::string& path, std::string_view comment) {
  if (RegularFile(path) && RegularFile(path + ".pub")) return {};
  // A half-made pair (one of the two files) is made again whole.
  ::unlink(path.c_str());
  ::unlink((path + ".pub").c_str());
  proc::Command cmd;
  cmd.name = "ssh-keygen";
  cmd.args = {"-q", "-t", "ed25519", "-N", "", "-C", std::string(comment), "-f", path};
  auto ran = proc::Run(ctx, std::move(cmd));
  if (!ran) return base::WithCause("ssh-keygen: " + ran.error().message(), ran.error());
  // Both halves stay private to this user: the public half is the guest's
  // identity on this computer and nobody else's business.
  if (::chmod(path.c_str(), 0600) != 0) return base::PathErr("chmod", path, errno);
  if (::chmod((path + ".pub").c_str(), 0600) != 0) return base::PathErr("chmod", path + ".pub", errno);
  return {};
}

std::string PublicKeyOf(std::string_view pub_line) {
  std::string_view line = base::TrimSpace(pub_line);
  if (size_t nl = line.find('\n'); nl != std::string_view::npos) line = base::TrimSpace(line.substr(0, nl));
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp == 0) return {};
  std::string_view type = line.substr(0, sp);
  if (!type.starts_with("ssh-") && !type.starts_with("ecdsa-")) return {};
  std::string_view rest = line.substr(sp + 1);
  const size_t end = rest.find_first_of(" \t");
  std::string_view key = rest.substr(0, end);
  if (key.empty()) return {};
  for (char c : key) {
    const bool b64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                     c == '/' || c == '=';
    if (!b64) return {};
  }
  return std::string(type) + " " + std::string(key);
}

std::string KnownHostsLine(int port, std::string_view host_pub) {
  return "[127.0.0.1]:" + std::to_string(port) + " " + PublicKeyOf(host_pub) + "\n";
}

std::string SSHConfigText(const SSHConfigOptions& o) {
  return "Host " + o.alias + "\n" +
         "  HostName 127.0.0.1\n"
         "  Port " + std::to_string(o.port) + "\n" +
         "  User " + o.user + "\n" +
         "  IdentityFile " + ConfigPath(o.identity) + "\n" +
         "  IdentitiesOnly yes\n"
         "  UserKnownHostsFile " + ConfigPath(o.known_hosts) + "\n" +
         "  GlobalKnownHostsFile none\n"
         "  StrictHostKeyChecking yes\n"
         "  CheckHostIP no\n"
         // The key exchange costs most of a connection's set-up under
         // emulation: the elliptic-curve exchange first (a fraction of the
         // hybrid one's time there); the others stay on the list.
         "  KexAlgorithms ^curve25519-sha256,curve25519-sha256@libssh.org\n"
         "  BatchMode yes\n"
         "  LogLevel ERROR\n";
}

base::Error WriteSSHFiles(const std::string& known_hosts, const std::string& ssh_config,
                          const SSHConfigOptions& opts, std::string_view host_pub) {
  if (PublicKeyOf(host_pub).empty()) return base::Error::New("the guest's host key is not a public key");
  platform::WriteOptions w;
  w.make_dir_private = false;
  w.durable = false;
  if (base::Error err = platform::WritePrivateFile(known_hosts, KnownHostsLine(opts.port, host_pub), w)) return err;
  return platform::WritePrivateFile(ssh_config, SSHConfigText(opts), w);
}

}  // namespace tolv::vm::instance
