#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "internal/foundation/base/text.h"
#include "internal/guest/guestos/files.h"
#include "internal/guest/guestos/guestos.h"
#include "internal/foundation/paths/paths.h"

namespace tolv::guest::guestos {
namespace {

base::Error InstallError(const char* s) { return base::Error::New(s); }

bool IsHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

bool CleanAbsolute(std::string_view p) {
  return !p.empty() && p.front() == '/' &&
         p.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos &&
         paths::Clean(p) == p;
}

// The extension of the last path element, in lower case.
std::string LowerExt(std::string_view path) {
  std::string_view leaf = path.substr(path.rfind('/') + 1);
  size_t dot = leaf.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base::AsciiLower(leaf.substr(dot));
}

bool IsKnownSystem(std::string_view s) {
  return hostimage::IsInstallableSystem(s) || hostimage::IsRetiredSystem(s);
}

bool IsLinuxSystem(std::string_view s) {
  return hostimage::IsInstallableSystem(s) || hostimage::IsAbandonedUbuntu(s);
}

std::string RecordPath(const std::string& config_dir) {
  return config_dir + "/" + std::string(kInstallRecordName);
}

std::string MediaName(const std::string& id) { return "guest-install-media-" + id + ".json"; }

// The bytes of the record as written.
base::Result<std::string> RecordBytes(Installation rec) {
  if (!rec.HasSource()) rec.source.reset();
  auto text = json::Encode(rec);
  if (text) *text += '\n';
  return text;
}

base::Result<struct stat> Lstat(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::PathErr("lstat", path, errno));
  return st;
}

}  // namespace

std::optional<std::string> CanonicalUUID(std::string_view t) {
  if (t.starts_with("urn:uuid:")) t.remove_prefix(9);
  else if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  std::string hex;
  if (t.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash) {
        if (t[i] != '-') return std::nullopt;
      } else {
        hex += t[i];
      }
    }
  } else if (t.size() == 32) {
    hex = std::string(t);
  } else {
    return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < 32; ++i) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(hex[i])));
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += c;
  }
  return out;
}

base::Error Installation::Validate() const {
  auto uuid = CanonicalUUID(id);
  if (version != 1 || !uuid || *uuid == "00000000-0000-0000-0000-000000000000")
    return InstallError("客户机安装记录无效");
  if (!IsKnownSystem(system)) return InstallError("客户机安装记录无效");
  if (!source_kind.empty() &&
      !(source_kind == "linux-image" && system == "ubuntu-22.04" && HasSource() &&
        source->host.system == "ubuntu-22.04"))
    return InstallError("客户机镜像选择方式无效");
  if (!media.empty() && !CleanAbsolute(media)) return InstallError("请选择本机的安装镜像");
  if (HasSource()) {
    if (source->host.system != system || (system == "windows-11" && !editor_terms))
      return InstallError("本机系统安装选择无效，请重新检查");
    if (!media.empty() && media != source->path)
      return InstallError("安装介质与已选择的本机系统来源不一致");
    return source->Validate();
  }
  if (IsLinuxSystem(system)) return InstallError("缺少 Linux 本机系统安装来源");
  if (system == "macos") {
    if (!media.empty() && LowerExt(media) != ".ipsw") return InstallError("请选择 Apple 的 .ipsw 恢复镜像");
    if (!sha256.empty() && media.empty())
      return InstallError("SHA-256 只用于校验本机的 .ipsw 恢复镜像，请同时选择镜像文件");
    if (!sha256.empty() && !IsHex64(sha256))
      return InstallError("恢复镜像的 SHA-256 格式无效，请填写完整的 64 位十六进制值");
    return {};
  }
  // windows-11
  if (LowerExt(media) != ".iso" || !editor_terms || !IsHex64(sha256))
    return InstallError("请选择 Windows 11 x64 ISO，并填写这份镜像的完整 SHA-256");
  return {};
}

base::Error matchPreparedMedia(const hostimage::Plan& sel, const hostimage::Plan& prep) {
  if (auto err = prep.Validate()) return err;
  const base::Error mismatch = InstallError("已校验的系统材料与原安装选择不一致");
  if (prep.path.empty() || prep.digest.empty()) return mismatch;
  if (prep.host != sel.host || prep.version != sel.version || prep.build != sel.build ||
      prep.format != sel.format || prep.url != sel.url)
    return mismatch;
  if ((!sel.digest.empty() && sel.digest != prep.digest) ||
      (sel.bytes != 0 && sel.bytes != prep.bytes) ||
      (!sel.path.empty() && sel.path != prep.path) ||
      (sel.modified != 0 && sel.modified != prep.modified))
    return mismatch;
  return {};
}

base::Result<std::optional<Installation>> LoadInstallation(const std::string& config_dir) {
  std::string path = RecordPath(config_dir);
  auto st = Lstat(path);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist())) return std::optional<Installation>();
    return base::Fail(st.error());
  }
  if (!S_ISREG(st->st_mode) || st->st_size > kMaxRecordBytes)
    return base::Fail(InstallError("客户机安装记录无法读取"));
  auto text = detail::ReadSmall(path, kMaxRecordBytes, true);
  if (!text) return base::Fail(InstallError("客户机安装记录无法读取"));
  Installation rec;
  if (json::DecodeStrict(*text, rec)) return base::Fail(InstallError("客户机安装记录格式无效"));
  if (auto err = rec.Validate()) return base::Fail(err);
  rec.id = *CanonicalUUID(rec.id);
  if (!rec.HasSource()) rec.source.reset();
  if (rec.HasSource()) {
    std::string mpath = config_dir + "/" + MediaName(rec.id);
    auto mst = Lstat(mpath);
    if (!mst) {
      if (!base::Is(mst.error(), base::ErrNotExist())) return base::Fail(mst.error());
    } else {
      if (!S_ISREG(mst->st_mode) || mst->st_size > kMaxRecordBytes)
        return base::Fail(InstallError("已校验的安装材料记录无效"));
      auto mtext = detail::ReadSmall(mpath, kMaxRecordBytes, true);
      PreparedMedia media;
      if (!mtext || json::DecodeLenient(*mtext, media) || CanonicalUUID(media.id) != rec.id)
        return base::Fail(InstallError("无法读取已校验的安装材料"));
      if (auto err = matchPreparedMedia(*rec.source, media.source)) return base::Fail(err);
      rec.source = media.source;
      rec.media = media.source.path;
      rec.sha256 = media.source.digest;
      if (rec.sha256.starts_with("sha256:")) rec.sha256.erase(0, 7);
    }
  }
  if (auto err = rec.Validate()) return base::Fail(err);
  return std::optional<Installation>(std::move(rec));
}

base::Error publishBinding(const std::string& dir, const std::string& name,
                           std::string_view bytes) {
  std::string tmp = dir + "/.guest-binding-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::PathErr("create", tmp, errno);
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{tmp};
  base::Error werr = detail::WriteAll(fd, bytes);
  base::Error cerr = ::close(fd) == 0 ? base::Error() : base::PathErr("close", tmp, errno);
  if (werr || cerr) return base::Join({werr, cerr});
  std::string target = dir + "/" + name;
  if (::link(tmp.c_str(), target.c_str()) == 0) return {};
  int e = errno;
  if (e != EEXIST) return base::PathErr("link", target, e);
  struct stat st{};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(bytes.size()))
    return base::Error::New("unexpected existing " + name);
  auto have = detail::ReadSmall(target, static_cast<int64_t>(bytes.size()), true);
  if (have && *have == bytes) return {};
  return base::Error::New("refusing to replace existing " + name);
}

base::Error SaveInstallation(const std::string& config_dir, Installation record) {
  if (auto err = record.Validate()) return err;
  record.id = *CanonicalUUID(record.id);
  if (!record.HasSource()) record.source.reset();
  auto existing = LoadInstallation(config_dir);
  if (!existing) return existing.error();
  if (*existing) {
    if (**existing == record) return {};
    // The stored record as written, before its prepared media were merged.
    auto stored = detail::ReadSmall(RecordPath(config_dir), kMaxRecordBytes, true);
    auto bytes = RecordBytes(record);
    if (stored && bytes && *stored == *bytes) return {};
    return InstallError("已有其他安装选择，请继续原安装");
  }
  auto bytes = RecordBytes(record);
  if (!bytes) return bytes.error();
  return publishBinding(config_dir, std::string(kInstallRecordName), *bytes);
}

base::Error RecordPreparedMedia(const std::string& config_dir, const std::string& id,
                                const hostimage::Plan& prepared) {
  auto existing = LoadInstallation(config_dir);
  if (!existing) return existing.error();
  auto want = CanonicalUUID(id);
  if (!*existing || !want || (*existing)->id != *want) return InstallError("安装选择已变化");
  if (!(*existing)->HasSource()) return InstallError("已校验的系统材料与原安装选择不一致");
  if (auto err = matchPreparedMedia(*(*existing)->source, prepared)) return err;
  PreparedMedia media{*want, prepared};
  auto bytes = json::Encode(media);
  if (!bytes) return bytes.error();
  return publishBinding(config_dir, MediaName(*want), *bytes);
}

base::Error FinishLinuxInstallation(const std::string& config_dir, const std::string& id) {
  auto existing = LoadInstallation(config_dir);
  if (!existing) return existing.error();
  auto want = CanonicalUUID(id);
  if (*existing && want && (*existing)->id == *want &&
      hostimage::IsInstallableSystem((*existing)->system)) {
    auto installed = LinuxSystem(config_dir + "/state");
    if (!installed) return installed.error();
    if (*installed != (*existing)->system)
      return InstallError("Linux 安装尚未保存所选系统，保留安装记录以便继续");
    std::string path = RecordPath(config_dir);
    if (::unlink(path.c_str()) != 0) return base::PathErr("remove", path, errno);
    return {};
  }
  return InstallError("Linux 安装记录已变化");
}

base::Result<bool> UnstartedInstallation(const std::string& config_dir,
                                         const Installation& record) {
  std::string compact;
  if (auto id = CanonicalUUID(record.id))
    for (char c : *id)
      if (c != '-') compact += c;
  const std::string state = config_dir + "/state";
  const std::string places[] = {
      config_dir + "/macos-guest.json", config_dir + "/windows-guest.json",
      config_dir + "/windows-install-vm.txt", state + "/windows-" + compact,
      state + "/vuvu/mac", state + "/vuvu/base-building", state + "/vuvu/base"};
  for (const auto& p : places) {
    auto st = Lstat(p);
    if (st) return false;
    if (!base::Is(st.error(), base::ErrNotExist())) return base::Fail(st.error());
  }
  return true;
}

base::Error ClearUnstartedInstallation(const std::string& config_dir, const std::string& id) {
  auto existing = LoadInstallation(config_dir);
  if (!existing) return existing.error();
  auto want = CanonicalUUID(id);
  if (!*existing || !want || (*existing)->id != *want) return InstallError("客户机安装选择已改变");
  const Installation& rec = **existing;
  if (rec.system != "macos" && rec.system != "windows-11") {
    auto unstarted = UnstartedInstallation(config_dir, rec);
    if (!unstarted) return unstarted.error();
    if (!*unstarted) return InstallError("已开始创建客户机，请继续原安装");
  }
  if (IsLinuxSystem(rec.system) && rec.HasSource()) {
    if (auto err = ClearLinuxTemplate(config_dir + "/state", *rec.source)) return err;
  }
  std::string path = RecordPath(config_dir);
  if (::unlink(path.c_str()) != 0) return base::PathErr("remove", path, errno);
  return {};
}

}  // namespace tolv::guest::guestos
