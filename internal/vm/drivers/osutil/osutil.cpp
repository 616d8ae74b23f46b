#include "internal/vm/drivers/osutil/osutil.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "internal/foundation/base/exit_error.h"
#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/config/util/strutil.h"
#include "internal/vm/config/util/versionutil.h"

namespace tolv::vm::drivers::osutil {
namespace {

std::mutex g_users_mu;
std::map<std::string, User> g_users;  // guarded by g_users_mu

std::mutex g_boot_mu;
std::function<base::Result<std::string>()> g_boot_reader;  // guarded by g_boot_mu

bool ParseU32(std::string_view s, uint32_t& out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

std::optional<std::string> ReadTrimmed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::string(base::TrimSpace(ss.str()));
}

bool LinuxName(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || s[0] == '_')) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

// The base guest user, prepared once, and the warnings kept then.
struct BaseUser {
  GuestUser user;
  std::vector<std::string> warnings;
};

uint32_t IdOf(const base::Context& ctx, const char* flag) {
  proc::Command cmd;
  cmd.name = "id";
  cmd.args = {flag};
  auto out = proc::Run(ctx, std::move(cmd), 4096);
  if (!out) {
    base::log::Debug("failed to run id", {{"error", out.error().message()}});
    return 1000;
  }
  uint32_t v;
  if (!ParseU32(base::TrimSpace(out->out), v)) return 1000;
  return v;
}

const BaseUser& PrepareBase(const base::Context& ctx) {
  static std::once_flag once;
  static BaseUser base_user;
  std::call_once(once, [&] {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      base::log::Fatal("cannot read the current host user");
    }
    GuestUser u;
    u.username = pw.pw_name;
    u.uid = std::to_string(pw.pw_uid);
    u.gid = std::to_string(pw.pw_gid);
    u.name = pw.pw_gecos ? pw.pw_gecos : "";
    u.home = pw.pw_dir ? pw.pw_dir : "";
    constexpr std::string_view kPattern = "^[a-z_][a-z0-9_-]*$";
    if (!LinuxName(u.username)) {
      base_user.warnings.push_back("local username " + base::QuoteBackquoted(u.username) +
                                   " is not a valid Linux username (must match " +
                                   base::QuoteBackquoted(kPattern) + "); using `vuvu` instead");
      u.username = "vuvu";
    }
    // The "id" program is asked only when the account's own ids are not
    // decimal numbers (never for a POSIX account).
    uint32_t parsed;
    if (!ParseU32(u.uid, parsed)) {
      uint32_t uid = IdOf(ctx, "-u");
      base_user.warnings.push_back("local uid " + base::QuoteBackquoted(u.uid) +
                                   " is not a valid Linux uid (must be integer); using " + std::to_string(uid) +
                                   " uid instead");
      u.uid = std::to_string(uid);
    }
    if (!ParseU32(u.gid, parsed)) {
      uint32_t gid = IdOf(ctx, "-g");
      base_user.warnings.push_back("local gid " + base::QuoteBackquoted(u.gid) +
                                   " is not a valid Linux gid (must be integer); using " + std::to_string(gid) +
                                   " gid instead");
      u.gid = std::to_string(gid);
    }
    base_user.user = std::move(u);
  });
  return base_user;
}

}  // namespace

std::string ProcessStartToken(int pid) {
  if (pid <= 0) return "";
  auto started = platform::ProcessStarted(pid);
  return started ? *started : "";
}

base::Result<User> LookupUser(const std::string& name) {
  {
    std::lock_guard lock(g_users_mu);
    if (auto it = g_users.find(name); it != g_users.end()) return it->second;
  }
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return base::Fail(base::SysErr("getpwnam_r", rc));
  if (found == nullptr) return base::Fail("user: unknown user " + name);
  struct group gr {};
  struct group* gfound = nullptr;
  std::vector<char> gbuf(16384);
  rc = ::getgrgid_r(pw.pw_gid, &gr, gbuf.data(), gbuf.size(), &gfound);
  if (rc != 0) return base::Fail(base::SysErr("getgrgid_r", rc));
  if (gfound == nullptr) return base::Fail("user: unknown groupid " + std::to_string(pw.pw_gid));
  User u{pw.pw_name, pw.pw_uid, gr.gr_name, pw.pw_gid, pw.pw_gecos ? pw.pw_gecos : "", pw.pw_dir ? pw.pw_dir : ""};
  std::lock_guard lock(g_users_mu);
  g_users[name] = u;
  return u;
}

GuestUser VuvuUser(const base::Context& ctx, std::string_view version, bool warn, std::optional<std::string_view> os) {
  const BaseUser& b = PrepareBase(ctx);
  if (warn) {
    for (const std::string& w : b.warnings) base::log::Warn(w);
  }
  GuestUser u = b.user;
  if (os && *os == "Darwin") {
    u.home = "/Users/{{.User}}.guest";
  } else if (version == "<unknown>" || config::versionutil::Compare(version, "2.1.0") >= 0) {
    u.home = "/home/{{.User}}.guest";
  } else {
    u.home = "/home/{{.User}}.linux";
  }
  if (config::versionutil::Compare(version, "1.0.0") >= 0 && u.username == "admin") {
    if (warn) base::log::Warn("local username `admin` is reserved; using `vuvu` instead");
    u.username = "vuvu";
  }
  return u;
}

const std::string& HostMachineID() {
  static const std::string id = [] {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      if (auto v = ReadTrimmed(path); v && !v->empty()) return *v;
    }
    base::log::Debug("failed to get machine ID, falling back to use hostname instead",
                     {{"error", "no machine-id found, tried [/etc/machine-id /var/lib/dbus/machine-id]"}});
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) {
      base::log::Fatal("failed to get hostname: " + base::Errno(errno).message());
    }
    return std::string(host);
  }();
  return id;
}

const base::Error& ErrBootSessionIDUnsupported() {
  return base::Sentinel<ErrBootSessionIDUnsupported>("boot session ID is not supported on this platform");
}

base::Result<std::string> BootSessionID() {
  {
    std::lock_guard lock(g_boot_mu);
    if (g_boot_reader) return g_boot_reader();
  }
  // One boot has one id: read once per process.
  static const std::optional<std::string> id = []() -> std::optional<std::string> {
    auto v = ReadTrimmed("/proc/sys/kernel/random/boot_id");
    if (!v || v->empty()) return std::nullopt;
    return v;
  }();
  if (!id) return base::Fail(ErrBootSessionIDUnsupported());
  return *id;
}

void SetBootSessionReaderForTesting(std::function<base::Result<std::string>()> reader) {
  std::lock_guard lock(g_boot_mu);
  g_boot_reader = std::move(reader);
}

void HandleExitError(const base::Error& err) {
  if (!err) return;
  if (const auto* exit = dynamic_cast<const base::ExitStatusError*>(err.node())) std::exit(exit->exit_code());
}

bool FileExists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

UTF16Output RunUTF16leCommand(const base::Context& ctx, const std::vector<std::string>& argv) {
  if (argv.empty()) return {"", base::Error::New("no command to run")};
  proc::Command cmd;
  cmd.name = argv[0];
  cmd.args.assign(argv.begin() + 1, argv.end());
  std::string out;
  cmd.out = proc::Sink::To([&out](std::string_view s) {
    if (out.size() < (size_t{16} << 20)) out.append(s);
  });
  cmd.err = proc::Sink::SameAsStdout();
  base::Error run;
  auto child = proc::Start(ctx, std::move(cmd));
  if (!child) {
    run = child.error();
  } else {
    run = (*child)->Wait();
  }
  if (out.empty()) return {"", run};
  auto text = config::strutil::FromUTF16leToString(out);
  if (!text) {
    std::string list = "[";
    for (size_t i = 0; i < argv.size(); ++i) list += (i ? " " : "") + argv[i];
    list += "]";
    return {"", base::WithCause("failed to convert output from UTF16 when running command " + list +
                                    ", err: " + text.error().message(),
                                text.error())};
  }
  return {*text, run};
}

std::string FromInstName(std::string_view name) {
  std::string out = "vuvu-";
  for (char c : name) out += (c == '.' || c == '_') ? '-' : c;
  return out;
}

}  // namespace tolv::vm::drivers::osutil
