#include "internal/foundation/cmdline/cmdline.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/private_files.h"

namespace tolv::cmdline {
namespace {

struct FailureObject {
  std::string message;
  std::string status;
};

constexpr auto JsonFields(const FailureObject*) {
  return json::Fields(json::Field("message", &FailureObject::message),
                      json::Field("status", &FailureObject::status));
}

}  // namespace

std::string FailureLine(std::string_view message) {
  auto encoded = json::Encode(FailureObject{std::string(message), "error"});
  // Both fields are plain strings: encoding cannot fail.
  return (encoded ? *encoded : std::string("{\"status\":\"error\"}")) + "\n";
}

base::Error WriteValue(const IO& io, const JSONResult& value) {
  if (!value) return value.error();
  return io.out(*value + "\n");
}

int Finish(const base::Error& err, const IO& io) {
  if (!err) return 0;
  if (eventlog::Default()) eventlog::Log("error", "client", err.message());
  (void)io.out(FailureLine(err.message()));
  return 1;
}

std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return std::string(".");
  return out;
}

base::Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return base::Fail(base::SysErr("getwd", errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return CleanPath(cwd + "/" + std::string(path));
}

base::Result<std::string> ResolveConfigPath(std::string_view home_relative) {
  std::string path;
  const char* env = std::getenv("TOLV_CONFIG");
  if (env && *env) {
    path = env;
  } else {
    std::string home = platform::HomeDir();
    if (home.empty()) return base::Fail("$HOME is not defined");
    path = home + "/" + std::string(home_relative);
  }
  return AbsPath(path);
}

base::Result<Env> OpenEnv(std::string_view home_relative, const IO& io) {
  auto config = ResolveConfigPath(home_relative);
  if (!config) return base::Fail(config.error());
  Env env{*config, platform::DirOf(*config), io};
  eventlog::SetDefault(eventlog::Store::New(env.config_dir + "/logs"));
  return env;
}

IO ProcessIO() {
  IO io;
  io.out = [](std::string_view data) -> base::Error {
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), stdout) != data.size())
      return base::SysErr("write /dev/stdout", errno);
    if (std::fflush(stdout) != 0) return base::SysErr("write /dev/stdout", errno);
    return {};
  };
  io.read = [](char* buf, size_t n) -> base::Result<size_t> {
    for (;;) {
      ssize_t got = ::read(STDIN_FILENO, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Fail(base::SysErr("read /dev/stdin", errno));
    }
  };
  return io;
}

}  // namespace tolv::cmdline
