#include "internal/vm/vuvu/vuvu.h"

#include <fcntl.h>
#include <glob.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <sstream>

#include "internal/foundation/base/text.h"
#include "internal/vm/drivers/qemu/process.h"
#include "internal/vm/store/launch.h"

extern char** environ;

namespace tolv::vm {

const base::Error& ErrNoSuchVM() { return base::Sentinel<ErrNoSuchVM>("no such VM"); }
// The host agent's own value, so that callers find either under one test.
const base::Error& ErrHostAgentStartupPending() { return store::ErrHostAgentLaunchPending(); }

namespace {

// The package state: the backend's and the user's vuvu homes.
struct Homes {
  std::mutex mu;
  std::string backend;
  std::string user;
};
Homes& State() {
  static Homes homes;
  return homes;
}

std::string BaseAnySep(std::string_view path) {
  const size_t at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// The Windows form of a path for comparison: forward slashes cleaned, a
// leading "//" kept, then backslashes, no trailing separator, lower case.
std::string NormalForm(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  const bool unc = p.starts_with("//");
  const bool rooted = p.starts_with("/");
  std::vector<std::string> parts;
  std::string volume;
  size_t i = 0;
  if (p.size() >= 2 && p[1] == ':') {
    volume = p.substr(0, 2);
    i = 2;
  }
  const bool volume_rooted = !volume.empty() && p.size() > 2 && p[2] == '/';
  std::stringstream ss(p.substr(i));
  for (std::string part; std::getline(ss, part, '/');) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted && !volume_rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = volume;
  if (rooted || volume_rooted) out += "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  if (out.empty()) out = ".";
  if (unc && !out.starts_with("//")) out = "/" + out;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return base::AsciiLower(out);
}

std::string TrimSeparators(std::string_view path) {
  std::string p(path);
  while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return p;
}

}  // namespace

base::Result<Vuvu> NewVuvu(const std::string& vuvu_home, const std::string& state_dir) {
  Homes& h = State();
  std::lock_guard lock(h.mu);
  // What VUVU_HOME would hold had the backend set it: its own value once it
  // has one, the user's before.
  const char* env = ::getenv("VUVU_HOME");
  const std::string current = h.backend.empty() ? std::string(env ? env : "") : h.backend;
  if (current != h.backend) h.user = current;
  h.backend = vuvu_home;
  Vuvu v;
  v.home_ = vuvu_home;
  v.state_dir_ = state_dir;
  return v;
}

std::vector<std::string> ChildEnv() {
  std::string backend, user;
  {
    Homes& h = State();
    std::lock_guard lock(h.mu);
    backend = h.backend;
    user = h.user;
  }
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!backend.empty() && base::AsciiEqualFold(entry.substr(0, entry.find('=')), "VUVU_HOME"))
      continue;
    out.emplace_back(entry);
  }
  if (!backend.empty() && !user.empty()) out.push_back("VUVU_HOME=" + user);
  return out;
}

base::Error CheckVirGLHostIn(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      ::close(fd);
      return {};
    }
  }
  return base::Error::New(
      "VirGL 需要当前用户可访问的 DRM render 节点及支持 OpenGL 的 QEMU；未修改宿主驱动或设备权限");
}

base::Error CheckVirGLHost() {
  std::vector<std::string> candidates;
  glob_t g{};
  if (::glob("/dev/dri/renderD*", 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) candidates.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return CheckVirGLHostIn(candidates);
}

bool QEMUArgumentsMatch(const std::vector<std::string>& args, const std::string& instance_dir,
                        const std::string& instance) {
  return drivers::qemu::QEMUArgumentsMatch(args, instance_dir + "/qemu.pid", instance);
}

bool IsQEMU(int pid, const std::string& instance_dir, const std::string& instance) {
  return drivers::qemu::IsInstanceQEMU(pid, instance_dir + "/qemu.pid", instance);
}

base::Result<std::vector<std::string>> SplitWindowsCommandLine(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) return base::Fail("command line contains NUL");
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  // The program name: up to the next quote when quoted, else the next blank;
  // backslashes are plain characters in it.
  if (i < line.size()) {
    std::string arg;
    if (line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') arg += line[i++];
      if (i < line.size()) ++i;
    } else {
      while (i < line.size() && !space(line[i])) arg += line[i++];
    }
    out.push_back(arg);
  }
  for (;;) {
    while (i < line.size() && space(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && space(c)) break;
      arg += c;
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

std::string ParentPathAnySep(std::string_view path) {
  const std::string p = TrimSeparators(path);
  const size_t at = p.find_last_of("/\\");
  if (at == std::string::npos || at == 0) return "";
  return p.substr(0, at);
}

bool PidFileMatchesResolved(const std::string& arg, const std::string& instance_dir,
                            const PathResolver& resolve) {
  const std::string expected = TrimSeparators(instance_dir) + "\\qemu.pid";
  if (NormalForm(arg) == NormalForm(expected)) return true;
  std::string forward = arg;
  for (char& c : forward) {
    if (c == '\\') c = '/';
  }
  if (!base::AsciiEqualFold(BaseAnySep(forward), "qemu.pid") || !resolve) return false;
  auto a = resolve(arg);
  auto b = resolve(expected);
  if (a && b && NormalForm(*a) == NormalForm(*b)) return true;
  const std::string parent = ParentPathAnySep(arg);
  if (parent.empty()) return false;
  auto p = resolve(parent);
  auto d = resolve(instance_dir);
  return p && d && NormalForm(*p) == NormalForm(*d);
}

bool WindowsQEMUCommandMatches(std::string_view line, const std::string& instance_dir,
                               const std::string& instance, const PathResolver& resolve) {
  auto args = SplitWindowsCommandLine(line);
  if (!args || args->empty()) return false;
  if (!base::AsciiEqualFold(BaseAnySep(args->front()), "qemu-system-x86_64.exe")) return false;
  bool name = false, pidfile = false;
  for (size_t i = 1; i + 1 < args->size(); ++i) {
    const std::string& a = (*args)[i];
    if (a == "-name") {
      name = (*args)[i + 1] == "vuvu-" + instance;
      ++i;
    } else if (a == "-pidfile") {
      pidfile = PidFileMatchesResolved((*args)[i + 1], instance_dir, resolve);
      ++i;
    }
  }
  return name && pidfile;
}

}  // namespace tolv::vm
