#include "shell/src/app/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <random>
#include <set>

#include "internal/foundation/base/error.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"

namespace tolv::shell {

namespace {

// Folders locked down in this run. Paths are compared as given.
struct ProtectedFolders {
  std::mutex mu;  // taken alone, only for the look-up or the insertion
  std::set<std::string> paths;
};

ProtectedFolders& Protected() {
  static ProtectedFolders* set = new ProtectedFolders();  // lives until exit
  return *set;
}

bool IsProtected(const std::string& path) {
  auto& p = Protected();
  std::lock_guard lock(p.mu);
  return p.paths.contains(path);
}

void MarkProtected(const std::string& path) {
  auto& p = Protected();
  std::lock_guard lock(p.mu);
  p.paths.insert(path);
}

std::string AclFailure(int code) { return "SetNamedSecurityInfoW 错误码 " + std::to_string(code); }

// The system's words for a failure: the errno's text when there is one.
std::string SystemText(const base::Error& err) {
  if (int code = base::ErrnoOf(err); code != 0) return base::Errno(code).message();
  return err.message();
}

// The last path element, or empty for a path that names no file ("", "/",
// "dir/", ".", "..").
std::string FileName(const std::string& path) {
  if (path.empty() || path.back() == '/') return {};
  std::string name = platform::BaseOf(path);
  if (name == "/" || name == "." || name == "..") return {};
  return name;
}

}  // namespace

PrivateFileResult refuse_symlink_path(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(path + " 是符号链接，为避免误写，已停止操作。");
  }
  return {};
}

PrivateFileResult ensure_private_dir(const std::string& path) {
  if (auto r = refuse_symlink_path(path); !r) return r;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (platform::EnsurePrivateDir(path)) return std::unexpected("无法创建目录 " + path + "。");
  }
  if (IsProtected(path)) return {};
  if (lock_down_private_path(path, true)) MarkProtected(path);
  return {};
}

PrivateFileResult write_private_file(const std::string& target, std::string_view bytes) {
  if (auto r = refuse_symlink_path(target); !r) return r;
  if (FileName(target).empty()) return std::unexpected("目标路径无效。");
  const std::string parent = platform::DirOf(target);
  if (auto r = ensure_private_dir(parent); !r) return r;

  std::string temp;  // the last name handed to the writer
  platform::WriteOptions opts;
  // Named from the start, so a failed write can name its temporary file.
  opts.unnamed = false;
  opts.make_dir_private = false;  // ensure_private_dir did, once per run
  opts.temp_name = [&temp](std::string_view name) {
    temp = private_temp_name(name);
    return temp;
  };
  if (base::Error err = platform::WritePrivateFile(target, bytes, opts)) {
    const auto* path_err = base::As<base::PathError>(err);
    if (path_err != nullptr && path_err->op() == "rename") {
      return std::unexpected("无法原子替换 " + target + "，请关闭占用该文件的程序后重试（" +
                             SystemText(err) + "）。");
    }
    std::string temp_path = parent;
    if (!temp_path.ends_with('/')) temp_path += '/';
    temp_path += temp.empty() ? private_temp_name(FileName(target)) : temp;
    return std::unexpected("写入临时文件失败（" + temp_path + "）：" + SystemText(err) + "。");
  }
  protect_private_file(target);
  return {};
}

void protect_private_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  if (!refuse_symlink_path(path)) return;
  (void)lock_down_private_path(path, false);
}

bool lock_down_private_path(const std::string& path, bool is_folder) {
  if (!current_user_sid()) return false;
  auto kind = is_folder ? PrivateAccess::kFolder : PrivateAccess::kFile;
  return apply_private_acl(path, kind, false).has_value();
}

PrivateFileResult apply_private_acl(const std::string& path, PrivateAccess kind, bool set_owner) {
  auto self = current_user_sid();
  if (!self) return std::unexpected(AclFailure(EPERM));
  int raw = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return std::unexpected(AclFailure(errno));
  platform::UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(AclFailure(errno));
  const bool folder = kind == PrivateAccess::kFolder;
  if (folder && !S_ISDIR(st.st_mode)) return std::unexpected(AclFailure(ENOTDIR));
  if (!folder && !S_ISREG(st.st_mode)) {
    // A final symbolic link opens as the link itself under O_PATH.
    int code = S_ISDIR(st.st_mode) ? EISDIR : S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
    return std::unexpected(AclFailure(code));
  }
  // Only with set_owner may the owner change; the lock-down itself takes the
  // owner as it is.
  if (st.st_uid != *self && !set_owner) return std::unexpected(AclFailure(EPERM));
  if (base::Error err = platform::ProtectPrivate(fd.get(), folder)) {
    int code = base::ErrnoOf(err);
    return std::unexpected(AclFailure(code != 0 ? code : EPERM));
  }
  if (kind == PrivateAccess::kStrictKey) {
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(AclFailure(errno));
    if (st.st_uid != *self || (st.st_mode & 07777) != 0600) {
      return std::unexpected(AclFailure(EPERM));
    }
  }
  return {};
}

std::optional<uid_t> current_user_sid() {
  // geteuid cannot fail; the once-only read keeps the shape of a lookup
  // that could.
  static const std::optional<uid_t> uid = ::geteuid();
  return uid;
}

std::string private_temp_name(std::string_view target_name) {
  std::array<uint8_t, 16> id{};
  if (platform::RandomBytes(id.data(), id.size())) {
    std::random_device rd;
    for (auto& b : id) b = static_cast<uint8_t>(rd());
  }
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);  // version 4
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex =
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
  const bool usable = !target_name.empty() && base::ToValidUTF8(target_name) == target_name;
  std::string out = ".";
  out += usable ? std::string(target_name) : std::string("file");
  out += ".";
  out += hex;
  out += ".tmp";
  return out;
}

}  // namespace tolv::shell
