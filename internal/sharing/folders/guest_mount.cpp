/*
 * Builds the shell text that prepares a guest mount point, sets the sshfs options and checks the
 * finished mount, and writes the host-side probe file for that check. The ids printed by the
 * preparation script go through ParseGuestOwner into ShareOptions, and the token made by
 * WriteMountProbe goes into MountVerifyCommand. Nothing here runs a command or keeps state; only
 * WriteMountProbe touches the disk.
 */
#include "internal/sharing/folders/guest_mount.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/random.h"

namespace tolv::sharing::folders {

std::string PrepareMountScript(std::string_view q_view, std::string_view user) {
  const std::string q(q_view);
  const std::string find = "findmnt -rn --nocanonicalize --mountpoint " + q + " >/dev/null 2>&1";
  std::string uid = "$(id -u)", gid = "$(id -g)", ids = "id -u && id -g";
  if (!user.empty()) {
    const std::string u = base::ShellQuote(user);
    uid = "$(id -u " + u + ")";
    gid = "$(id -g " + u + ")";
    ids = "id -u " + u + " && id -g " + u;
  }
  // A failed unmount still passes when findmnt no longer sees the mount. Otherwise exit 1 stops
  // the script before mkdir and chown could act on the old mount.
  return "if " + find + " || mountpoint -q -- " + q + " 2>/dev/null; then fusermount3 -uz " + q +
         " 2>/dev/null || sudo -n umount -l -- " + q + " 2>/dev/null || ! " + find +
         " || exit 1; fi && sudo mkdir -p -- " + q + " && sudo chown \"" + uid + ":" + gid + "\" " +
         q + " && " + ids;
}

std::optional<std::pair<uint32_t, uint32_t>> ParseGuestOwner(std::string_view output) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < output.size()) {
    while (i < output.size() && base::kAsciiSpace.find(output[i]) != std::string_view::npos) ++i;
    const size_t start = i;
    while (i < output.size() && base::kAsciiSpace.find(output[i]) == std::string_view::npos) ++i;
    if (i > start) fields.push_back(output.substr(start, i - start));
  }
  if (fields.size() < 2) return std::nullopt;
  auto parse = [](std::string_view f) -> std::optional<uint32_t> {
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v, 10);
    // The end check refuses "10x", where parsing stops at the x, and ec reports overflow as well
    // as a leading minus.
    if (ec != std::errc() || end != f.data() + f.size()) return std::nullopt;
    return v;
  };
  // Counting from the end lets login noise come first: "noise here\n0\n5\n" splits into four
  // fields and gives 0 and 5.
  auto uid = parse(fields[fields.size() - 2]);
  auto gid = parse(fields[fields.size() - 1]);
  if (!uid || !gid) return std::nullopt;
  return std::pair{*uid, *gid};
}

std::string ShareOptions(const std::optional<std::pair<uint32_t, uint32_t>>& owner, bool cache,
                         std::string_view user) {
  std::string out = "slave,allow_other,cache=no,nodev,nosuid,";
  if (owner) {
    out += "uid=" + std::to_string(owner->first) + ",gid=" + std::to_string(owner->second);
  } else if (user.empty()) {
    // The id calls stay as text here and are expanded by the shell that runs the mount command.
    out += "uid=\"$(id -u)\",gid=\"$(id -g)\"";
  } else {
    const std::string u = base::ShellQuote(user);
    out += "uid=\"$(id -u " + u + ")\",gid=\"$(id -g " + u + ")\"";
  }
  if (cache) out += ",entry_timeout=20,attr_timeout=20,negative_timeout=20";
  return out;
}

base::Result<MountProbe> WriteMountProbe(const std::string& folder) {
  auto suffix = platform::RandomHex(8);
  if (!suffix) return base::Fail(suffix.error());
  auto token = platform::RandomHex(32);
  if (!token) return base::Fail(token.error());
  MountProbe probe{folder + "/.tolv-mount-probe-" + *suffix, std::move(*token)};
  const int fd = ::open(probe.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathErr("open", probe.path, errno));
  for (size_t done = 0; done < probe.token.size();) {
    const ssize_t n = ::write(fd, probe.token.data() + done, probe.token.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err = base::PathErr("write", probe.path, errno);
      ::close(fd);
      ::unlink(probe.path.c_str());
      return base::Fail(err);
    }
    done += static_cast<size_t>(n);
  }
  // Close can report a write error that was held back, so a failure here removes the file too.
  if (::close(fd) != 0) {
    base::Error err = base::PathErr("close", probe.path, errno);
    ::unlink(probe.path.c_str());
    return base::Fail(err);
  }
  return probe;
}

// q and probe_q are pasted in as they are and must come quoted; only the token is quoted here.
std::string MountVerifyCommand(std::string_view q, std::string_view probe_q, std::string_view token) {
  return "mountpoint -q " + std::string(q) + " && test \"$(cat " + std::string(probe_q) + ")\" = " +
         base::ShellQuote(token);
}

}  // namespace tolv::sharing::folders
