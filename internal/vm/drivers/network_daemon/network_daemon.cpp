#include "internal/vm/drivers/network_daemon/network_daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/config/util/dirnames.h"
#include "internal/vm/config/util/usrlocal.h"

namespace tolv::vm::drivers::network_daemon {
namespace {

using base::QuoteBackquoted;

std::string Join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

std::string Addr(const std::string& a) { return a.empty() ? "<nil>" : a; }

const network::networks::Network* Find(const Config& c, const std::string& name) {
  if (!c.networks) return nullptr;
  auto it = c.networks->find(name);
  return it == c.networks->end() ? nullptr : &it->second;
}

std::string ArgList(const std::vector<std::string>& args) {
  std::string s = "[";
  for (size_t i = 0; i < args.size(); ++i) s += (i ? " " : "") + args[i];
  return s + "]";
}

base::Error RunSudo(const base::Context& ctx, const std::vector<std::string>& args) {
  base::log::Info("Running: " + ArgList(args));
  proc::Command cmd;
  cmd.name = "sudo";
  cmd.args = args;
  auto r = proc::Run(ctx, cmd);
  if (!r) return base::WithCause("failed to run " + ArgList(args) + ": " + r.error().message(), r.error());
  return {};
}

base::Error PasswordLessSudo(const base::Context& ctx, const Config& c) {
  if (base::Error e = RunSudo(ctx, {"-k"})) return e;
  auto installed = IsDaemonInstalled(c, kSocketVMNet);
  if (!installed) return installed.error();
  if (*installed) {
    auto u = User(c, kSocketVMNet);
    if (!u) return u.error();
    if (base::Error e = RunSudo(ctx, {"--user", u->user, "--group", u->group, "--non-interactive", "true"})) return e;
  }
  return {};
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("tolv-client");
}

}  // namespace

base::Result<std::string> VuvuPrivilegedNetPath() {
  auto dirs = config::usrlocal::LibexecVuvu();
  if (dirs.empty()) return base::Fail("could not find the libexec/vuvu directory");
  return Join(Join(dirs[0], "privileged"), "vuvu-privileged-net");
}

base::Result<std::string> DaemonPath(const Config& c, const std::string& daemon) {
  if (daemon == kSocketVMNet) return c.paths.socket_vmnet;
  if (daemon == kVuvuPrivilegedNet) return VuvuPrivilegedNetPath();
  return base::Fail("unknown daemon type " + QuoteBackquoted(daemon));
}

base::Result<bool> IsDaemonInstalled(const Config& c, const std::string& daemon) {
  auto p = DaemonPath(c, daemon);
  if (!p) return base::Fail(p.error());
  if (p->empty()) return false;
  auto found = proc::LookPath(*p);
  if (found) return true;
  if (base::Is(found.error(), base::ErrNotExist())) return false;
  return base::Fail(found.error());
}

base::Result<std::string> DigestSpec(const Config& c, const std::string& daemon) {
  auto p = DaemonPath(c, daemon);
  if (!p) return base::Fail(p.error());
  std::ifstream in(*p, std::ios::binary);
  if (!in) return base::Fail(base::PathErr("open", *p, errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Fail(base::PathErr("read", *p, EIO));
  return "sha256:" + crypto::Sha256Hex(ss.str());
}

std::string Sock(const Config& c, const std::string& name) { return Join(c.paths.var_run, "socket_vmnet." + name); }

std::string PIDFile(const Config& c, const std::string& name, const std::string& daemon) {
  return Join(c.paths.var_run, name + "_" + daemon + ".pid");
}

std::string LogFile(const std::string& name, const std::string& daemon, const std::string& stream) {
  std::string file = name + "_" + daemon + "." + stream + ".log";
  auto dir = config::dirnames::VuvuNetworksDir();
  return dir ? Join(*dir, file) : file;
}

base::Result<osutil::User> User(const Config& c, const std::string& daemon) {
  auto installed = IsDaemonInstalled(c, daemon);
  if (!installed || !*installed) {
    auto p = DaemonPath(c, daemon);
    return base::Fail("daemon " + QuoteBackquoted(daemon) + " (path=" + QuoteBackquoted(p ? *p : "") +
                      ") is not available");
  }
  if (daemon == kSocketVMNet || daemon == kVuvuPrivilegedNet) return osutil::LookupUser("root");
  return base::Fail("daemon " + QuoteBackquoted(daemon) + " not defined");
}

std::string MkdirCmd(const Config& c) { return "/bin/mkdir -m 775 -p " + c.paths.var_run; }

std::string BridgeName(const Config& c, const std::string& name) {
  const auto* n = Find(c, name);
  if (n != nullptr && n->mode == "bridged") return n->interface;
  return "vuvu-" + name;
}

base::Result<std::string> StartCmd(const Config& c, const std::string& name, const std::string& daemon) {
  auto installed = IsDaemonInstalled(c, daemon);
  if (!installed) return base::Fail(installed.error());
  if (!*installed) return base::Fail("daemon " + QuoteBackquoted(daemon) + " is not installed");
  const auto* n = Find(c, name);
  if (n == nullptr) return base::Fail("network " + QuoteBackquoted(name) + " is not defined");
  if (daemon == kSocketVMNet) {
    if (c.paths.socket_vmnet.empty()) return base::Fail("paths.socketVMNet is not set");
    std::string cmd = c.paths.socket_vmnet + " --pidfile=" + PIDFile(c, name, daemon) + " --socket-group=" + c.group +
                      " --vmnet-mode=" + n->mode;
    if (n->mode == "bridged") cmd += " --vmnet-interface=" + n->interface;
    if (n->mode == "host" || n->mode == "shared") {
      cmd += " --vmnet-gateway=" + Addr(n->gateway) + " --vmnet-dhcp-end=" + Addr(n->dhcp_end) +
             " --vmnet-mask=" + Addr(n->netmask);
    }
    return cmd + " " + Sock(c, name);
  }
  if (daemon == kVuvuPrivilegedNet) {
    auto p = VuvuPrivilegedNetPath();
    if (!p) return base::Fail(p.error());
    std::string cmd = *p + " start --pidfile=" + PIDFile(c, name, daemon) + " --mode=" + n->mode +
                      " --bridge=" + BridgeName(c, name);
    if (n->mode != "bridged") {
      cmd += " --gateway=" + Addr(n->gateway) + " --dhcp-end=" + Addr(n->dhcp_end) + " --netmask=" + Addr(n->netmask);
    }
    return cmd;
  }
  return base::Fail("daemon " + QuoteBackquoted(daemon) + " not defined");
}

std::string StopCmd(const Config& c, const std::string& name, const std::string& daemon) {
  return "/usr/bin/pkill -F " + PIDFile(c, name, daemon);
}

base::Result<std::string> TapCmd(const Config& c, const std::string& name, const std::string& tap) {
  auto p = VuvuPrivilegedNetPath();
  if (!p) return base::Fail(p.error());
  return *p + " tap --bridge=" + BridgeName(c, name) + " " + tap;
}

base::Result<std::string> SudoersFor(const Config& c) {
  std::string text = "%" + c.group + " ALL=(root:wheel) NOPASSWD:NOSETENV: " + MkdirCmd(c) + "\n";
  std::vector<std::string> names;
  if (c.networks) {
    for (const auto& [name, n] : *c.networks) {
      if (n.mode != network::networks::kModeUserV2) names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    text += "\n# Manage " + base::Quote(name) + " network daemons\n";
    auto installed = IsDaemonInstalled(c, kSocketVMNet);
    if (!installed) return base::Fail(installed.error());
    if (!*installed) continue;
    auto u = User(c, kSocketVMNet);
    if (!u) return base::Fail(u.error());
    auto start = StartCmd(c, name, kSocketVMNet);
    if (!start) return base::Fail(start.error());
    text += "\n%" + c.group + " ALL=(" + u->user + ":" + u->group + ") NOPASSWD:NOSETENV: \\\n";
    text += "    " + *start + ", \\\n";
    text += "    " + StopCmd(c, name, kSocketVMNet) + "\n";
  }
  return text;
}

base::Result<std::string> Sudoers() {
  const auto& c = network::networks::LoadCache();
  if (!c) return base::Fail(c.error());
  return SudoersFor(*c);
}

base::Error VerifySudoAccess(const base::Context& ctx, const Config& c, const std::string& s) {
  if (s.empty()) {
    if (base::Error e = PasswordLessSudo(ctx, c)) {
      return base::WithCause("passwordLessSudo error: " + e.message(), e);
    }
    base::log::Debug("sudo doesn't seem to require a password");
    return {};
  }
  std::string hint = "run `" + SelfPath() + " sudoers >etc_sudoers.d_vuvu && sudo install -o root etc_sudoers.d_vuvu " +
                     base::Quote(s) + "`)";
  std::ifstream in(s, std::ios::binary);
  if (!in) {
    int err = errno;
    base::Error read_err = base::PathErr("open", s, err);
    if (err == ENOENT) {
      base::Error sudo = PasswordLessSudo(ctx, c);
      if (!sudo) {
        base::log::Debug(QuoteBackquoted(s) + " does not exist, but sudo doesn't seem to require a password");
        return {};
      }
      base::log::Debug(QuoteBackquoted(s) + " does not exist; passwordLessSudo error: " + sudo.message());
      return base::WithCause("can't read " + QuoteBackquoted(s) + ": " + sudo.message() + ": (Hint: " + hint + ")", sudo);
    }
    return base::WithCause("can't read " + QuoteBackquoted(s) + ": " + read_err.message() + ": (Hint: " + hint + ")",
                           read_err);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto want = SudoersFor(c);
  if (!want) return want.error();
  if (ss.str() == *want) return {};
  return base::Error::New("sudoers file " + QuoteBackquoted(s) + " is out of sync and must be regenerated (Hint: " +
                          hint + ")");
}

}  // namespace tolv::vm::drivers::network_daemon
