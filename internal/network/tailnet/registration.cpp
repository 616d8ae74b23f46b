// The guest plugin "tailscale": its folder, its built-in manifest and its
// registration with the standing "network" permission.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"
#include "internal/network/tailnet/tailnet.h"

namespace tolv::network::tailnet {

namespace {

// The checks are made on the opened descriptor, not on the path, so the file that was checked is
// the file that is read. O_NOFOLLOW refuses a symbolic link as the last path component, and
// O_NONBLOCK keeps the open from hanging on a FIFO.
base::Result<std::string> ReadSmallFile(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return base::Fail(base::PathErr("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Fail(base::PathErr("read", path, EINVAL));
  return platform::ReadFull(fd.get(), 1 << 20, path);
}

// Writes the bytes to a new file beside path, then renames it over path:
// a crash leaves the old file or the new one, never half of one.
base::Error ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  // The temporary file sits in the target's own directory because rename replaces atomically only
  // within one filesystem.
  const std::string dir = std::filesystem::path(path).parent_path();
  const std::string tmp = dir + "/.plugin.json." + platform::RandomToken();
  platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return base::PathErr("create", tmp, errno);
  base::Error err = platform::WriteFull(fd.get(), bytes.data(), bytes.size(), tmp);
  // The mode given to open is cut by the umask: under 077, 0644 would become 0600. fchmod sets it
  // exactly.
  if (!err && ::fchmod(fd.get(), mode) != 0) err = base::PathErr("chmod", tmp, errno);
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file. After the first error the remaining steps are skipped and that error is kept.
  if (!err && ::fsync(fd.get()) != 0) err = base::PathErr("sync", tmp, errno);
  fd.reset();
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = base::PathErr("rename", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Syncing the directory makes the rename itself durable. An error from here means the new file
  // is already in place.
  return platform::SyncDir(dir);
}

}  // namespace

const std::string& BuiltInManifest() {
  // EnsurePlugin compares this text byte for byte with the file, so even a change of whitespace
  // makes the next call rewrite the manifest.
  static const std::string text = R"({
  "name": "tailscale",
  "displayName": "Tailscale",
  "version": "1.104.5",
  "description": "A private network between your devices: reach their services and sign in to them over SSH.",
  "engines": {
    "tolv": ">=0.1.8"
  },
  "kind": "guest",
  "permissions": [
    "network"
  ],
  "categories": [
    "network"
  ],
  "contributes": {
    "mcpServers": [
      {
        "id": "node",
        "command": [
          "/usr/local/bin/tailnet",
          "mcp"
        ]
      }
    ]
  }
}
)";
  return text;
}

std::string Tailnet::PluginDir() const { return env_.profile + "/plugins/" + std::string(kPluginName); }

// stat follows links, and the manifest's content is not looked at.
bool Tailnet::PluginInstalled() const {
  struct stat st {};
  return ::stat((PluginDir() + "/plugin.json").c_str(), &st) == 0;
}

base::Result<bool> Tailnet::EnsurePlugin() {
  const std::string path = PluginDir() + "/plugin.json";
  auto current = ReadSmallFile(path);
  // A missing, unreadable or differing manifest all fall through to the rewrite.
  if (current && *current == BuiltInManifest()) return false;
  struct stat st {};
  // This must be taken before the write, which creates the file. It separates a first registration
  // from an update, so replacing an existing manifest does not grant again.
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  std::error_code ec;
  std::filesystem::create_directories(PluginDir(), ec);
  if (ec) return base::Fail(base::PathErr("mkdir", PluginDir(), ec.value()));
  // create_directories is subject to the umask and leaves an existing folder's mode alone, so the
  // mode is set here in both cases.
  if (::chmod(PluginDir().c_str(), 0755) != 0) return base::Fail(base::PathErr("chmod", PluginDir(), errno));
  if (base::Error err = ReplaceFile(path, BuiltInManifest(), 0644)) return base::Fail(err);
  if (!existed && env_.grant) {
    if (base::Error err = env_.grant("plugin:" + std::string(kPluginName), {"network"})) return base::Fail(err);
  }
  return true;
}

}  // namespace tolv::network::tailnet
