/*
 * Chooses a directory for control sockets and, when asked to, makes it private to the current
 * user. PrivateSocketDir takes the first candidate in which SocketDirProblem finds nothing wrong;
 * the system fallback comes last and must also pass a check of its parent and of its own owner and
 * mode. The Windows functions apply matching rules to strings and descriptor structs without
 * touching the file system.
 */
#include "internal/foundation/platform/socket_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/storage_volume.h"

namespace tolv::platform {
namespace {

constexpr size_t kSocketMax = 107;

// Each byte of the digest is two hex digits, so 8 bytes give 16 characters and 6 give 12.
std::string HexPrefix(std::string_view text, size_t bytes) {
  return crypto::Sha256Hex(text).substr(0, bytes * 2);
}

bool ExistingDir(const std::string& path) {
  // lstat does not follow a final symlink, so a link to a directory does not count as one.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PrivateOwnDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

base::Error Wrapped(std::string text, const base::Error& cause) {
  return base::WithCause(std::move(text) + cause.message(), cause);
}

std::string NormalizeWindows(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  std::vector<std::string> parts;
  size_t i = 0;
  while (true) {
    size_t sep = p.find('\\', i);
    std::string part = p.substr(i, sep == std::string::npos ? std::string::npos : sep - i);
    if (!parts.empty()) {
      while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
    }
    parts.push_back(part);
    if (sep == std::string::npos) break;
    i = sep + 1;
  }
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "\\" : "") + parts[k];
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return base::AsciiLower(out);
}

std::string TrimSeparators(std::string_view s) {
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

const base::Error& ErrSocketDirNotCreated() {
  return base::Sentinel<ErrSocketDirNotCreated>("socket directory not created yet");
}

std::string SystemSocketDir(std::string_view base_dir) {
  const std::string uid = std::to_string(::geteuid());
  std::string input = uid;
  // The zero byte cannot occur in either part, so different pairs of uid and base never produce
  // the same hash input.
  input.push_back('\0');
  input += paths::Clean(base_dir);
  const std::string digits = HexPrefix(input, 8);
  // A relative, shared or foreign runtime folder is passed over silently in favour of /tmp, so
  // changing its mode also changes the path returned here.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/' &&
                                                           PrivateOwnDir(runtime)) {
    return paths::Clean(runtime) + "/tolv-" + digits;
  }
  return "/tmp/tolv-" + uid + "-" + digits;
}

std::vector<std::string> SocketDirCandidates(std::string_view base_dir, std::string_view home) {
  const std::string base = paths::Clean(base_dir);
  // A base of "/" is handled apart because appending would give "//run".
  std::vector<std::string> out{base == "/" ? "/run" : base + "/run"};
  // The base is hashed, so this candidate's length depends on the home folder and not on how deep
  // the base lies.
  if (!home.empty()) out.push_back(paths::Clean(home) + "/.tolv-run/" + HexPrefix(base, 6));
  return out;
}

std::string SocketDirProblem(const std::string& path, size_t reserved) {
  if (!path.starts_with('/')) return "not an absolute path";
  for (unsigned char c : path) {
    if (c < 0x20 || c > 0x7E) return "not ASCII";
  }
  // With 11 bytes reserved, a path of 96 bytes just fits (96 + 11 = 107) and one of 97 does not.
  if (path.size() + reserved > kSocketMax) return "too long";
  // The candidate usually does not exist yet, so the volume is judged by the nearest ancestor that
  // does; the walk ends at "/" at the latest.
  std::string existing = path;
  while (!ExistingDir(existing) && existing != "/") existing = DirOf(existing);
  auto kind = VolumeKindOfPath(existing);
  if (kind && *kind == VolumeKind::kLimited) return "volume keeps no access control lists";
  return "";
}

base::Error CheckSocketParent(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::PathErr("lstat", path, errno);
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return base::Error::New("untrusted socket parent owner");
  if (!S_ISDIR(st.st_mode)) return base::Error::New("socket parent has no access restrictions");
  // Write permission for group or others lets them rename or delete entries, unless the sticky bit
  // limits that to the owners. Mode 01777 therefore passes and 0777 is refused.
  if ((st.st_mode & 0022) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return base::Error::New(
        "socket parent allows another principal to change its permissions or delete children");
  }
  return {};
}

base::Error ownedPrivateDir(const std::string& path) {
  // The checks below run on the opened descriptor, so they describe one directory even if the path
  // is replaced meanwhile. A symlink as the last component makes open fail instead of being
  // followed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return base::Error::New("not a real directory");
    return base::PathErr("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::PathErr("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return base::Error::New("not a real directory");
  if (st.st_uid != ::geteuid()) return ErrNotOwned();
  if ((st.st_mode & 077) != 0) return ErrAccessibleToOthers();
  return {};
}

base::Error mkdirPrivate(const std::string& path) {
  // EEXIST is accepted because another process of this user may have created the directory first.
  // Whatever is there, a symlink included, still has to pass ownedPrivateDir.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::PathErr("mkdir", path, errno);
  return ownedPrivateDir(path);
}

base::Result<std::string> PrivateSocketDir(std::string_view base_dir, size_t reserved, bool create) {
  std::vector<std::string> candidates = SocketDirCandidates(base_dir, HomeDir());
  const std::string fallback = SystemSocketDir(base_dir);
  candidates.push_back(fallback);
  std::string chosen;
  std::string reasons;
  // The first acceptable candidate wins; the reasons of those before it are reported only if none
  // is acceptable.
  for (const std::string& c : candidates) {
    std::string problem = SocketDirProblem(c, reserved);
    if (problem.empty()) {
      chosen = c;
      break;
    }
    reasons += (reasons.empty() ? "" : "; ") + problem;
  }
  if (chosen.empty()) {
    base::Error err = base::Join({base::Error::New("socket directory unusable"), base::Error::New(reasons)});
    // The limit in the message is what remains for the directory: 107 - 11 = 96. Capping reserved
    // at kSocketMax keeps the unsigned subtraction from wrapping, so 200 reserved bytes show 0.
    return base::Fail(Wrapped(
        "Tolv 找不到可用于本机控制通道的私有目录：配置目录与用户目录需位于支持 Unix "
        "权限的本地文件系统（如 ext4、XFS、Btrfs），路径只含英文字符（ASCII）且不超过约 " +
            std::to_string(kSocketMax - std::min(reserved, kSocketMax)) +
            " 个字符；备用目录 " + fallback + " 也无法使用。可通过 "
            "TOLV_CONFIG 改用英文路径下的配置（",
        err).message() + "）");
  }
  if (chosen == fallback) {
    const std::string parent = DirOf(chosen);
    // The parent is checked before anything is created in it, since an unsuitable parent would let
    // others replace the new directory.
    if (base::Error err = CheckSocketParent(parent)) {
      return base::Fail(base::WithCause("Tolv 无法确认目录 " + parent +
                                            " 的权限能保护本机控制通道，请通过 TOLV_CONFIG "
                                            "指定仅当前用户可访问的英文配置路径：" + err.message(),
                                        err));
    }
    base::Error err;
    if (!ExistingDir(chosen)) {
      // Returned without added text, because callers recognise this error by identity.
      if (!create) return base::Fail(ErrSocketDirNotCreated());
      err = mkdirPrivate(chosen);
    } else {
      // An existing fallback is verified even when create is false, and its owner and mode are
      // reported, not repaired.
      err = ownedPrivateDir(chosen);
    }
    if (err) {
      return base::Fail(base::WithCause(
          "Tolv 无法使用本机控制通道的备用目录 " + chosen +
              "：它须支持当前用户创建私有目录。可通过 TOLV_CONFIG 指定仅当前用户可访问的英文配置路径（" +
              err.message() + "）",
          err));
    }
  }
  if (!create) {
    if (ExistingDir(chosen)) return chosen;
    return base::Fail(ErrSocketDirNotCreated());
  }
  if (base::Error err = EnsurePrivateDir(chosen)) {
    return base::Fail(base::WithCause(
        "Tolv 无法将本机控制通道目录 " + chosen + " 设为仅当前用户可访问：" + err.message(), err));
  }
  return chosen;
}

// ---- The Windows rules --------------------------------------------------------------------

bool WindowsPathWithin(std::string_view path, const std::vector<std::string>& roots) {
  const std::string p = NormalizeWindows(path);
  if (p.empty()) return false;
  for (const std::string& root : roots) {
    const std::string r = NormalizeWindows(root);
    if (r.empty()) continue;
    // The added separator keeps the match on whole names: root "c:\temp" covers "c:\temp\x" but
    // not "c:\temporary".
    if (p == r || p.starts_with(r + "\\")) return true;
  }
  return false;
}

std::string windowsSocketDirProblem(std::string_view path, size_t reserved,
                                    const std::vector<std::string>& roots) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Needs a drive letter, a colon and a backslash, which rules out UNC paths such as
  // "\\server\share" and drive-relative ones such as "C:run".
  if (path.size() < 3 || !letter(path[0]) || path[1] != ':' || path[2] != '\\') {
    return "not a local drive path";
  }
  for (unsigned char c : path) {
    if (c < 0x20 || c > 0x7E) return "not ASCII";
  }
  if (path.size() + reserved > kSocketMax) return "too long";
  if (WindowsPathWithin(path, roots)) return "inside AppData or Temp";
  return "";
}

std::vector<std::string> WindowsSocketDirCandidates(std::string_view base_dir,
                                                    std::string_view home, std::string_view tag) {
  // Trimming first avoids a doubled separator: "C:\cfg\" gives "C:\cfg\run", and "C:\" gives
  // "C:\run".
  std::vector<std::string> out{TrimSeparators(base_dir) + "\\run"};
  if (!home.empty()) out.push_back(TrimSeparators(home) + "\\.tolv-run\\" + TrimSeparators(tag));
  return out;
}

std::string WindowsSystemSocketDir(std::string_view drive, std::string_view sid,
                                   std::string_view base_dir) {
  // Hashes the same layout as SystemSocketDir, but takes base_dir exactly as given, so callers
  // must spell it consistently to get the same directory.
  std::string input(sid);
  input.push_back('\0');
  input += base_dir;
  return std::string(drive) + "\\TolvRun-" + HexPrefix(input, 8);
}

base::Error checkSocketParentDescriptor(const SocketParentDescriptor& d, std::string_view current_user) {
  auto trusted = [&](std::string_view sid) {
    return sid == current_user || sid == "S-1-5-18" || sid == "S-1-5-32-544" ||
           sid == "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  };
  if (!trusted(d.owner)) return base::Error::New("untrusted socket parent owner");
  // On Windows a missing DACL grants everyone full access, whereas a present but empty one grants
  // none and passes.
  if (!d.has_dacl) return base::Error::New("socket parent has no access restrictions");
  constexpr uint32_t kDangerous = (1u << 28) | (1u << 19) | (1u << 18) | (1u << 6);
  for (const SocketParentACE& ace : d.aces) {
    // Inherit-only entries do not apply to the folder itself, and deny entries can only take
    // access away.
    if (ace.inherit_only || ace.type == SocketParentACE::Type::kDeny) continue;
    if (ace.type != SocketParentACE::Type::kAllow) {
      return base::Error::New("unsupported socket parent access rule");
    }
    // One of these bits is enough to refuse. Mask 0x1200a9 contains none of the four and passes
    // for any principal, while 1u << 6 is refused unless the principal is trusted.
    if ((ace.mask & kDangerous) != 0 && !trusted(ace.principal)) {
      return base::Error::New(
          "socket parent allows another principal to change its permissions or delete children");
    }
  }
  return {};
}

}  // namespace tolv::platform
