/*
 * Finds, creates, reads and checks networks.yaml and builds the paths of the networks' sockets.
 * Load writes the default text when the file is missing, then reads it back the way it reads a
 * user's file: YAML to JSON to Config, with a user-v2 network filled in if needed. LoadCache keeps
 * the outcome for the process, and IsUsernet answers from it. Loading does not call Validate, so a
 * caller that depends on its rules has to call it.
 */
#include "internal/vm/network/networks/networks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/config/util/dirnames.h"
#include "internal/vm/config/util/fileutil.h"
#include "internal/vm/config/util/identifiers.h"
#include "internal/foundation/yaml/json_bridge.h"
#include "internal/foundation/yaml/yaml.h"

namespace tolv::vm::network::networks {
namespace {

using base::QuoteBackquoted;

// The text a new file starts with. DefaultConfig decodes it strictly, so a key added here needs
// its field in JsonFields too. FillDefaults copies the user-v2 entry by name, so that entry has to
// stay: at() throws without it.
constexpr std::string_view kDefaultTemplate = R"(# Paths used by the networks below that need a privileged daemon.
#
# socket_vmnet is run through sudo, so it must be installed where only root
# can change it: no directory above it may be writable by the user.
#
# varRun holds the daemons' pid files and sockets. It must not be writable by
# the user, because the daemons are stopped through sudo by their pid files,
# and it must be writable by the daemon's user.
#
# No segment of these paths may be a symbolic link; that is why they use
# /private/var rather than /var.
paths:
  # socketVMNet needs Vuvu 0.12 or later.
  socketVMNet: {{.SocketVMNet}}
  varRun: /private/var/run/vuvu
  sudoers: /private/etc/sudoers.d/vuvu

# The group that may run socket_vmnet through sudo and use its socket. It is
# used on macOS only and ignored elsewhere; users who are not administrators
# set a group of their own here, for example staff.
group: admin

networks:
  user-v2:
    mode: user-v2
    gateway: 192.168.104.1
    netmask: 255.255.255.0
  shared:
    mode: shared
    gateway: 192.168.105.1
    dhcpEnd: 192.168.105.254
    netmask: 255.255.255.0
  bridged:
    mode: bridged
    # A bridged network has no gateway; DHCP comes from the outside network.
    interface: en0
  host:
    mode: host
    gateway: 192.168.106.1
    dhcpEnd: 192.168.106.254
    netmask: 255.255.255.0
)";

// Goes through JSON so that the JsonFields tables decide which keys exist. A document that comes
// out as null is decoded as {}, an object that sets no field.
base::Error DecodeYaml(std::string_view text, Config& out, bool strict) {
  auto doc = yaml::Read(text);
  if (!doc) return doc.error();
  auto j = yaml::ToJson(*doc);
  if (!j) return j.error();
  std::string s = j->is_null() ? "{}" : j->dump();
  return strict ? json::DecodeStrict(s, out) : json::DecodeLenient(s, out);
}

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because access with X_OK also succeeds on a directory that can be searched.
bool Executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Makes sure that some user-v2 network has a gateway. One under any name is enough; otherwise the
// default entry goes in under the name user-v2, replacing an entry there that has no gateway or
// another mode. A file with just a shared network thus ends up with two networks.
base::Error FillDefaults(Config& c) {
  if (!c.networks) c.networks.emplace();
  for (const auto& [name, n] : *c.networks) {
    (void)name;
    if (n.mode == kModeUserV2 && !n.gateway.empty()) return {};
  }
  auto def = DefaultConfig();
  if (!def) return def.error();
  (*c.networks)[std::string(kModeUserV2)] = def->networks->at(std::string(kModeUserV2));
  return {};
}

base::Result<Config> Load() {
  auto path = ConfigFile();
  if (!path) return base::Fail(path.error());
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) {
    // Only a missing file is created; after another failure, such as a denied search, the file may
    // well exist.
    if (errno != ENOENT) return base::Fail(base::PathErr("stat", *path, errno));
    std::string dir = platform::DirOf(*path);
    // Creates one level, so the directory above must exist already. EEXIST is fine: the directory
    // may be there without the file.
    if (::mkdir(dir.c_str(), 0755) == 0) {
      (void)::chmod(dir.c_str(), 0755);  // whatever the umask
    } else if (errno != EEXIST) {
      base::Error cause = base::PathErr("mkdir", dir, errno);
      return base::Fail(base::WithCause(
          "could not create " + QuoteBackquoted(dir) + " directory: " + cause.message(), cause));
    }
    // Built before the file is opened, so that a failure here leaves no empty file for later loads
    // to take as the user's configuration.
    auto bytes = DefaultConfigBytes();
    if (!bytes) return base::Fail(bytes.error());
    // Created with 0644 whatever the umask: the file is shared configuration.
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return base::Fail(base::PathErr("open", *path, errno));
    (void)::fchmod(fd, 0644);
    // write may take fewer bytes than it is given, so the loop goes on from off; an interrupted
    // call is repeated.
    size_t off = 0;
    while (off < bytes->size()) {
      ssize_t n = ::write(fd, bytes->data() + off, bytes->size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        base::Error err = base::PathErr("write", *path, errno);
        ::close(fd);
        return base::Fail(err);
      }
      off += static_cast<size_t>(n);
    }
    // close can report a write error that came late, so its result is checked before the file is
    // read back.
    if (::close(fd) != 0) return base::Fail(base::PathErr("close", *path, errno));
  }
  auto bytes = config::fileutil::ReadFile(*path);
  if (!bytes) return base::Fail(bytes.error());
  Config c;
  if (base::Error err = DecodeYaml(*bytes, c, false)) {
    return base::Fail(base::WithCause("cannot parse " + QuoteBackquoted(*path) + ": " + err.message(), err));
  }
  // Decodes the same bytes again into a throwaway value: a key that the strict decoder refuses
  // costs a warning, and c keeps what the lenient pass read.
  Config scratch;
  if (base::Error err = DecodeYaml(*bytes, scratch, true)) {
    base::log::Warn("Non-strict YAML is deprecated and will be unsupported in a future version of Vuvu: " + *path,
                    {{"error", err.message()}});
  }
  if (base::Error err = FillDefaults(c)) {
    return base::Fail(base::WithCause("cannot fill default " + QuoteBackquoted(*path) + ": " + err.message(), err));
  }
  return c;
}

// An empty path, a field that is not set, passes. For a path that does not exist the lstat error
// is returned as it is, which lets Validate tell a missing file from a broken rule.
base::Error ValidatePath(const std::string& path) {
  if (path.empty()) return {};
  if (path[0] != '/') return base::Error::New("path " + QuoteBackquoted(path) + " is not an absolute path");
  if (path.find_first_of(" \t\n\r\v\f") != std::string::npos) {
    return base::Error::New("path " + QuoteBackquoted(path) + " contains whitespace");
  }
  struct stat st;
  // stat would follow a link and so never report one.
  if (::lstat(path.c_str(), &st) != 0) return base::PathErr("lstat", path, errno);
  if (S_ISLNK(st.st_mode)) {
    return base::Error::New(std::string(S_ISDIR(st.st_mode) ? "dir" : "file") + " " + QuoteBackquoted(path) +
                            " is a symlink");
  }
  return {};
}

// Checks the text alone, since varRun need not exist yet. /private/var/run/vuvu is taken as
// private, var, run and vuvu, each of which must be an identifier; the empty components of a
// doubled or trailing slash are skipped.
base::Error ValidateVarRunString(const std::string& path) {
  if (path.empty()) return {};
  if (path[0] != '/') return base::Error::New("path " + QuoteBackquoted(path) + " is not an absolute path");
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty()) {
      if (base::Error err = config::identifiers::Validate(part)) {
        return base::WithCause("path " + QuoteBackquoted(path) + " has an invalid component: " + err.message(), err);
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// Walks up to the nearest ancestor that exists: /no/such/var/run becomes / when /no is missing. A
// path with no slash left also turns into /, so the loop ends for any input.
std::string FindBaseDirectory(std::string path) {
  struct stat st;
  while (path != "/" && ::lstat(path.c_str(), &st) != 0) {
    size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return path;
}

}  // namespace

// Goes from the group through the networks, in the map's name order, to the paths, and stops at
// the first error. An empty group, mode, interface or path counts as not set and is skipped; a
// network's name is checked in any case.
base::Error Config::Validate() const {
  auto fail = [](std::string text, const base::Error& cause) {
    return base::WithCause(std::move(text) + cause.message(), cause);
  };
  if (!group.empty()) {
    if (base::Error err = config::identifiers::Validate(group)) {
      return fail("invalid group " + QuoteBackquoted(group) + ": ", err);
    }
  }
  if (networks) {
    for (const auto& [name, n] : *networks) {
      if (base::Error err = config::identifiers::Validate(name)) {
        return fail("invalid network name " + QuoteBackquoted(name) + ": ", err);
      }
      if (!n.mode.empty()) {
        if (base::Error err = config::identifiers::Validate(n.mode)) {
          return fail("invalid mode " + QuoteBackquoted(n.mode) + " for network " + QuoteBackquoted(name) + ": ", err);
        }
      }
      if (!n.interface.empty()) {
        if (base::Error err = config::identifiers::Validate(n.interface)) {
          return fail("invalid interface " + QuoteBackquoted(n.interface) + " for network " +
                          QuoteBackquoted(name) + ": ",
                      err);
        }
      }
    }
  }
  // Held back until the loop ends, so that a broken rule in varRun or sudoers is reported ahead of
  // the missing program.
  bool socket_vmnet_missing = false;
  struct Item {
    const char* key;
    std::string path;
  };
  for (Item item : {Item{"socketVMNet", paths.socket_vmnet}, Item{"varRun", paths.var_run},
                    Item{"sudoers", paths.sudoers}}) {
    std::string key = item.key;
    std::string path = item.path;
    if (key == "varRun") {
      if (base::Error err = ValidateVarRunString(path)) {
        return fail("networks.yaml field `paths." + key + "` error: ", err);
      }
      // The directory itself may not have been created yet, so its nearest existing ancestor is
      // checked in its place.
      if (!path.empty()) path = FindBaseDirectory(path);
    }
    base::Error err = ValidatePath(path);
    if (!err) continue;
    if (base::Is(err, base::ErrNotExist())) {
      if (key == "socketVMNet") {
        socket_vmnet_missing = true;
        continue;
      }
      // The sudoers file may be missing; a relative path or a link there still fails.
      if (key == "sudoers") continue;
    }
    return fail("networks.yaml field `paths." + key + "` error: ", err);
  }
  if (socket_vmnet_missing) {
    return base::Error::New("networks.yaml: " + QuoteBackquoted(paths.socket_vmnet) +
                            " (`paths.socketVMNet`) has to be installed");
  }
  return {};
}

base::Error Config::Check(std::string_view name) const {
  if (networks && networks->contains(std::string(name))) return {};
  return base::Error::New("network " + QuoteBackquoted(name) + " is not defined");
}

// Check comes first: it proves that networks is set and holds the name, so neither the dereference
// nor at() can fail below.
base::Result<bool> Config::Usernet(std::string_view name) const {
  if (base::Error err = Check(name)) return base::Fail(err);
  return networks->at(std::string(name)).mode == kModeUserV2;
}

base::Result<std::string> ConfigFile() {
  auto dir = config::dirnames::VuvuConfigDir();
  if (!dir) return base::Fail(dir.error());
  return *dir + "/networks.yaml";
}

// Takes the first candidate that can be run, in the order listed; the bare name is searched for in
// PATH. When none is found the text names the first candidate, which Validate refuses while
// nothing is installed there.
base::Result<std::string> DefaultConfigBytes() {
  const std::string candidates[] = {"/opt/socket_vmnet/bin/socket_vmnet", "socket_vmnet",
                                    "/usr/local/opt/socket_vmnet/bin/socket_vmnet",
                                    "/opt/homebrew/opt/socket_vmnet/bin/socket_vmnet"};
  std::string value = candidates[0];
  for (const std::string& c : candidates) {
    std::string found;
    if (c.find('/') == std::string::npos) {
      auto p = proc::LookPath(c);
      if (!p) {
        base::log::Debug("Failed to look up socket_vmnet path " + QuoteBackquoted(c), {{"error", p.error().message()}});
        continue;
      }
      found = *p;
    } else if (Executable(c)) {
      found = c;
    } else {
      base::log::Debug("Failed to look up socket_vmnet path " + QuoteBackquoted(c),
                       {{"error", "exec: " + base::Quote(c) + ": executable file not found"}});
      continue;
    }
    // ValidatePath refuses a symbolic link, so the path is resolved before it goes into the text.
    auto real = paths::Resolve(found);
    if (!real) return base::Fail(real.error());
    value = *real;
    break;
  }
  // The 16 below is the length of {{.SocketVMNet}}, so the two change together. Only the first
  // match is replaced: the template must hold the placeholder exactly once.
  std::string text(kDefaultTemplate);
  // A YAML double-quoted string, so that the path stays one value.
  text.replace(text.find("{{.SocketVMNet}}"), 16, base::Quote(value));
  return text;
}

base::Result<Config> DefaultConfig() {
  auto bytes = DefaultConfigBytes();
  if (!bytes) return base::Fail(bytes.error());
  Config c;
  if (base::Error err = DecodeYaml(*bytes, c, true)) return base::Fail(err);
  return c;
}

// A function-local static is initialised once even when threads race for the first call; the
// others wait for it. A failure is kept as well, so a corrected file takes effect in a new
// process.
const base::Result<Config>& LoadCache() {
  static const base::Result<Config> cache = Load();
  return cache;
}

// A failed load and an unknown name both come out as false; a caller that must tell them apart
// uses LoadCache and Usernet.
bool IsUsernet(std::string_view name) {
  const auto& c = LoadCache();
  if (!c) return false;
  auto u = c->Usernet(name);
  return u && *u;
}

base::Result<std::string> SockWithDirectory(const std::string& dir, std::string_view name, std::string_view kind) {
  std::string n = name.empty() ? "default" : std::string(name);
  std::string path = dir + "/" + n + "_" + std::string(kind) + ".sock";
  // Leaves one byte for the closing NUL of a 108-byte socket address, so the longest path accepted
  // has 107 characters.
  if (path.size() >= 108) {
    return base::Fail("usernet socket path " + QuoteBackquoted(path) +
                      " too long: must be less than UNIX_PATH_MAX=108 characters, but is " +
                      std::to_string(path.size()));
  }
  return path;
}

base::Result<std::string> Sock(std::string_view name, std::string_view kind) {
  auto dir = config::dirnames::VuvuNetworksDir();
  if (!dir) return base::Fail(dir.error());
  return SockWithDirectory(*dir, name, kind);
}

}  // namespace tolv::vm::network::networks
