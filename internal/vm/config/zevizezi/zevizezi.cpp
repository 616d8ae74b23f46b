/*
 * Turns the YAML text of an instance into a ZeviZEZI record with its defaults filled in. Unmarshal
 * reads the YAML, expands short forms, passes the result through JSON and decodes it into the
 * record. LoadImpl does this for the main file and for default.yaml and override.yaml in the
 * config directory, checks the main file's params, then lets FillDefault fold the three into one.
 * A value from the override file beats the main file, which beats the default file, and built-in
 * values come last. The order of steps in FillDefault matters, since later defaults and templates
 * read fields that earlier steps have settled. The state kept between calls is the cached host
 * user and the decoded built-in archive list.
 */
#include "internal/vm/config/zevizezi/zevizezi.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/host.h"
#include "internal/vm/config/util/dirnames.h"
#include "internal/vm/config/util/fileutil.h"
#include "internal/vm/config/util/localpathutil.h"
#include "internal/vm/config/util/textutil.h"
#include "internal/vm/config/zevizezi/validate.h"
#include "internal/vm/drivers/osutil/osutil.h"
#include "internal/foundation/yaml/json_bridge.h"
#include "internal/foundation/yaml/yaml.h"

namespace tolv::vm::config::zevizezi {
namespace {

using namespace doradize;
using Map = std::map<std::string, std::string>;

// ---- Decoding -----------------------------------------------------------------

yaml::Value UrlLocator(const yaml::Value& v) {
  // Anything but a string passes through unchanged, so a locator already written as a full record
  // is kept, and running this twice on a value does no harm.
  if (!v.is_string()) return v;
  yaml::Value m = yaml::Value::EmptyMapping();
  m.set("url", v);
  return m;
}

// The values of a map of texts: a scalar that is not a text (PORT: 8080)
// reads as its text, as the record wants texts there.
void TextValues(yaml::Value* map) {
  // A null pointer is accepted, so callers can hand in the result of find() without checking that
  // the key exists.
  if (map == nullptr || !map->is_mapping()) return;
  for (yaml::Entry& e : *map->get_mapping()) {
    // Null stays null, and lists or maps are left as they are for the decoder to judge.
    if (e.value.is_scalar() && !e.value.is_string() && !e.value.is_null()) e.value = yaml::Text(e.value);
  }
}

// Rewrites the short forms into their full records.
void ExpandShortForms(yaml::Value& root) {
  // Works on the parsed tree before it becomes JSON, because the strict decode knows the full
  // records alone and would refuse the short forms.
  if (!root.is_mapping()) return;
  TextValues(root.find("env"));
  TextValues(root.find("param"));
  TextValues(root.find("cpuType"));
  if (yaml::Value* resolver = root.find("hostResolver")) TextValues(resolver->find("hosts"));
  if (yaml::Value* base = root.find("base")) {
    // A lone string becomes a list of one record: base: a.yaml turns into base: [{url: a.yaml}].
    // In a list, the string items are wrapped one by one in place.
    if (base->is_string()) {
      yaml::Value list = yaml::Value::EmptySequence();
      list.push_back(UrlLocator(*base));
      *base = std::move(list);
    } else if (yaml::Sequence* items = base->get_sequence()) {
      for (yaml::Value& item : *items) item = UrlLocator(item);
    }
  }
  if (yaml::Value* disks = root.find("additionalDisks")) {
    if (yaml::Sequence* items = disks->get_sequence()) {
      for (yaml::Value& item : *items) {
        // A disk given as plain text is its name: "data" becomes {name: data}. Items that are
        // already maps are not touched.
        if (item.is_string()) {
          yaml::Value m = yaml::Value::EmptyMapping();
          m.set("name", item);
          item = std::move(m);
        }
      }
    }
  }
  for (const char* key : {"provision", "probes"}) {
    if (yaml::Value* list = root.find(key)) {
      if (yaml::Sequence* items = list->get_sequence()) {
        for (yaml::Value& item : *items) {
          // Only the file key of an item has a short form here; an item without that key is
          // skipped.
          if (yaml::Value* file = item.find("file")) *file = UrlLocator(*file);
        }
      }
    }
  }
}

// Puts the name of the document into the message, so the user can tell which of the three files
// failed, and keeps the cause attached for callers that test for it.
base::Error UnmarshalError(std::string_view comment, const base::Error& cause) {
  return base::WithCause("failed to unmarshal YAML (" + std::string(comment) + "): " + cause.message(), cause);
}

// ---- Templates ----------------------------------------------------------------

struct HostUser {
  // The two errors are kept apart because the user entry and the home directory come from separate
  // lookups; either can fail alone. HostTemplate checks both.
  base::Error user_err;
  base::Error home_err;
  std::string name;
  std::string uid;
  std::string home;
};

// The host user and home, read once for the life of the process.
const HostUser& CurrentHostUser() {
  // A failed lookup is remembered as well, so later calls report the same error instead of trying
  // again. A change of the home directory while the process runs is not seen.
  static const HostUser u = [] {
    HostUser h;
    struct passwd pw {};
    struct passwd* found = nullptr;
    // The strings in pw point into this buffer, so they must be copied into h before the lambda
    // returns and the buffer goes away.
    std::vector<char> buf(16384);
    int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
    // getpwuid_r returns the error number itself rather than setting errno. A return of 0 with a
    // null result means that the lookup worked but no entry has this user id.
    if (rc != 0 || found == nullptr) {
      h.user_err = rc != 0 ? base::SysErr("getpwuid_r", rc)
                           : base::Error::New("user: unknown userid " + std::to_string(::geteuid()));
    } else {
      h.name = pw.pw_name;
      h.uid = std::to_string(pw.pw_uid);
    }
    h.home = platform::HomeDir();
    if (h.home.empty()) h.home_err = base::Error::New("$HOME is not defined");
    return h;
  }();
  return u;
}

// The instance name is the last element of its directory: "/vms/dev" gives "dev". A cleaned path
// without a slash is returned whole.
std::string BaseName(const std::string& dir) {
  std::string clean = paths::Clean(dir);
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// Runs a template with the values of the guest side. Unset user fields do not fail: a missing uid
// reads as 0 and a missing name or home as empty text, so the user record should be filled in
// before this is called.
base::Result<std::string> GuestTemplate(const std::string& text, const std::string& instance_dir, const User& user,
                                        const Map& param) {
  std::string name = BaseName(instance_dir);
  textutil::TemplateData data{
      {"Name", name},
      {"Hostname", drivers::osutil::FromInstName(name)},
      {"UID", std::to_string(user.uid.value_or(0))},
      {"User", user.name.value_or("")},
      {"Home", user.home.value_or("")},
      {"Param", param},
  };
  return textutil::ExecuteTemplate(text, data);
}

// Runs a template with the values of the host side. It fails when the host user or home is
// unknown, even if the text uses neither. A failure to find the VuvuHome directory is milder and
// gives an empty value.
base::Result<std::string> HostTemplate(const std::string& text, const std::string& instance_dir, const Map& param) {
  const HostUser& h = CurrentHostUser();
  if (h.user_err) return base::Fail(base::WithCause("failed to resolve current user: " + h.user_err.message(), h.user_err));
  if (h.home_err) {
    return base::Fail(base::WithCause("failed to resolve user home directory: " + h.home_err.message(), h.home_err));
  }
  std::string name = BaseName(instance_dir);
  auto home = dirnames::VuvuDir();
  textutil::TemplateData data{
      {"Dir", instance_dir},  {"Name", name},        {"Instance", name},
      {"UID", h.uid},         {"User", h.name},      {"Home", h.home},
      {"Param", param},       {"GlobalTempDir", platform::TempDir()},
      {"TempDir", platform::TempDir()},              {"VuvuHome", home ? *home : std::string()},
  };
  return textutil::ExecuteTemplate(text, data);
}

// Runs a template over a value in place; a failure logs the warning and
// keeps the value.
template <class F>
void Expand(std::string& value, const char* what, F&& run) {
  // run gets the old value and returns a result, so the value is replaced only after the template
  // has succeeded.
  auto out = run(value);
  if (!out) {
    std::string message(what);
    // The text in what must contain the marker %#q: without it find() returns npos and replace()
    // throws std::out_of_range.
    message.replace(message.find("%#q"), 3, base::QuoteBackquoted(value));
    base::log::Warn(message, {{"error", out.error().message()}});
    return;
  }
  value = std::move(*out);
}

// ---- Combinations ---------------------------------------------------------------

template <class T>
void Merge(std::optional<T>& i, const std::optional<T>& d, const std::optional<T>& o) {
  // Combines a single value: i is the main file, d the default file, o the override file. With
  // d=2, i=4 and o unset the result is 4; with o=8 it is 8. An optional that holds an empty text
  // counts as set, so an empty text in the main file hides the one from d, and callers test for
  // empty separately.
  if (!i) i = d;
  if (o) i = o;
}

// Joins the lists with the strongest first: override, main, default. Nothing is dropped, so equal
// entries stay in the result more than once.
template <class T>
std::vector<T> Concat(const std::vector<T>& o, const std::vector<T>& i, const std::vector<T>& d) {
  std::vector<T> out = o;
  out.insert(out.end(), i.begin(), i.end());
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

// Later writes win per key, so o beats i and i beats d, while a key found in one map alone is
// kept. With d={A:1,B:1} and i={A:2} the result is {A:2,B:1}.
template <class V>
std::map<std::string, V> MapMerge(const std::map<std::string, V>& d, const std::map<std::string, V>& i,
                                  const std::map<std::string, V>& o) {
  std::map<std::string, V> out = d;
  for (const auto& [k, v] : i) out[k] = v;
  for (const auto& [k, v] : o) out[k] = v;
  return out;
}

// Joins the lists from weakest to strongest and keeps the first occurrence of each text: {a,b},
// {b,c}, {a} gives a, b, c. The parameters run d, i, o, the reverse of Concat; they share one
// type, so the compiler does not notice a swap.
std::vector<std::string> Unique(const std::vector<std::string>& d, const std::vector<std::string>& i,
                                const std::vector<std::string>& o) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* list : {&d, &i, &o}) {
    for (const std::string& s : *list) {
      if (seen.insert(s).second) out.push_back(s);
    }
  }
  return out;
}

// The return value says whether the text was understood, and the parsed value goes to out. Other
// spellings such as "yes" return false and leave out unassigned, so it may be read only after a
// true result.
bool ParseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The comma operator stores false in out and then returns true: the text was recognised,
    // though its value is false.
    if (s == f) return out = false, true;
  }
  return false;
}

// Returns 0 when the system does not report the page count or the page size. Both factors are
// widened before the multiplication, so the product is formed in 64 bits.
uint64_t HostMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

// Falls back to one CPU when the count is unknown, so the default CPU count taken from it is at
// least 1.
int64_t HostCPUs() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

// YAML of the same shape as ArchiveList, decoded by DefaultContainerdArchives. A syntax error or
// an unknown key in it is not reported but makes the built-in list empty, so edits need a check
// that the entries still load.
constexpr std::string_view kContainerdArchives = R"(# nerdctl must be 2.1.6 or newer: port forwarding in rootful mode fails
# with older versions. There is no archive for armv7l or riscv64.
archives:
- location: https://github.com/containerd/nerdctl/releases/download/v2.4.0/nerdctl-full-2.4.0-linux-amd64.tar.gz
  arch: x86_64
  digest: sha256:b37921eb15738b93790838104b65a9ff0bd9019b97be3b016ec06a21640976ac
- location: https://github.com/containerd/nerdctl/releases/download/v2.4.0/nerdctl-full-2.4.0-linux-arm64.tar.gz
  arch: aarch64
  digest: sha256:b61a1aeaa3dc7670dad481f8611507fd7cad84d69f83b5f5bb0af2bcd844309e
)";

// Exists because the built-in text has a top-level archives key; the decoder needs a record that
// holds the list under that name.
struct ArchiveList {
  std::vector<File> archives;
};
// The parameter has no name and is never read; its type alone picks the field table for this
// record.
constexpr auto JsonFields(const ArchiveList*) { return json::Fields(json::Field("archives", &ArchiveList::archives)); }

// Accepts "~" and "~/src" but not "~bob/src" or "a/~", which stay ordinary paths.
bool IsTildePath(const std::string& s) { return s == "~" || s.starts_with("~/"); }

}  // namespace

// ---- Public --------------------------------------------------------------------

base::Error Unmarshal(std::string_view content, ZeviZEZI& target, std::string_view comment) {
  // The decode reads the document with the same reader that ValidateContent
  // uses, so a document that decodes has passed that check too; it is run
  // again only for what the decode could not see.
  auto doc = yaml::Read(content);
  if (!doc) return UnmarshalError(comment, doc.error());
  ExpandShortForms(*doc);
  auto j = yaml::ToJson(*doc);
  if (!j) return UnmarshalError(comment, j.error());
  // An empty document reads as null; decoding it as an empty object makes a blank file valid, with
  // nothing set.
  std::string text = j->is_null() ? "{}" : j->dump();
  // The strict reading first: for a file without unknown keys it is the
  // result, and the lenient reading is needed only when it refuses one.
  ZeviZEZI strict = target;
  base::Error unknown = json::DecodeStrict(text, strict);
  // The strict attempt worked on a copy, so when it is refused, fields it had already set do not
  // show up in target.
  if (!unknown) {
    target = std::move(strict);
    return {};
  }
  // What the strict reading refused decides nothing yet. If the lenient reading succeeds, the
  // strict error becomes a warning and the load goes on; if it fails too, its own error is
  // returned.
  if (base::Error err = json::DecodeLenient(text, target)) return UnmarshalError(comment, err);
  base::log::Warn("Non-strict YAML detected; please check for typos",
                  {{"comment", std::string(comment)}, {"error", unknown.message()}});
  return {};
}

// Tells whether a directory already holds an instance, by looking for files that belong to one.
// The first hit is enough.
bool IsExistingInstanceDir(const std::string& dir) {
  for (const char* name :
       {"ha.stdout.log", "ha.stderr.log", "vz-identifier", "image", "disk", "basedisk", "diffdisk", "cidata.iso"}) {
    struct stat st;
    std::string path = dir + "/" + name;
    // lstat does not follow links, so a dangling link counts as present. An error other than "no
    // such entry" or "not a directory", such as denied access, also counts, since the file may
    // well be there.
    if (::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return true;
  }
  return false;
}

// Has three kinds of answer: "<unknown>" when the directory holds no instance or the version file
// cannot be read, an empty string when an instance has no version file, and otherwise the trimmed
// content. FillDefault hands the answer to VuvuUser.
std::string ExistingVuvuVersion(const std::string& dir) {
  if (!IsExistingInstanceDir(dir)) return "<unknown>";
  std::string path = dir + "/vuvu-version";
  auto bytes = fileutil::ReadFile(path);
  if (!bytes) {
    if (base::Is(bytes.error(), base::ErrNotExist())) return "";
    base::log::Warn("Failed to read " + base::QuoteBackquoted(path), {{"error", bytes.error().message()}});
    return "<unknown>";
  }
  return std::string(base::TrimSpace(*bytes));
}

// Divides by 1024 until the number is below 1024, then prints up to four significant digits: 1536
// gives "1.5KiB" and 4294967296 gives "4GiB". The result is rounded, so it need not read back as
// the exact byte count.
std::string FormatBinarySize(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  size_t unit = 0;
  // The second test stops at the last unit, so a huge number stays in YiB instead of running past
  // the table.
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4g%s", bytes, kUnits[unit]);
  return buf;
}

std::string DefaultMemoryAsString() {
  // The 4 is 64 bits wide because 4 << 30 does not fit a 32-bit int.
  constexpr uint64_t k4GiB = uint64_t{4} << 30;
  // Half of the host memory, capped at 4 GiB: a host with 6 GiB gives "3GiB", one with 16 GiB
  // gives "4GiB".
  uint64_t half = HostMemory() / 2;
  return FormatBinarySize(static_cast<double>(std::min(half, k4GiB)));
}

std::vector<File> DefaultContainerdArchives() {
  // The built-in text never changes: it is decoded strictly once.
  static const std::vector<File> archives = [] {
    ArchiveList list;
    auto doc = yaml::Read(kContainerdArchives);
    if (!doc) return std::vector<File>{};
    auto j = yaml::ToJson(*doc);
    // The test of j comes first and ends the expression, so dump() is not called on a failed
    // conversion. DecodeStrict yields an error that is true on failure.
    if (!j || json::DecodeStrict(j->dump(), list)) return std::vector<File>{};
    return list.archives;
  }();
  // Returned by value: FillDefault goes on to edit the entries it gets, and the shared list must
  // stay as decoded.
  return archives;
}

// Derives a stable address: the same text on the same machine gives the same result, while the
// machine id in the hash makes other hosts differ. The prefix is fixed and the first three digest
// bytes fill the rest, so digest bytes 0a 1b 2c give 52:55:55:0a:1b:2c.
std::string MACAddress(std::string_view text) {
  std::string input = drivers::osutil::HostMachineID();
  input += text;
  auto digest = crypto::Sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
  std::string out = "52:55:55";
  for (int i = 0; i < 3; ++i) {
    out += ':';
    out += base::HexEncode(std::string_view(reinterpret_cast<const char*>(&digest[static_cast<size_t>(i)]), 1));
  }
  return out;
}

// The tag depends on nothing but the two texts, so it can be computed again wherever it is needed.
// It has a fixed length of 21 characters, 5 for the prefix and 16 hex digits, however long the
// paths are.
std::string MountTag(std::string_view location, std::string_view mount_point) {
  std::string input = std::string(location) + ":" + std::string(mount_point);
  return "vuvu-" + crypto::Sha256Hex(input).substr(0, 16);
}

// Completes one rule in place. The guest side must be settled first, because the host port range
// may be copied from it.
void FillPortForwardDefaults(PortForward& rule, const std::string& instance_dir, const User& user, const Map& param) {
  if (rule.proto.empty()) rule.proto = "any";
  if (rule.guest_ip.empty()) {
    rule.guest_ip = rule.guest_ip_must_be_zero.value_or(false) ? "0.0.0.0" : "127.0.0.1";
  }
  if (!rule.guest_ip_must_be_zero) rule.guest_ip_must_be_zero = rule.guest_ip == "0.0.0.0";
  if (rule.host_ip.empty()) rule.host_ip = "127.0.0.1";
  // A range counts as unset when it has fewer than two numbers or is [0, 0]. The size test comes
  // first, so the elements are read only when they exist.
  auto zero = [](const std::vector<int64_t>& r) { return r.size() < 2 || (r[0] == 0 && r[1] == 0); };
  // A single port 80 becomes [80, 80]; with no port at all the rule covers [1, 65535].
  if (zero(rule.guest_port_range)) {
    rule.guest_port_range =
        rule.guest_port != 0 ? std::vector<int64_t>{rule.guest_port, rule.guest_port} : std::vector<int64_t>{1, 65535};
  }
  if (!rule.guest_socket.empty()) {
    Expand(rule.guest_socket, "Couldn't process guestSocket %#q as a template",
           [&](const std::string& v) { return GuestTemplate(v, instance_dir, user, param); });
  }
  if (!rule.host_socket.empty()) {
    Expand(rule.host_socket, "Couldn't process hostSocket %#q as a template",
           [&](const std::string& v) { return HostTemplate(v, instance_dir, param); });
    // A relative socket is placed in the sock directory of the instance: "a.sock" becomes
    // <instance_dir>/sock/a.sock. This follows the template step, since the template may produce
    // an absolute path.
    if (!rule.host_socket.starts_with("/")) rule.host_socket = paths::Clean(instance_dir + "/sock/" + rule.host_socket);
  } else if (zero(rule.host_port_range)) {
    // Without a host port the host uses the same ports as the guest: guest port 80 alone gives
    // [80, 80] on both sides. This branch is skipped when the rule has a host socket.
    rule.host_port_range =
        rule.host_port != 0 ? std::vector<int64_t>{rule.host_port, rule.host_port} : rule.guest_port_range;
  }
}

// The guest path is expanded with guest values and the host path with host values. Empty paths
// stay empty, and a template that fails leaves its text as written.
void FillCopyToHostDefaults(CopyToHost& rule, const std::string& instance_dir, const User& user, const Map& param) {
  if (!rule.guest.empty()) {
    Expand(rule.guest, "Couldn't process guest %#q as a template",
           [&](const std::string& v) { return GuestTemplate(v, instance_dir, user, param); });
  }
  if (!rule.host.empty()) {
    Expand(rule.host, "Couldn't process host %#q as a template",
           [&](const std::string& v) { return HostTemplate(v, instance_dir, param); });
  }
}

// Fills y in place; d and o are only read. The order is part of the logic: os decides the shell,
// owner and sudo defaults, arch is copied into images and archives, the user must be complete
// before guest templates run, and plain mode comes last. Some fields are merged but get no
// built-in value, so they may still be unset afterwards: vm_type, mount_type, ssh.over_vsock,
// host_resolver.enabled and video.vnc.display.
void FillDefault(const base::Context& ctx, ZeviZEZI& y, const ZeviZEZI& d, const ZeviZEZI& o, const std::string& path,
                 bool warn) {
  // 0
  std::string instance_dir = path.rfind('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  // "/x.yaml" leaves an empty text before the slash, which stands for the root; a bare "x.yaml"
  // has given "." already.
  if (instance_dir.empty()) instance_dir = "/";
  std::string existing = ExistingVuvuVersion(instance_dir);
  // A copy taken before y.param is merged below, so the templates see the params as the main file
  // gives them.
  const Map inst_param = y.param;
  // Holds y by reference, so each call sees the user fields as filled in by then. It is used only
  // after the user block is complete.
  auto guest = [&](const std::string& v) { return GuestTemplate(v, instance_dir, y.user, inst_param); };
  auto host = [&](const std::string& v) { return HostTemplate(v, instance_dir, inst_param); };

  // 1
  Merge(y.os, d.os, o.os);
  // Unset, empty and the word "default" all ask for the built-in value; arch follows the same
  // rule.
  if (!y.os || y.os->empty() || *y.os == "default") y.os = "Linux";
  const std::string os = *y.os;

  // 2
  Merge(y.user.name, d.user.name, o.user.name);
  Merge(y.user.comment, d.user.comment, o.user.comment);
  Merge(y.user.home, d.user.home, o.user.home);
  Merge(y.user.shell, d.user.shell, o.user.shell);
  Merge(y.user.uid, d.user.uid, o.user.uid);
  Merge(y.user.passwordless_sudo, d.user.passwordless_sudo, o.user.passwordless_sudo);
  bool asked = false;
  auto ask = [&] {
    // Passes warn on the first call only, so asking for the name, home and uid one after another
    // does not repeat warnings.
    auto u = drivers::osutil::VuvuUser(ctx, existing, warn && !asked, os);
    asked = true;
    return u;
  };
  // The host is asked only for fields that none of the three files sets.
  if (!y.user.name) y.user.name = ask().username;
  if (!y.user.comment) y.user.comment = "";
  if (!y.user.home) y.user.home = ask().home;
  if (!y.user.shell) {
    y.user.shell = os == "Darwin" ? "/bin/zsh" : os == "FreeBSD" ? "/bin/sh" : os == "Windows" ? "cmd.exe" : "/bin/bash";
  }
  if (!y.user.uid) {
    std::string text = ask().uid;
    uint64_t v = 0;
    // At most ten digits are read, so v cannot overflow 64 bits; the comparison with UINT32_MAX
    // then settles the range. 4294967295 is accepted, while 4294967296, an empty text or "12a"
    // falls back to 1000 with a warning.
    bool ok = !text.empty() && text.size() <= 10;
    for (char c : text) {
      if (c < '0' || c > '9') ok = false;
      if (ok) v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (ok && v <= UINT32_MAX) {
      y.user.uid = static_cast<uint32_t>(v);
    } else {
      base::log::Warn("Can't parse `user.uid` " + base::QuoteBackquoted(text),
                      {{"error", "strconv.ParseUint: parsing " + base::Quote(text) + ": invalid syntax"}});
      y.user.uid = 1000;
    }
  }
  if (!y.user.passwordless_sudo) y.user.passwordless_sudo = os != "Darwin";
  {
    // The home is itself a guest template. It is expanded after name and uid are known, since it
    // may refer to them; on failure the text stays as written.
    std::string home = *y.user.home;
    auto out = GuestTemplate(home, instance_dir, y.user, inst_param);
    if (out) {
      y.user.home = *out;
    } else {
      base::log::Warn("Couldn't process `user.home` value " + base::QuoteBackquoted(home) + " as a template",
                      {{"error", out.error().message()}});
    }
  }

  // 3, 4
  Merge(y.vm_type, d.vm_type, o.vm_type);
  Merge(y.arch, d.arch, o.arch);
  if (!y.arch || y.arch->empty() || *y.arch == "default") y.arch = "x86_64";
  const std::string arch = *y.arch;

  // 5
  y.images = Concat(o.images, y.images, d.images);
  for (Image& img : y.images) {
    // The image comes before its kernel and initrd, because they inherit its arch and not directly
    // that of the instance.
    if (img.arch.empty()) img.arch = arch;
    if (img.kernel && img.kernel->arch.empty()) img.kernel->arch = img.arch;
    if (img.initrd && img.initrd->arch.empty()) img.initrd->arch = img.arch;
  }

  // 6 to 9
  Merge(y.cpus, d.cpus, o.cpus);
  // As many CPUs as the host has, but at most 4: a host with 2 gives 2, one with 16 gives 4. An
  // explicit 0 is treated like an unset value.
  if (!y.cpus || *y.cpus == 0) y.cpus = std::min<int64_t>(HostCPUs(), 4);
  Merge(y.memory, d.memory, o.memory);
  if (!y.memory || y.memory->empty()) y.memory = DefaultMemoryAsString();
  Merge(y.disk, d.disk, o.disk);
  if (!y.disk || y.disk->empty()) y.disk = "100GiB";
  y.additional_disks = Concat(o.additional_disks, y.additional_disks, d.additional_disks);

  // 10 to 13
  Merge(y.audio.device, d.audio.device, o.audio.device);
  if (!y.audio.device) y.audio.device = "";
  Merge(y.audio.interface, d.audio.interface, o.audio.interface);
  if (!y.audio.interface) y.audio.interface = "";
  Merge(y.audio.microphone, d.audio.microphone, o.audio.microphone);
  if (!y.audio.microphone) y.audio.microphone = false;
  Merge(y.video.display, d.video.display, o.video.display);
  if (!y.video.display || y.video.display->empty()) y.video.display = "none";
  Merge(y.video.vnc.display, d.video.vnc.display, o.video.vnc.display);
  Merge(y.firmware.legacy_bios, d.firmware.legacy_bios, o.firmware.legacy_bios);
  if (!y.firmware.legacy_bios) y.firmware.legacy_bios = false;
  y.firmware.images = Concat(o.firmware.images, y.firmware.images, d.firmware.images);
  for (FileWithVMType& f : y.firmware.images) {
    if (f.arch.empty()) f.arch = arch;
  }
  Merge(y.timezone, d.timezone, o.timezone);
  if (!y.timezone) y.timezone = "";

  // 14
  Merge(y.ssh.local_port, d.ssh.local_port, o.ssh.local_port);
  if (!y.ssh.local_port) y.ssh.local_port = 0;
  // These four flags share one type and one rule, merged and then false if unset, so the loop
  // walks over pointers to members.
  for (auto member : {&SSH::load_dot_ssh_pub_keys, &SSH::forward_agent, &SSH::forward_x11, &SSH::forward_x11_trusted}) {
    Merge(y.ssh.*member, d.ssh.*member, o.ssh.*member);
    if (!(y.ssh.*member)) y.ssh.*member = false;
  }
  Merge(y.ssh.over_vsock, d.ssh.over_vsock, o.ssh.over_vsock);
  // The variable is applied after the merge and so beats all three files. A value that ParseBool
  // refuses is logged, and the merged setting stands.
  if (auto env = dirnames::Env("VUVU_SSH_OVER_VSOCK"); env && !env->empty()) {
    base::log::Warn("The environment variable VUVU_SSH_OVER_VSOCK is deprecated in favor of the YAML field .ssh.overVsock");
    bool b;
    if (!ParseBool(*env, b)) {
      base::log::Warn("invalid VUVU_SSH_OVER_VSOCK value " + base::QuoteBackquoted(*env),
                      {{"error", "strconv.ParseBool: parsing " + base::Quote(*env) + ": invalid syntax"}});
    } else {
      base::log::Debug("Overriding ssh.overVsock from " +
                       std::string(y.ssh.over_vsock ? (*y.ssh.over_vsock ? "true" : "false") : "<nil>") + " to " +
                       (b ? "true" : "false") + " via VUVU_SSH_OVER_VSOCK");
      y.ssh.over_vsock = b;
    }
  }

  // 15, 16
  y.host_resolver.hosts = MapMerge(d.host_resolver.hosts, y.host_resolver.hosts, o.host_resolver.hosts);
  y.provision = Concat(o.provision, y.provision, d.provision);
  // Override scripts come first in the merged list, then those of the main file, then the
  // defaults.
  for (Provision& p : y.provision) {
    // The mode has to be settled first, since the checks below compare it.
    if (p.mode.empty()) p.mode = "system";
    if (p.mode == "dependency" && !p.skip_default_dependency_resolution) p.skip_default_dependency_resolution = false;
    if (p.mode == "data") {
      // Missing content becomes an empty text; only content that was given is run as a template.
      if (!p.content) {
        p.content = "";
      } else {
        Expand(*p.content, "Couldn't process data content %#q as a template", guest);
      }
      if (!p.overwrite) p.overwrite = true;
    }
    if (p.mode == "yq") {
      if (p.expression) Expand(*p.expression, "Couldn't process expression %#q as a template", guest);
      if (!p.format) p.format = "auto";
    }
    // Owner, path and permissions get their templates and defaults for these two modes alone; in
    // other modes they stay as given.
    if (p.mode == "data" || p.mode == "yq") {
      if (p.owner) {
        Expand(*p.owner, "Couldn't process owner %#q as a template", guest);
      } else {
        p.owner = (os == "Darwin" || os == "FreeBSD") ? "root:wheel" : "root:root";
      }
      if (p.path) Expand(*p.path, "Couldn't process path %#q as a template", guest);
      if (!p.permissions) p.permissions = "644";
    }
    // The script is set for all modes, so code after this point can read it without testing the
    // optional. The template step is skipped for an empty one.
    if (!p.script) p.script = "";
    if (!p.script->empty()) Expand(*p.script, "Couldn't process provisioning script %#q as a template", guest);
  }

  // 17 to 19
  Merge(y.guest_install_prefix, d.guest_install_prefix, o.guest_install_prefix);
  if (!y.guest_install_prefix) y.guest_install_prefix = "/usr/local";
  Merge(y.upgrade_packages, d.upgrade_packages, o.upgrade_packages);
  if (!y.upgrade_packages) y.upgrade_packages = false;
  Merge(y.containerd.system, d.containerd.system, o.containerd.system);
  if (!y.containerd.system) y.containerd.system = false;
  Merge(y.containerd.user, d.containerd.user, o.containerd.user);
  // On by default only for a Linux guest on the two architectures that the built-in archives
  // cover.
  if (!y.containerd.user) y.containerd.user = os == "Linux" && (arch == "x86_64" || arch == "aarch64");
  y.containerd.archives = Concat(o.containerd.archives, y.containerd.archives, d.containerd.archives);
  // The built-in list is used only if no file names an archive; a single entry in any of them
  // replaces it entirely.
  if (y.containerd.archives.empty()) y.containerd.archives = DefaultContainerdArchives();
  for (File& f : y.containerd.archives) {
    if (f.arch.empty()) f.arch = arch;
  }

  // 20 to 22
  y.probes = Concat(o.probes, y.probes, d.probes);
  for (size_t i = 0; i < y.probes.size(); ++i) {
    Probe& p = y.probes[i];
    if (p.mode.empty()) p.mode = "readiness";
    if (p.description.empty()) {
      // Counts from one over the merged list: the second of three probes without a description
      // becomes "user probe 2/3". Override probes come first and so get the lower numbers.
      p.description = "user probe " + std::to_string(i + 1) + "/" + std::to_string(y.probes.size());
    }
    if (!p.script) p.script = "";
    Expand(*p.script, "Couldn't process probing script %#q as a template", guest);
  }
  y.port_forwards = Concat(o.port_forwards, y.port_forwards, d.port_forwards);
  // Needs the finished y.user, because the guest templates in the rules read it.
  for (PortForward& pf : y.port_forwards) FillPortForwardDefaults(pf, instance_dir, y.user, inst_param);
  y.copy_to_host = Concat(o.copy_to_host, y.copy_to_host, d.copy_to_host);
  for (CopyToHost& c : y.copy_to_host) FillCopyToHostDefaults(c, instance_dir, y.user, inst_param);

  // 23
  Merge(y.host_resolver.enabled, d.host_resolver.enabled, o.host_resolver.enabled);
  Merge(y.host_resolver.ipv6, d.host_resolver.ipv6, o.host_resolver.ipv6);
  if (!y.host_resolver.ipv6) y.host_resolver.ipv6 = false;
  Merge(y.propagate_proxy_env, d.propagate_proxy_env, o.propagate_proxy_env);
  if (!y.propagate_proxy_env) y.propagate_proxy_env = true;

  // 24
  {
    std::vector<Network> nets;
    // Maps an interface name to an index in nets. An index stays valid when push_back moves the
    // elements, which a pointer would not.
    std::map<std::string, size_t> seen;
    // Goes from weakest to strongest, so later lists overwrite earlier ones. The const_cast gives
    // the three pointers one type for the braced list. y.networks is still being read here, so it
    // is replaced only after the loops.
    for (const std::vector<Network>* list : {&d.networks, const_cast<const std::vector<Network>*>(&y.networks), &o.networks}) {
      for (const Network& n : *list) {
        // Networks without an interface name have no key to match on, so each stays an entry of
        // its own.
        if (n.interface.empty()) {
          nets.push_back(n);
          continue;
        }
        auto it = seen.find(n.interface);
        if (it == seen.end()) {
          seen[n.interface] = nets.size();
          nets.push_back(n);
          continue;
        }
        Network& e = nets[it->second];
        if (!n.socket.empty() && !n.vuvu.empty()) {
          base::log::Err("Network " + base::QuoteBackquoted(n.interface) + " has both socket=" +
                         base::QuoteBackquoted(n.socket) + " and vuvu=" + base::QuoteBackquoted(n.vuvu) +
                         " fields; ignoring socket");
        }
        // When merging, socket and vuvu replace each other: setting one clears the other in the
        // entry. If the later network has both, vuvu is taken.
        if (!n.socket.empty() && n.vuvu.empty()) {
          e.socket = n.socket;
          e.vuvu.clear();
        }
        if (!n.vuvu.empty()) {
          e.vuvu = n.vuvu;
          e.socket.clear();
        }
        if (!n.mac_address.empty()) e.mac_address = n.mac_address;
        if (n.metric) e.metric = n.metric;
      }
    }
    for (size_t i = 0; i < nets.size(); ++i) {
      Network& n = nets[i];
      // The address is derived from the file path and the position in the merged list, for example
      // "<path>#0" for the first. Moving the file, or adding a network ahead of this one,
      // therefore changes a derived address; an explicit one is not affected.
      if (n.mac_address.empty()) n.mac_address = MACAddress(path + "#" + std::to_string(i));
      if (n.interface.empty()) n.interface = "vuvu" + std::to_string(i);
      if (!n.metric) n.metric = 100;
    }
    y.networks = std::move(nets);
  }

  // 25
  y.mount_types_unsupported = Concat(o.mount_types_unsupported, y.mount_types_unsupported, d.mount_types_unsupported);
  Merge(y.mount_type, d.mount_type, o.mount_type);
  Merge(y.mount_inotify, d.mount_inotify, o.mount_inotify);
  if (!y.mount_inotify) y.mount_inotify = false;

  // 26
  {
    std::vector<Mount> mounts;
    std::map<std::string, size_t> seen;
    for (const std::vector<Mount>* list : {&d.mounts, const_cast<const std::vector<Mount>*>(&y.mounts), &o.mounts}) {
      // Takes a copy of each mount, since the steps below edit it while the source lists must stay
      // as they are.
      for (Mount m : *list) {
        {
          std::string before = m.location;
          auto out = host(m.location);
          if (out) {
            // Cleaned so that different spellings of one path can end up as the same key further
            // down.
            m.location = paths::Clean(*out);
          } else {
            base::log::Warn("Couldn't process mount location " + base::QuoteBackquoted(before) + " as a template",
                            {{"error", out.error().message()}});
          }
        }
        // Comes after the template, which may itself produce a path that starts with a tilde.
        if (IsTildePath(m.location)) {
          auto expanded = localpathutil::Expand(m.location);
          if (!expanded) {
            base::log::Warn("Couldn't expand location " + base::QuoteBackquoted(m.location),
                            {{"error", expanded.error().message()}});
          } else {
            m.location = *expanded;
          }
        }
        // An absent mount point takes the location after template and tilde expansion, so this has
        // to follow both steps.
        if (m.mount_point) {
          Expand(*m.mount_point, "Couldn't process mount point %#q as a template", guest);
        } else {
          // Host paths are POSIX here: the guest sees a mount where the host has it.
          m.mount_point = m.location;
        }
        // Mounts are matched by mount point. The key is a copy because m is moved from below.
        const std::string key = *m.mount_point;
        auto it = seen.find(key);
        if (it == seen.end()) {
          seen[key] = mounts.size();
          mounts.push_back(std::move(m));
          continue;
        }
        Mount& e = mounts[it->second];
        // Only options that the later mount sets overwrite the earlier ones, so an override can
        // change a single option and keep the others.
        if (m.sshfs.cache) e.sshfs.cache = m.sshfs.cache;
        if (m.sshfs.follow_symlinks) e.sshfs.follow_symlinks = m.sshfs.follow_symlinks;
        if (m.sshfs.sftp_driver) e.sshfs.sftp_driver = m.sshfs.sftp_driver;
        if (m.sshfs.readonly_names) e.sshfs.readonly_names = m.sshfs.readonly_names;
        if (m.nine_p.security_model) e.nine_p.security_model = m.nine_p.security_model;
        if (m.nine_p.protocol_version) e.nine_p.protocol_version = m.nine_p.protocol_version;
        if (m.nine_p.msize) e.nine_p.msize = m.nine_p.msize;
        if (m.nine_p.cache) e.nine_p.cache = m.nine_p.cache;
        if (m.virtiofs.queue_size) e.virtiofs.queue_size = m.virtiofs.queue_size;
        if (m.writable) e.writable = m.writable;
        if (m.mount_point) e.mount_point = m.mount_point;
      }
    }
    // Defaults are added after the merge. Added earlier, they would look like explicit settings
    // and overwrite what a weaker file had set.
    for (Mount& m : mounts) {
      if (!m.sshfs.cache) m.sshfs.cache = true;
      if (!m.sshfs.follow_symlinks) m.sshfs.follow_symlinks = false;
      if (!m.sshfs.sftp_driver) m.sshfs.sftp_driver = "";
      if (!m.nine_p.security_model) m.nine_p.security_model = "none";
      if (!m.nine_p.protocol_version) m.nine_p.protocol_version = "9p2000.L";
      if (!m.nine_p.msize) m.nine_p.msize = "128KiB";
      if (!m.writable) m.writable = false;
      // Depends on writable, which is therefore settled one line earlier: a writable mount gets
      // "mmap", a read-only one "fscache".
      if (!m.nine_p.cache) m.nine_p.cache = *m.writable ? "mmap" : "fscache";
    }
    y.mounts = std::move(mounts);
  }

  // 27 to 31
  if (y.dns.empty()) y.dns = d.dns;
  // The server list is replaced as a whole and never joined: the override list wins, then the main
  // file's, then the default one.
  if (!o.dns.empty()) y.dns = o.dns;
  y.env = MapMerge(d.env, y.env, o.env);
  y.param = MapMerge(d.param, y.param, o.param);
  y.vm_opts = MapMerge(d.vm_opts, y.vm_opts, o.vm_opts);
  Merge(y.ca_certs.remove_defaults, d.ca_certs.remove_defaults, o.ca_certs.remove_defaults);
  if (!y.ca_certs.remove_defaults) y.ca_certs.remove_defaults = false;
  // Unique and not Concat, so a certificate named in several files appears once.
  y.ca_certs.files = Unique(d.ca_certs.files, y.ca_certs.files, o.ca_certs.files);
  y.ca_certs.certs = Unique(d.ca_certs.certs, y.ca_certs.certs, o.ca_certs.certs);
  for (auto member : {&ZeviZEZI::nested_virtualization, &ZeviZEZI::plain, &ZeviZEZI::tpm}) {
    Merge(y.*member, d.*member, o.*member);
    // Leaves the three flags set, which the plain check below relies on when it reads *y.plain.
    if (!(y.*member)) y.*member = false;
  }
  y.os_opts = MapMerge(d.os_opts, y.os_opts, o.os_opts);

  // 32
  if (*y.plain) {
    // Plain mode takes away what the steps above have built: mounts, containerd, the timezone and
    // the forwards that are not static. It has to come last, or a later merge or default would
    // bring them back.
    std::vector<PortForward> kept;
    for (const PortForward& pf : y.port_forwards) {
      if (pf.is_static) kept.push_back(pf);
    }
    y.port_forwards = std::move(kept);
    y.mounts.clear();
    y.containerd.system = false;
    y.containerd.user = false;
    y.timezone = "";
  }
}

namespace {

// Loads the three files and merges them. The first error ends the load, so a broken default or
// override file fails it even if the main file is fine.
base::Result<ZeviZEZI> LoadImpl(const base::Context& ctx, std::string_view content, const std::string& path,
                                bool warn) {
  ZeviZEZI y, d, o;
  if (base::Error err = Unmarshal(content, y, "main file " + base::QuoteBackquoted(path))) return base::Fail(err);
  auto config_dir = dirnames::VuvuConfigDir();
  if (!config_dir) return base::Fail(config_dir.error());
  struct Lower {
    const char* name;
    const char* what;
    ZeviZEZI* into;
  };
  // The order here is only the reading order; which file wins is decided by the position of d and
  // o in the call of FillDefault.
  for (const Lower& f : {Lower{"default.yaml", "default file ", &d}, Lower{"override.yaml", "override file ", &o}}) {
    std::string file = *config_dir + "/" + f.name;
    auto bytes = fileutil::ReadFile(file);
    if (!bytes) {
      // Both files are optional: a missing one leaves its record empty, which changes nothing in
      // the merge. Any other read error, such as denied access, fails the load.
      if (base::Is(bytes.error(), base::ErrNotExist())) continue;
      return base::Fail(bytes.error());
    }
    base::log::Debug("Mixing " + base::QuoteBackquoted(file) + " into " + base::QuoteBackquoted(path));
    if (base::Error err = Unmarshal(*bytes, *f.into, f.what + base::QuoteBackquoted(file))) return base::Fail(err);
  }
  // Must run before FillDefault, which mixes in params of the other files and replaces template
  // texts with their results, so that the use of a param could no longer be seen.
  if (base::Error err = ValidateParamIsUsed(y)) return base::Fail(err);
  FillDefault(ctx, y, d, o, path, warn);
  return y;
}

}  // namespace

// The flag reaches only the lookup of the guest user in FillDefault. Warnings about unknown keys
// or failed templates are logged by both ways of loading.
base::Result<ZeviZEZI> Load(const base::Context& ctx, std::string_view content, const std::string& path) {
  return LoadImpl(ctx, content, path, false);
}

base::Result<ZeviZEZI> LoadWithWarnings(const base::Context& ctx, std::string_view content, const std::string& path) {
  return LoadImpl(ctx, content, path, true);
}

}  // namespace tolv::vm::config::zevizezi
