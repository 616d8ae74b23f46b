/*
 * Checks a configuration record that already has its defaults and gathers the faults into one
 * joined error, so a user sees many at once. Validate walks the record section by section, calling
 * the other validators and adding their results to an Errors collector. A few faults end a check
 * early, because the code after them could not run without the missing part. Some checks look at
 * the host itself, with stat on mounts, sockets and playbooks and with the cached networks file.
 * The `warn` flag switches part of the log warnings and has no effect on the errors.
 */
#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/host.h"
#include "internal/vm/config/util/identifiers.h"
#include "internal/vm/config/util/localpathutil.h"
#include "internal/vm/config/util/units.h"
#include "internal/vm/config/util/versionutil.h"
#include "internal/vm/config/zevizezi/validate.h"
#include "internal/vm/network/networks/networks.h"

namespace tolv::vm::config::zevizezi {
namespace {

using namespace doradize;
using base::QuoteBackquoted;
using Q = std::string;

Q Qb(std::string_view s) { return QuoteBackquoted(s); }

// "%#q" of a list of texts.
Q QList(std::initializer_list<std::string_view> list) {
  Q out = "[";
  bool first = true;
  for (std::string_view s : list) {
    if (!first) out += ' ';
    first = false;
    out += Qb(s);
  }
  return out + "]";
}

// "%v" of a list of texts.
Q VList(const std::vector<std::string>& list) {
  Q out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += list[i];
  }
  return out + "]";
}

// "%#q" (and "%q") of one character: a quoted character literal.
Q QuoteRune(int32_t r) {
  std::string one;
  base::AppendRune(one, static_cast<char32_t>(r));
  // The string quoting does the escaping, then the outer quotes are swapped. The two quote
  // characters need care: a double quote is escaped in a string but not in a character literal,
  // and a single quote the other way round.
  std::string q = base::Quote(one);
  std::string inner = q.substr(1, q.size() - 2);
  if (inner == "\\\"") inner = "\"";
  if (inner == "'") inner = "\\'";
  return "'" + inner + "'";
}

// Collects faults in the order found. Join skips an error that is none, so the answer of a check
// can be passed in without testing it first.
class Errors {
 public:
  void Add(std::string message) { errs_.push_back(base::Error::New(std::move(message))); }
  void Add(std::string message, const base::Error& cause) {
    // The cause's text is appended with nothing between, so the message passed in has to end with
    // its own ": ". The cause itself stays attached to the new error.
    errs_.push_back(base::WithCause(std::move(message) + cause.message(), cause));
  }
  void Join(const base::Error& err) {
    if (err) errs_.push_back(err);
  }
  base::Error Result() const { return base::Join(errs_); }

 private:
  std::vector<base::Error> errs_;
};

// The order matters to readers only: VList prints it as it stands in the messages.
const std::vector<std::string> kArchs = {"x86_64", "aarch64", "armv7l", "ppc64le", "riscv64", "s390x"};

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool HostAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

bool ZeroIP(const std::string& ip) {
  in_addr a4;
  if (::inet_pton(AF_INET, ip.c_str(), &a4) == 1) return a4.s_addr == 0;
  in6_addr a6;
  if (::inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a6.s6_addr, kMapped, 12) == 0 && a6.s6_addr[12] == 0 && a6.s6_addr[13] == 0 &&
           a6.s6_addr[14] == 0 && a6.s6_addr[15] == 0;
  }
  return false;
}

base::Error OctalError(const std::string& s) {
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) i = 1;
  // Empty text and a lone sign have no digit and end up as invalid syntax; `0644` passes.
  bool ok = i < s.size();
  // Wider than the limit tested below, and tested after each digit, so multiplying by 8 cannot
  // wrap before the excess is seen.
  unsigned __int128 v = 0;
  for (; i < s.size() && ok; ++i) {
    if (s[i] < '0' || s[i] > '7') ok = false;
    v = v * 8 + static_cast<unsigned>(s[i] - '0');
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) {
      return base::Error::New("strconv.ParseInt: parsing " + base::Quote(s) + ": value out of range");
    }
  }
  if (!ok) return base::Error::New("strconv.ParseInt: parsing " + base::Quote(s) + ": invalid syntax");
  return {};
}

// Goes from the general to the particular: the overall shape, then a known algorithm, then its
// length, then the digits. A digest such as `sha256:` followed by 64 lower-case hex digits passes;
// the first failing stage decides the message.
base::Error ValidateDigest(const std::string& d) {
  size_t colon = d.find(':');
  auto format = [] { return base::Error::New("invalid checksum digest format"); };
  if (colon == std::string::npos || colon == 0 || colon + 1 == d.size()) return format();
  std::string alg = d.substr(0, colon), enc = d.substr(colon + 1);
  // ^[a-z0-9]+(?:[.+_-][a-z0-9]+)*$ for the algorithm, [a-zA-Z0-9=_-]+ for the rest.
  bool prev_sep = true;
  for (char c : alg) {
    bool an = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    bool sep = c == '.' || c == '+' || c == '_' || c == '-';
    // A separator is allowed only after a letter or digit. As prev_sep starts out true, this
    // refuses a leading separator and a doubled one; the test after the loop refuses a trailing
    // one and so keeps the pattern complete.
    if (!an && !(sep && !prev_sep)) return format();
    prev_sep = sep;
  }
  if (prev_sep) return format();
  for (char c : enc) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '=' || c == '_' ||
              c == '-';
    if (!ok) return format();
  }
  // Two hex digits for each byte of the hash: 32 bytes of SHA-256 make 64. Zero marks an algorithm
  // that is not supported.
  size_t want = alg == "sha256" ? 64 : alg == "sha384" ? 96 : alg == "sha512" ? 128 : 0;
  if (want == 0) return base::Error::New("unsupported digest algorithm");
  if (enc.size() != want) return base::Error::New("invalid checksum digest length");
  // Stricter than the loop above: `=`, `_`, `-` and upper-case letters fit the general shape but
  // are refused here.
  for (char c : enc) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return format();
  }
  return {};
}

// A template so that it serves every type with `location`, `arch` and `digest` members: images,
// their kernels and initrds, and containerd archives. `field` is the prefix that places the fault
// in the record.
template <class F>
base::Error ValidateFile(const F& f, const std::string& field) {
  Errors e;
  // A location with `://` is taken as a URL and not examined further; any other must expand as a
  // local path.
  if (f.location.find("://") == std::string::npos) {
    auto expanded = localpathutil::Expand(f.location);
    if (!expanded) {
      e.Add("field `" + field + ".location` refers to an invalid local file path: " + Qb(f.location) + ": ",
            expanded.error());
    }
  }
  if (!Contains(kArchs, f.arch)) e.Add("field `arch` must be one of " + VList(kArchs) + "; got " + Qb(f.arch));
  if (!f.digest.empty()) {
    if (base::Error err = ValidateDigest(f.digest)) {
      e.Add("field `" + field + ".digest` is invalid: " + f.digest + ": ", err);
    }
  }
  return e.Result();
}

bool PrintRune(int32_t r) { return r == ' ' || base::IsPrintRune(static_cast<char32_t>(r)); }

}  // namespace

// Accepts 1 to 65535 except 22 and reports just the first rule broken. Callers for which 0 means
// "not given" must test for that before calling, as Validate does for `ssh.localPort`.
base::Error ValidatePort(const std::string& field, int64_t port) {
  if (port < 0) return base::Error::New("field `" + field + "` must be > 0");
  if (port == 0) return base::Error::New("field `" + field + "` must be set");
  if (port == 22) return base::Error::New("field `" + field + "` must not be 22");
  if (port >= 65536) return base::Error::New("field `" + field + "` must be < 65536");
  return {};
}

bool IsSupportedWindowsShell(std::string_view path) {
  // Both kinds of slash end a folder, and only the last part is compared, without regard to case:
  // `C:\Windows\System32\CMD.EXE` counts as cmd.exe. A bare `cmd` does not match.
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (std::string_view shell : {"cmd.exe", "powershell.exe", "pwsh.exe"}) {
    if (base::AsciiEqualFold(name, shell)) return true;
  }
  return false;
}

// Compares cleaned path texts and does not ask the file system. A path lies within itself, and an
// absolute path is never within a relative one or the reverse.
bool IsWithin(std::string_view parent, std::string_view child) {
  std::string p = paths::Clean(parent), c = paths::Clean(child);
  if (p.empty() || c.empty() || (p[0] == '/') != (c[0] == '/')) return false;
  // The root needs its own case, since adding a slash to it would give `//`. For other parents the
  // added slash keeps `/a/bc` from counting as inside `/a/b`.
  if (p == c || p == "/") return true;
  return c.starts_with(p + "/");
}

base::Error ValidateFileObject(const File& f, const std::string& field) { return ValidateFile(f, field); }

// Each entry needs a source, which is `vuvu`, `socket` or `vzNAT`, and naming two of them is a
// fault. The MAC address and the interface name are checked whatever the source.
base::Error ValidateNetwork(const ZeviZEZI& y) {
  Errors e;
  std::map<std::string, size_t> seen;
  for (size_t i = 0; i < y.networks.size(); ++i) {
    const Network& n = y.networks[i];
    std::string f = "networks[" + std::to_string(i) + "]";
    bool nat = n.vz_nat.value_or(false);
    if (!n.vuvu.empty()) {
      const auto& config = network::networks::LoadCache();
      // Without the networks file no name can be judged, so this error is returned alone and the
      // faults gathered so far are dropped.
      if (!config) return config.error();
      // Check answers an error for an unknown network. It has to come first, because the result of
      // Usernet is dereferenced without a test.
      if (config->Check(n.vuvu)) {
        e.Add("field `" + f + ".vuvu` references network " + Qb(n.vuvu) + " which is not defined in networks.yaml");
      } else if (!*config->Usernet(n.vuvu)) {
        e.Add("field `" + f + ".vuvu` is only supported on macOS right now");
      }
      if (!n.socket.empty()) e.Add("field `" + f + ".vuvu` and field `" + f + ".socket` are mutually exclusive");
      if (nat) e.Add("field `" + f + ".vuvu` and field `" + f + ".vzNAT` are mutually exclusive");
    } else if (!n.socket.empty()) {
      if (nat) e.Add("field `" + f + ".socket` and field `" + f + ".vzNAT` are mutually exclusive");
      struct stat st;
      if (::stat(n.socket.c_str(), &st) != 0) {
        // A socket that does not exist yet is accepted; another stat failure, or a file of another
        // kind, is a fault.
        if (errno != ENOENT) e.Join(base::PathErr("stat", n.socket, errno));
      } else if (!S_ISSOCK(st.st_mode)) {
        e.Add("field `" + f + ".socket` " + Qb(n.socket) + " points to a non-socket file");
      }
    } else if (!nat) {
      e.Add("field `" + f + ".vuvu` or  field `" + f + ".socket must be set");
    }
    if (!n.mac_address.empty()) {
      size_t octets = 0;
      base::Error perr = ParseMAC(n.mac_address, &octets);
      if (perr) e.Add("field `vmnet.mac` invalid: ", perr);
      // ParseMAC leaves octets at 0 when it fails, so a malformed address gets both messages. An
      // 8-byte address parses well and is refused only here.
      if (octets != 6) {
        e.Add("field `" + f + ".macAddress` must be a 48 bit (6 bytes) MAC address; actual length of " +
              Qb(n.mac_address) + " is " + std::to_string(octets) + " bytes");
      }
    }
    const std::string& name = n.interface;
    // Linux keeps an interface name in 16 bytes including the closing zero, so 15 are usable.
    if (name.size() >= 16) {
      e.Add("field `" + f + ".interface` must be less than 16 bytes, but is " + std::to_string(name.size()) +
            " bytes: " + Qb(name));
    }
    if (name.find_first_of(" \t\n/") != std::string::npos) {
      e.Add("field `" + f + ".interface` must not contain whitespace or slashes");
    }
    if (name == "eth0") e.Add("field `" + f + ".interface` must not be set to `eth0` because it is reserved for slirp");
    // An empty name takes part too: two entries without an interface name are reported as
    // duplicates, so names should be filled in before this runs.
    if (auto it = seen.find(name); it != seen.end()) {
      e.Add("field `" + f + ".interface` value " + Qb(name) + " has already been used by field `networks[" +
            std::to_string(it->second) + "].interface`");
    }
    // Overwrites an earlier index, so a third use of a name is reported against the second.
    seen[name] = i;
  }
  return e.Result();
}

// Reads pairs of hex digits parted by colons or dashes, as in `02:00:00:00:00:01`, or groups of
// four parted by dots, as in `0200.0000.0001`. octets gets the length on success and is 0 after
// any failure.
base::Error ParseMAC(std::string_view s, size_t* octets) {
  *octets = 0;
  auto fail = [&] { return base::Error::New("address " + std::string(s) + ": invalid MAC address"); };
  auto hex = [](char c) { return base::HexDigitValue(c) >= 0; };
  // Six bytes in the dotted form take 14 characters, the shortest text accepted. The test also
  // makes the reads of s[2] and s[4] valid.
  if (s.size() < 14) return fail();
  size_t n = 0;
  if (s[2] == ':' || s[2] == '-') {
    // Each byte takes three characters but the last has no separator, hence the added one: 17
    // characters give 18 / 3 = 6 bytes.
    if ((s.size() + 1) % 3 != 0) return fail();
    n = (s.size() + 1) / 3;
    for (size_t i = 0; i < n; ++i) {
      size_t x = i * 3;
      // Separators are compared with the first one, so colons and dashes cannot be mixed.
      if (!hex(s[x]) || !hex(s[x + 1]) || (i + 1 < n && s[x + 2] != s[2])) return fail();
    }
  } else if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return fail();
    // Each group of four digits and its dot holds two bytes: 14 characters give 2 * 15 / 5 = 6.
    // The length test before it ensures that every group has its four digits, so s[x + k] stays in
    // range.
    n = 2 * (s.size() + 1) / 5;
    for (size_t x = 0; x < s.size(); x += 5) {
      for (size_t k = 0; k < 4; ++k) {
        if (!hex(s[x + k])) return fail();
      }
      if (x + 4 < s.size() && s[x + 4] != '.') return fail();
    }
  } else {
    return fail();
  }
  if (n != 6 && n != 8 && n != 20) return fail();
  *octets = n;
  return {};
}

// Once any mount names read-only files, rules apply to all mounts: the mount type, the driver of
// each mount, and agreement between writable mounts that lie inside one another.
base::Error ValidateReadonlyNames(const ZeviZEZI& y) {
  bool any = std::any_of(y.mounts.begin(), y.mounts.end(), [](const Mount& m) {
    return m.sshfs.readonly_names && !m.sshfs.readonly_names->empty();
  });
  if (!any) return {};
  Errors e;
  if (!y.mount_type || *y.mount_type != "reverse-sshfs") {
    e.Add("field `mounts[*].sshfs.readonlyNames` requires `mountType` to be `reverse-sshfs`");
  }
  for (size_t i = 0; i < y.mounts.size(); ++i) {
    const Mount& m = y.mounts[i];
    // Asked of every mount, including those without names of their own, and an unset driver fails
    // as well.
    if (!m.sshfs.sftp_driver || *m.sshfs.sftp_driver != "builtin") {
      e.Add("field `mounts[" + std::to_string(i) +
            "].sshfs.sftpDriver` must be `builtin` when any mount sets `sshfs.readonlyNames`");
    }
    if (m.sshfs.readonly_names) {
      for (const std::string& name : *m.sshfs.readonly_names) {
        // A name must be a single path part, so separators, the two dot entries and empty text are
        // refused.
        if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
          e.Add("field `mounts[" + std::to_string(i) + "].sshfs.readonlyNames` must contain file names, got " +
                Qb(name));
        }
      }
    }
  }
  for (size_t i = 0; i < y.mounts.size(); ++i) {
    for (size_t j = 0; j < y.mounts.size(); ++j) {
      if (i == j) continue;
      const Mount &a = y.mounts[i], &b = y.mounts[j];
      // Files of an inner writable mount can also be reached through the outer one, so the outer
      // list must hold the inner names. With `/w` and `/w/sub` both writable and `.git` listed for
      // `/w/sub`, `/w` must list `.git` too. Two mounts of the same location are compared both
      // ways and so need the same names.
      if (!a.writable.value_or(false) || !b.writable.value_or(false) || !IsWithin(a.location, b.location)) continue;
      if (!b.sshfs.readonly_names) continue;
      for (const std::string& name : *b.sshfs.readonly_names) {
        const auto& have = a.sshfs.readonly_names;
        if (!have || !Contains(*have, name)) {
          e.Add("field `mounts[" + std::to_string(i) + "].sshfs.readonlyNames` must contain " + Qb(name) +
                ", as the writable mount `mounts[" + std::to_string(j) + "]` inside it does");
        }
      }
    }
  }
  return e.Result();
}

// Only writes to the log and never makes a configuration fail. It reads unset fields through
// value_or or after a test, so it does not depend on the defaults step.
void WarnExperimental(const ZeviZEZI& y) {
  const std::string os = y.os.value_or(""), arch = y.arch.value_or("");
  if (os == "Windows") base::log::Warn("`os: Windows` is experimental");
  if (arch == "s390x" || arch == "armv7l" || arch == "ppc64le" || arch == "riscv64") {
    base::log::Warn("`arch: " + arch + " ` is experimental");
  }
  // Searches for part of the text, so a display value with options around `vnc` gives the warning
  // as well.
  if (y.video.display && y.video.display->find("vnc") != std::string::npos) {
    base::log::Warn("`video.display: vnc` is experimental");
  }
  if (y.audio.device && !y.audio.device->empty()) {
    base::log::Warn("`audio.device` is experimental");
    if (y.audio.interface && !y.audio.interface->empty()) base::log::Warn("`audio.interface` is experimental");
  }
  if (y.audio.microphone.value_or(false)) base::log::Warn("`audio.microphone` is experimental");
  if (y.mount_inotify.value_or(false)) base::log::Warn("`mountInotify` is experimental");
  // Only an explicit false counts here; an unset value gives no warning.
  if (y.user.passwordless_sudo && !*y.user.passwordless_sudo) {
    if (os != "Darwin") base::log::Warn("`user.passwordlessSudo: false` is experimental");
    if (!y.param.empty()) {
      base::log::Warn(
          "`param` still relies on sudo internally, it may not work as expected when `user.passwordlessSudo: false` "
          "is set");
    }
  }
}

// Answers every fault found, joined, or none. Two cases return before the end: a record without
// its defaults, and a `data` or `yq` provision entry without a path.
base::Error Validate(const ZeviZEZI& y, bool warn) {
  Errors e;
  // A record that has not been through the defaults step is refused whole.
  if (!y.vm_type || !y.os || !y.arch || !y.cpus || !y.memory || !y.disk || !y.user.home || !y.ssh.local_port) {
    return base::Error::New("configuration has not been filled with defaults");
  }
  // The dereferences here and further down, such as `*y.cpus` and `*y.user.home`, rely on the test
  // above. A field that is newly dereferenced without a check of its own has to be added to that
  // test.
  const std::string& os = *y.os;
  const std::string& arch = *y.arch;
  const std::string& vm_type = *y.vm_type;

  // 1 to 3
  if (y.guest_identity) e.Join(y.guest_identity->Validate());
  if (!y.base.empty()) e.Add("field `base` must be empty for YAML validation");
  if (y.minimum_vuvu_version) {
    const std::string& v = *y.minimum_vuvu_version;
    if (auto parsed = versionutil::Parse(v); !parsed) {
      e.Add("field `minimumVuvuVersion` must be a semvar value, got " + Qb(v) + ": ", parsed.error());
    }
    if (versionutil::Compare("<unknown>", v) == -1) {
      e.Add("template requires Vuvu version " + Qb(v) + "; this is only `<unknown>`");
    }
  }

  // 4 to 6
  if (os == "Windows") {
    if (vm_type != "qemu") e.Add("currently Windows guest is only supported on `qemu`; got " + Qb(vm_type));
    // The general architecture check below still runs, so an unknown architecture on a Windows
    // guest is reported twice.
    if (arch != "x86_64" && arch != "aarch64") {
      e.Add("currently Windows guest is only supported on [`x86_64`, `aarch64`]; got " + Qb(arch));
    }
  } else if (os != "Linux" && os != "Darwin" && os != "FreeBSD") {
    e.Add("field `os` must be one of " + QList({"Linux", "Darwin", "FreeBSD", "Windows"}) + "; got " + Qb(os));
  }
  if (!Contains(kArchs, arch)) e.Add("field `arch` must be one of " + VList(kArchs) + "; got " + Qb(arch));
  if (y.user.shell) {
    const std::string& shell = *y.user.shell;
    // A Windows shell is judged by its file name and may be given without a folder; for other
    // guests just the leading slash is checked.
    if (os == "Windows") {
      if (!IsSupportedWindowsShell(shell)) {
        e.Add("field `user.shell` must be one of [cmd.exe powershell.exe pwsh.exe] for Windows guest, got " +
              Qb(shell));
      }
    } else if (shell.empty() || shell[0] != '/') {
      e.Add("field `user.shell` must be an absolute path, got " + Qb(shell));
    }
  }

  // 7 images
  if (y.images.empty()) e.Add("field `images` must be set");
  for (size_t i = 0; i < y.images.size(); ++i) {
    const Image& img = y.images[i];
    std::string f = "images[" + std::to_string(i) + "]";
    e.Join(ValidateFile(img, f));
    if (img.kernel) {
      e.Join(ValidateFile(*img.kernel, f + ".kernel"));
      // Kernel and initrd carry an architecture of their own, which must equal the image's even
      // when both are supported ones.
      if (img.kernel->arch != img.arch) {
        e.Add(f + ".kernel has unexpected architecture " + Qb(img.kernel->arch) + ", must be " + Qb(img.arch));
      }
    }
    if (img.initrd) {
      e.Join(ValidateFile(*img.initrd, f + ".initrd"));
      if (img.initrd->arch != img.arch) {
        e.Add(f + ".initrd has unexpected architecture " + Qb(img.initrd->arch) + ", must be " + Qb(img.arch));
      }
    }
  }

  // 8 to 11
  if (*y.cpus == 0) e.Add("field `cpus` must be set");
  // The sizes are parsed only to see whether they are valid; the numbers are not kept or compared
  // with anything.
  if (auto m = units::RAMInBytes(*y.memory); !m) e.Add("field `memory` has an invalid value: ", m.error());
  if (auto d = units::RAMInBytes(*y.disk); !d) e.Add("field `disk` has an invalid value: ", d.error());
  for (size_t i = 0; i < y.additional_disks.size(); ++i) {
    if (base::Error err = identifiers::Validate(y.additional_disks[i].name)) {
      e.Add("field `additionalDisks[" + std::to_string(i) + "].name is invalid`: ", err);
    }
  }

  // 12 mounts
  static const std::vector<std::string> kSystemDirs = {"/",    "/bin", "/dev", "/etc", "/home",
                                                       "/opt", "/sbin", "/tmp", "/usr", "/var"};
  for (size_t i = 0; i < y.mounts.size(); ++i) {
    const Mount& m = y.mounts[i];
    std::string f = "mounts[" + std::to_string(i) + "]";
    // A leading `~` is let through because Expand resolves it before the path is looked up.
    if (!HostAbs(m.location) && !m.location.starts_with("~")) {
      e.Add("field `" + f + ".location` must be an absolute path, got " + Qb(m.location));
    }
    auto expanded = localpathutil::Expand(m.location);
    bool missing = false;
    if (!expanded) {
      e.Add("field `" + f + ".location` refers to an unexpandable path: " + Qb(m.location) + ": ", expanded.error());
      missing = true;
    } else {
      struct stat st;
      if (::stat(expanded->c_str(), &st) != 0) {
        // A folder that does not exist is no fault and leads at most to a warning. ENOTDIR belongs
        // here too: a part of the path is a file, so the folder cannot be there. Other failures,
        // such as a lack of permission, are faults.
        if (errno == ENOENT || errno == ENOTDIR) {
          missing = true;
        } else {
          e.Add("field `" + f + ".location` refers to an inaccessible path: " + Qb(m.location) + ": ",
                base::PathErr("stat", *expanded, errno));
        }
      } else if (!S_ISDIR(st.st_mode)) {
        e.Add("field `" + f + ".location` refers to a non-directory path: " + Qb(m.location));
      }
    }
    if (missing && warn) {
      base::log::Warn("field `" + f + ".location` refers to a non-existent directory: " + Qb(m.location) + ":");
    }
    const std::string mp = m.mount_point.value_or("");
    // Compares whole paths, so `/usr` is refused while `/usr/local/src` passes. An unset mount
    // point is looked up as empty text, which is not in the list.
    if (Contains(kSystemDirs, mp)) {
      e.Add("field `" + f + ".mountPoint` must not be a system path such as /etc or /usr");
    } else if (mp == *y.user.home) {
      e.Add("field `" + f + ".mountPoint` is the reserved internal home directory " + Qb(*y.user.home));
    }
    if (mp.starts_with("~")) e.Add("field `" + f + ".mountPoint` must not start with `~`");
    // Checked for every mount, whatever the mount type is.
    if (auto ms = units::RAMInBytes(m.nine_p.msize.value_or("")); !ms) {
      e.Add("field `msize` has an invalid value: ", ms.error());
    }
  }

  // 13 to 16
  if (*y.ssh.local_port != 0) e.Join(ValidatePort("ssh.localPort", *y.ssh.local_port));
  if (y.mount_type) {
    const std::string& mt = *y.mount_type;
    if (mt != "reverse-sshfs" && mt != "9p" && mt != "virtiofs" && mt != "wsl2") {
      e.Add("field `mountType` must be `reverse-sshfs` or `9p` or `virtiofs`, or `wsl2`, got " + Qb(mt));
    }
    // A type can be valid in itself and still be ruled out by the record's own list.
    if (Contains(y.mount_types_unsupported, mt)) {
      e.Add("field `mountType` must not be one of " + VList(y.mount_types_unsupported) +
            " (`mountTypesUnsupported`), got " + Qb(mt));
    }
  }
  e.Join(ValidateReadonlyNames(y));
  if (warn) {
    for (size_t i = 0; i < y.mounts.size(); ++i) {
      if (y.mounts[i].virtiofs.queue_size) {
        base::log::Warn("field mounts[" + std::to_string(i) + "].virtiofs.queueSize is only supported on Linux");
      }
    }
  }

  // 17 provisioning
  static const std::vector<std::string> kModes = {"system", "user", "boot", "data", "dependency", "ansible", "yq"};
  for (size_t i = 0; i < y.provision.size(); ++i) {
    const Provision& p = y.provision[i];
    const std::string& mode = p.mode;
    std::string f = "provision[" + std::to_string(i) + "]";
    if (p.file) {
      if (!p.file->url.empty()) {
        e.Add("field `" + f + ".file.url` must be empty during validation (script should already be embedded)");
      }
      if (p.file->digest) e.Add("field `" + f + ".file.digest` support is not yet implemented");
    }
    if (!Contains(kModes, mode)) {
      e.Add("field `" + f +
            ".mode` must one of `system`, `user`, `boot`, `data`, `dependency`, `ansible`, or `yq`");
    }
    if (mode != "dependency" && p.skip_default_dependency_resolution) {
      e.Add("field `" + f +
            ".mode` cannot set skipDefaultDependencyResolution, only valid on scripts of type `dependency`");
    }
    if (os == "Windows" && (mode == "ansible" || mode == "boot" || mode == "yq")) {
      e.Add("provision mode " + Qb(mode) + " is not supported on Windows VM");
    }
    // These two modes need a path in the guest, with content for `data` and an expression for
    // `yq`. The other modes are built around a script or a playbook, and the branch below refuses
    // the fields that belong to these two.
    if (mode == "data" || mode == "yq") {
      if (!p.path) {
        e.Add("field `" + f + ".path` must not be empty when mode is " + Qb(mode));
        // Leaves Validate with the faults found so far, so later entries and sections are not
        // looked at. Going on would dereference the missing path on the next line.
        return e.Result();
      }
      if (p.path->empty() || (*p.path)[0] != '/') e.Add("field `" + f + ".path` must be an absolute path");
      if (mode == "data" && !p.content) e.Add("field `" + f + ".content` must not be empty when mode is " + Qb(mode));
      if (mode == "yq" && !p.expression) {
        e.Add("field `" + f + ".expression` must not be empty when mode is " + Qb(mode));
      }
      // Unset permissions are checked as empty text, which OctalError refuses, so the defaults
      // step has to supply them for both modes.
      if (base::Error err = OctalError(p.permissions.value_or(""))) {
        e.Add("field `" + f + ".permissions` must be an octal number: ", err);
      }
    } else {
      // An `ansible` entry may do without a script because it can name a playbook; a script and a
      // playbook together are refused below.
      if ((!p.script || p.script->empty()) && mode != "ansible") e.Add("field `" + f + ".script` must not be empty");
      if (p.content) e.Add("field `" + f + ".content` can only be set when mode is `data`");
      if (p.overwrite) e.Add("field `" + f + ".overwrite` can only be set when mode is `data`");
      if (p.owner) e.Add("field `" + f + ".owner` can only be set when mode is `data`");
      if (p.path) e.Add("field `" + f + ".path` can only be set when mode is `data`, or `yq`");
      if (p.permissions) e.Add("field `" + f + ".permissions` can only be set when mode is `data`, or `yq`");
      if (p.format) e.Add("field `" + f + ".format` can only be set when mode is `yq`");
    }
    if (!p.playbook.empty()) {
      if (mode != "ansible") e.Add("field `" + f + ".playbook can only be set when mode is `ansible`");
      if (p.script && !p.script->empty()) e.Add("field `" + f + ".script must be empty if playbook is set");
      struct stat st;
      if (::stat(p.playbook.c_str(), &st) != 0) {
        e.Add("field `" + f + ".playbook` refers to an inaccessible path: " + Qb(p.playbook) + ": ",
              base::PathErr("stat", p.playbook, errno));
      }
      base::log::Warn("provision mode `ansible` is deprecated, use `ansible-playbook " + Qb(p.playbook) +
                      "` instead");
    }
    if (p.script && p.script->find("VUVU_CIDATA") != std::string::npos) {
      base::log::Warn("provisioning scripts should not reference the VUVU_CIDATA variables");
    }
  }

  // 18, 19
  if (y.containerd.system.value_or(false) || y.containerd.user.value_or(false)) {
    // Archives matter only when containerd is switched on for the system or the user; otherwise
    // even a bad entry goes unreported.
    if (y.containerd.archives.empty()) e.Add("field `containerd.archives` must be provided");
    for (size_t i = 0; i < y.containerd.archives.size(); ++i) {
      e.Join(ValidateFile(y.containerd.archives[i], "containerd.archives[" + std::to_string(i) + "]"));
    }
  }
  for (size_t i = 0; i < y.probes.size(); ++i) {
    const Probe& p = y.probes[i];
    std::string f = "probe[" + std::to_string(i) + "]";
    if (p.file && !p.file->url.empty()) {
      e.Add("field `" + f + ".file.url` must be empty during validation (script should already be embedded)");
    }
    if (p.file && p.file->digest) e.Add("field `" + f + ".file.digest` support is not yet implemented");
    // A probe without a script passes, but an empty script does not, since it lacks the first
    // line.
    if (p.script && !p.script->starts_with("#!")) e.Add("field `" + f + ".script` must start with a '#!' line");
    if (p.mode != "readiness") e.Add("field `" + f + ".mode` can only be `readiness`");
  }

  // 20 port forwards
  auto pair = [](const std::vector<int64_t>& r) {
    // Missing elements read as 0, so a range with fewer than two entries is reported by
    // ValidatePort as not set and is never read out of bounds.
    return std::pair<int64_t, int64_t>{r.size() > 0 ? r[0] : 0, r.size() > 1 ? r[1] : 0};
  };
  for (size_t i = 0; i < y.port_forwards.size(); ++i) {
    const PortForward& r = y.port_forwards[i];
    std::string f = "portForwards[" + std::to_string(i) + "]";
    auto [g0, g1] = pair(r.guest_port_range);
    auto [h0, h1] = pair(r.host_port_range);
    if (r.guest_ip_must_be_zero.value_or(false) && !ZeroIP(r.guest_ip)) {
      e.Add("field `" + f + ".guestIPMustBeZero` can only be true when field `" + f + ".guestIP` is 0.0.0.0");
    }
    // Zero means that no single port was given and the range alone counts. Otherwise the port must
    // equal the start of the range: guestPort 80 needs a guestPortRange that begins with 80. The
    // host side below follows the same rule.
    if (r.guest_port != 0) {
      if (!r.guest_socket.empty()) e.Add("field `" + f + ".guestPort` must be 0 when field `" + f + ".guestSocket` is set");
      if (r.guest_port != g0) e.Add("field `" + f + ".guestPort` must match field `" + f + ".guestPortRange[0]`");
      e.Join(ValidatePort(f + ".guestPort", r.guest_port));
    }
    if (r.host_port != 0) {
      if (!r.host_socket.empty()) e.Add("field `" + f + ".hostPort` must be 0 when field `" + f + ".hostSocket` is set");
      if (r.host_port != h0) e.Add("field `" + f + ".hostPort` must match field `" + f + ".hostPortRange[0]`");
      e.Join(ValidatePort(f + ".hostPort", r.host_port));
    }
    // The guest range must hold valid ports even when a guest socket is set, while the host range
    // is skipped when there is a host socket.
    for (int j = 0; j < 2; ++j) {
      e.Join(ValidatePort(f + ".guestPortRange[" + std::to_string(j) + "]", j == 0 ? g0 : g1));
      if (r.host_socket.empty()) e.Join(ValidatePort(f + ".hostPortRange[" + std::to_string(j) + "]", j == 0 ? h0 : h1));
    }
    if (g1 < g0) {
      e.Add("field `" + f + ".guestPortRange[1]` must be greater than or equal to field `" + f + ".guestPortRange[0]`");
    }
    if (h1 < h0) {
      e.Add("field `" + f + ".hostPortRange[1]` must be greater than or equal to field `" + f + ".hostPortRange[0]`");
    }
    if (!r.guest_socket.empty()) {
      if (r.guest_socket[0] != '/') {
        e.Add("field `" + f + ".guestSocket` must be an absolute path, but is " + Qb(r.guest_socket));
      }
      // A socket is one endpoint and cannot be spread over several ports; the host socket below
      // has the matching rule.
      if (r.host_socket.empty() && h1 > h0) {
        e.Add("field `" + f + ".guestSocket` can only be mapped to a single port or socket. not a range");
      }
    }
    // With a host socket the two ranges are not compared. Without one they must be equally long:
    // guest 8000 to 8009 fits host 9000 to 9009, as both differences are 9.
    if (!r.host_socket.empty()) {
      if (!HostAbs(r.host_socket)) {
        e.Add("field `" + f + ".hostSocket` must be an absolute path, but is " + Qb(r.host_socket));
      }
      if (r.guest_socket.empty() && g1 > g0) {
        e.Add("field `" + f + ".hostSocket` can only be mapped from a single port or socket. not a range");
      }
    } else if (h1 - h0 != g1 - g0) {
      e.Add("field `" + f + ".hostPortRange` must specify the same number of ports as field `" + f +
            ".guestPortRange`");
    }
    // The path field of a Unix socket address on Linux has 108 bytes including the closing zero,
    // so 107 is the longest path accepted.
    if (r.host_socket.size() >= 108) {
      e.Add("field `" + f + ".hostSocket` must be less than UNIX_PATH_MAX=108 characters, but is " +
            std::to_string(r.host_socket.size()));
    }
    if (r.proto != "tcp" && r.proto != "udp" && r.proto != "any") {
      e.Add("field `" + f + ".proto` must be `tcp`, `udp`, or `any`");
    }
    // Reverse forwarding is accepted only from socket to socket. Each missing socket adds the
    // message, so it appears twice when both are absent.
    if (r.reverse && r.guest_socket.empty()) e.Add("field `" + f + ".reverse` must be false");
    if (r.reverse && r.host_socket.empty()) e.Add("field `" + f + ".reverse` must be false");
  }

  // 21, 22
  for (size_t i = 0; i < y.copy_to_host.size(); ++i) {
    const CopyToHost& c = y.copy_to_host[i];
    std::string f = "CopyToHost[" + std::to_string(i) + "]";
    // Only a path that is given has to be absolute; empty ones pass on either side.
    if (!c.guest.empty() && c.guest[0] != '/') {
      e.Add("field `" + f + ".guest` must be an absolute path, but is " + Qb(c.guest));
    }
    if (!c.host.empty() && !HostAbs(c.host)) e.Add("field `" + f + ".host` must be an absolute path, but is " + Qb(c.host));
  }
  // An unset resolver counts as switched on, except for the `hcs` type, where it counts as off. A
  // `dns` list therefore needs the resolver switched off explicitly on the other types.
  bool resolver = vm_type == "hcs" ? y.host_resolver.enabled.value_or(false) : y.host_resolver.enabled.value_or(true);
  if (!y.dns.empty() && resolver) e.Add("field `dns` must be empty when field `HostResolver.Enabled` is true");

  // 23 to 25
  e.Join(ValidateNetwork(y));
  if (warn) WarnExperimental(y);
  for (const auto& [name, value] : y.param) {
    // An empty name fails here, since the loop below would have nothing to refuse. `a-b` passes
    // this line and fails on its dash.
    bool ok = !name.empty() && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
    for (char c : name) {
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    }
    if (!ok) e.Add("param " + Qb(name) + " name does not match regex `^[a-zA-Z][a-zA-Z0-9_]*$`");
    for (size_t k = 0; k < value.size();) {
      size_t len;
      int32_t r = base::DecodeRune(value, k, &len);
      // The step relies on DecodeRune giving a length of at least 1 for bad bytes as well; with 0
      // the loop would not end.
      k += len;
      // Bytes that do not decode are judged, and shown in the message, as the replacement
      // character.
      if (r < 0) r = 0xFFFD;
      if (r != '\t' && !PrintRune(r)) {
        e.Add("param " + Qb(name) + " value contains unprintable character " + QuoteRune(r));
      }
    }
  }

  // 26 to 29
  const auto& sudo = y.user.passwordless_sudo;
  // An unset value triggers none of these sudo rules; each asks for an explicit true or false.
  if (os == "Darwin" && sudo && *sudo) e.Add("`user.passwordlessSudo: true` is not supported on macOS guests");
  if (vm_type == "wsl2" && sudo && !*sudo) e.Add("`user.passwordlessSudo: false` is not supported on WSL2 guest");
  if (sudo && !*sudo && os != "Darwin" && !y.plain.value_or(false)) {
    e.Add("`user.passwordlessSudo: false` requires `plain: true`");
  }
  if (y.plain.value_or(false)) {
    for (size_t i = 0; i < y.port_forwards.size(); ++i) {
      auto [g0, g1] = pair(y.port_forwards[i].guest_port_range);
      auto [h0, h1] = pair(y.port_forwards[i].host_port_range);
      // Both ends count, so 8000 to 8010 is 11 ports and gives the warning, while 8000 to 8009 is
      // 10 and does not. A reversed range gives zero or less and stays quiet here, having been
      // reported as a fault above.
      int64_t gc = g1 - g0 + 1, hc = h1 - h0 + 1;
      if (gc > 10 || hc > 10) {
        base::log::Warn("[plain mode] portForwards[" + std::to_string(i) + "] covers a range of more than 10 ports (guest: " +
                        std::to_string(gc) + ", host: " + std::to_string(hc) +
                        "). All ports will be forwarded unconditionally, which may be inefficient.");
      }
    }
  }
  // Of the architectures in kArchs, this leaves ppc64le and s390x without a TPM.
  if (y.tpm.value_or(false) && arch != "x86_64" && arch != "aarch64" && arch != "armv7l" && arch != "riscv64") {
    e.Add("field `tpm` is not supported on architecture " + Qb(arch));
  }
  // Unset and empty both pass as no choice made; any other text has to match one of the two names
  // exactly.
  if (y.audio.interface && !y.audio.interface->empty() && *y.audio.interface != "hda" &&
      *y.audio.interface != "virtio") {
    e.Add("invalid audio.interface " + base::Quote(*y.audio.interface) + ", must be \"hda\" or \"virtio\"");
  }
  return e.Result();
}

}  // namespace tolv::vm::config::zevizezi
