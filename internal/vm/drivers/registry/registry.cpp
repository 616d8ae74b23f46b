/*
 * Turns a driver name into a factory or a program on disk, and gets an instance's status through
 * whichever it finds. Register fills the internal table; a Get that misses there runs Discover,
 * which fills the external table through ScanDir and AddExternal, then looks again. ResolveVMType
 * and InspectStatus both rest on Get. For a program, RunInspectStatus sends the instance as one
 * line on stdin, reads one JSON string back and overwrites the caller's instance only once the
 * exit status and the answer have passed.
 */
#include "internal/vm/drivers/registry/registry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/config/util/dirnames.h"
#include "internal/vm/config/util/usrlocal.h"
#include "internal/vm/drivers/osutil/osutil.h"

namespace tolv::vm::drivers::registry {
namespace {

using config::doradize::Instance;
using driver::Driver;

// An answer above 16 << 20 = 16777216 bytes fails the call, since a cut answer could not be
// decoded whole.
constexpr size_t kStdoutLimit = size_t{16} << 20;
// Stderr only adds detail to messages, so past 65536 bytes it is cut and the call goes on.
constexpr size_t kStderrLimit = size_t{64} << 10;

// std::mutex is not recursive: code that holds it must not call Get, Register or AddExternal,
// which lock it themselves.
std::mutex g_mu;
std::map<std::string, Factory> g_internal;          // guarded by g_mu
// Entries are never removed, so a name keeps the first path found for it through later scans.
std::map<std::string, ExternalDriver> g_external;   // guarded by g_mu

// For "/opt/vuvu-driver-foo.exe" the base has 19 characters, the prefix 12 and the suffix 4, which
// leaves the 3 of "foo". A path without a slash works too: rfind gives npos, and npos + 1 wraps to
// 0.
void AddExternal(const std::string& path) {
  std::string base = path.substr(path.rfind('/') + 1);
  constexpr std::string_view kPrefix = "vuvu-driver-", kSuffix = ".exe";
  // The size test turns away "vuvu-driver-.exe", whose 16 characters leave no name between prefix
  // and suffix.
  if (!base.starts_with(kPrefix) || !base.ends_with(kSuffix) || base.size() <= kPrefix.size() + kSuffix.size()) {
    return;
  }
  std::string name = base.substr(kPrefix.size(), base.size() - kPrefix.size() - kSuffix.size());
  std::lock_guard lock(g_mu);
  if (g_external.contains(name)) return;
  if (g_internal.contains(name)) {
    base::log::Debug("Driver " + base::QuoteBackquoted(name) +
                     " is already registered as an internal driver, skipping external registration");
    return;
  }
  g_external[name] = ExternalDriver{name, "", path};
}

// Looks at one level of dir only. Failing to open it is the caller's error; an entry that cannot
// be examined is logged and passed over.
base::Error ScanDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    base::Error cause = base::PathErr("open", dir, errno);
    return base::WithCause("failed to read driver directory " + base::QuoteBackquoted(dir) + ": " + cause.message(),
                           cause);
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes registration and warnings repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string path = dir + "/" + n;
    struct stat st;
    // stat follows symbolic links, so a link is judged by its target and a dangling one is skipped
    // here.
    if (::stat(path.c_str(), &st) != 0) {
      base::log::Warn("Failed to get info for " + base::QuoteBackquoted(n) + ": " + base::Errno(errno).message());
      continue;
    }
    if (S_ISDIR(st.st_mode)) continue;
    AddExternal(path);
  }
  return {};
}

// The environment list goes before the libexec folders because AddExternal keeps the first path
// for a name. No failure ends the search: it is logged and the next place is tried.
void Discover() {
  std::string list = config::dirnames::Env("VUVU_DRIVERS_PATH").value_or("");
  size_t start = 0;
  while (!list.empty() && start <= list.size()) {
    size_t end = list.find(':', start);
    std::string element = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Stepping to size + 1 ends the loop. With "/a:" the first pass takes "/a" and sets start to
    // 3; the second finds an empty element at 3 == size and sets start to 4.
    start = end == std::string::npos ? list.size() + 1 : end + 1;
    if (element.empty()) continue;
    struct stat st;
    if (::stat(element.c_str(), &st) != 0) {
      base::log::Warn("Error accessing external driver path " + base::QuoteBackquoted(element) + ": " +
                      base::PathErr("stat", element, errno).message());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (base::Error err = ScanDir(element)) {
        base::log::Warn("Error discovering external drivers in " + base::QuoteBackquoted(element) + ": " +
                        err.message());
      }
    } else {
      // An element may name a program directly, but its file name must still match the pattern.
      AddExternal(element);
    }
  }
  std::vector<std::string> dirs = config::usrlocal::LibexecVuvu();
  std::string shown = "[";
  for (size_t i = 0; i < dirs.size(); ++i) shown += (i ? " " : "") + dirs[i];
  base::log::Debug("Discovering external drivers in " + shown + "]");
  for (const std::string& dir : dirs) {
    if (base::Error err = ScanDir(dir)) {
      base::log::Warn("Error discovering external drivers in " + base::QuoteBackquoted(dir) + ": " + err.message());
    }
  }
}

}  // namespace

void Register(const base::Context& ctx, const Factory& factory) {
  // One driver is built just to ask its name, before the lock is taken, so that a factory may
  // itself use the registry.
  std::shared_ptr<Driver> d = factory();
  if (!d) return;
  std::string name = d->GetInfo(ctx).name;
  std::lock_guard lock(g_mu);
  // emplace leaves an existing entry alone, where operator[] would let a later registration
  // replace it.
  g_internal.emplace(name, factory);
}

Lookup Get(const std::string& name) {
  Factory factory;
  {
    std::lock_guard lock(g_mu);
    if (auto it = g_internal.find(name); it != g_internal.end()) factory = it->second;
  }
  if (factory) return Lookup{std::nullopt, factory(), true};
  // Must run unlocked, as AddExternal takes g_mu for each candidate.
  Discover();
  std::lock_guard lock(g_mu);
  if (auto it = g_external.find(name); it != g_external.end()) return Lookup{it->second, nullptr, true};
  return {};
}

base::Error ResolveVMType(config::doradize::ZeviZEZI& y) {
  if (!y.vm_type) y.vm_type = "qemu";
  const std::string& t = *y.vm_type;
  // These four pass without a lookup, so success here does not promise a driver: InspectStatus can
  // still reject the type.
  if (t == "qemu" || t == "vz" || t == "wsl2" || t == "hcs") return {};
  if (!Get(t).found) return base::Error::New("vmType " + base::QuoteBackquoted(t) + " is not a registered driver");
  return {};
}

base::Result<std::string> InspectStatus(const base::Context& ctx, Instance* instance) {
  if (instance == nullptr || !instance->config || !instance->config->vm_type) {
    return base::Fail("instance or its configuration is not properly initialized");
  }
  Lookup found = Get(*instance->config->vm_type);
  if (!found.found) return base::Fail("unknown or unsupported VM type: " + *instance->config->vm_type);
  // An internal driver works on the caller's object directly.
  if (found.internal) return found.internal->InspectStatus(ctx, *instance);
  auto status = RunInspectStatus(ctx, *found.external, *instance);
  if (!status) {
    base::log::Err("Failed to inspect status for instance " + base::QuoteBackquoted(instance->name) + ": " +
                   status.error().message());
    return status;
  }
  base::log::Debug("Instance " + base::QuoteBackquoted(instance->name) +
                   " inspected successfully with status: " + *status);
  return status;
}

base::Result<std::string> RunInspectStatus(const base::Context& ctx, const ExternalDriver& d, Instance& instance) {
  auto request = config::doradize::InstanceToJSON(instance);
  if (!request) {
    return base::Fail(
        base::WithCause("failed to marshal instance config: " + request.error().message(), request.error()));
  }
  std::string payload;
  json::AppendQuoted(payload,
                     json::Base64Encode(reinterpret_cast<const uint8_t*>(request->data()), request->size()));
  // Lets a program that reads by line finish its read.
  payload += '\n';
  std::string out, err;
  bool out_overflow = false;
  proc::Command cmd;
  cmd.name = d.path;
  cmd.args = {"--inspect-status"};
  // A VM home fixed for this call is the program's VM home too.
  if (auto home = config::dirnames::ScopedHome()) cmd.env.push_back("VUVU_HOME=" + *home);
  cmd.in = proc::Input::Data(std::move(payload));
  // A chunk that would pass the limit is dropped whole and flagged; the sink itself does not stop
  // the program.
  cmd.out = proc::Sink::To([&](std::string_view s) {
    if (out.size() + s.size() > kStdoutLimit) {
      out_overflow = true;
      return;
    }
    out.append(s);
  });
  cmd.err = proc::Sink::To([&](std::string_view s) {
    // With 65000 bytes held, a chunk of 1000 adds only its first 536.
    if (err.size() < kStderrLimit) err.append(s.substr(0, kStderrLimit - err.size()));
  });
  auto child = proc::Start(ctx, std::move(cmd));
  if (!child) return base::Fail(child.error());
  base::Error waited = (*child)->Wait();
  auto command_failed = [&](const base::Error& cause) {
    std::string text = "inspect status command failed: " + cause.message();
    std::string_view shown = base::Trim(err, "\r\n");
    if (!shown.empty()) text += "; stderr: " + std::string(shown);
    return base::Fail(base::WithCause(text, cause));
  };
  // Tested ahead of the exit status, so an oversized answer is reported as such even if the
  // program also failed.
  if (out_overflow) return base::Fail("external driver answer exceeds " + std::to_string(kStdoutLimit >> 20) + " MiB");
  // One JSON string: the Base64 of the answer's JSON text.
  size_t i = out.find_first_not_of(" \t\r\n");
  // This error stands when the output is blank or its string has no closing quote.
  base::Result<Instance> answer = base::Fail("unexpected end of JSON input");
  if (i != std::string::npos && out[i] == '"') {
    // Base64 text holds no quote, so the next one closes the string. The decoder needs both
    // quotes: i = 0 and j = 5 give it 6 characters.
    size_t j = out.find('"', i + 1);
    if (j != std::string::npos) {
      std::string encoded;
      if (base::Error e = json::DecodeStrict(out.substr(i, j + 1 - i), encoded)) {
        answer = base::Fail(e);
      } else if (auto raw = json::Base64Decode(encoded); !raw) {
        answer = base::Fail(raw.error());
      } else {
        auto parsed = config::doradize::InstanceFromJSON(std::string(raw->begin(), raw->end()));
        answer = parsed ? std::move(parsed)
                        : base::Result<Instance>(base::Fail(base::WithCause(
                              "failed to unmarshal instance response: " + parsed.error().message(), parsed.error())));
      }
    }
  } else if (i != std::string::npos) {
    answer = base::Fail("invalid character " + base::Quote(out.substr(i, 1)) + " looking for beginning of value");
  }
  // The exit status outranks the answer: a failed program yields the command error with its
  // stderr, even if it printed a usable answer.
  if (waited) return command_failed(waited);
  if (!answer) return base::Fail(answer.error());
  if (!err.empty()) base::log::Debug("external driver stderr: " + err);
  // The only write to the caller's object; the returns above leave it unchanged.
  instance = std::move(*answer);
  base::log::Debug("Inspecting instance status action completed successfully for " + base::QuoteBackquoted(d.path));
  return instance.status;
}

}  // namespace tolv::vm::drivers::registry
