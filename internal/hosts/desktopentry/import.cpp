#include "internal/hosts/desktopentry/import.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/browser/browser/saved_download.h"
#include "internal/hosts/desktopentry/local_protocol.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/records/private.h"
#include "internal/hosts/remote/store.h"

namespace tolv::hosts::desktopentry {
namespace {

struct Entry {
  std::string name;
  bool dir = false;
  bool regular = false;
};

// The entries of dir without following links (lstat of each).
base::Result<std::vector<Entry>> List(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    const int code = errno;
    return base::Fail(base::PathErr("open", dir, code));
  }
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
    out.push_back({name, S_ISDIR(st.st_mode), S_ISREG(st.st_mode)});
  }
  ::closedir(d);
  return out;
}

base::Error ImportFrom(const std::string& root, const std::string& config_dir) {
  const std::string downloads = root + "/remote-downloads";
  struct stat st {};
  if (::lstat(downloads.c_str(), &st) != 0) {
    const int code = errno;
    if (code == ENOENT) return {};
    return base::PathErr("lstat", downloads, code);
  }
  if (!S_ISDIR(st.st_mode)) return base::Error::New("旧入口下载记录目录无效");
  auto instances = List(downloads);
  if (!instances) return instances.error();
  for (const Entry& inst : *instances) {
    if (!inst.dir || !IsHex64(inst.name)) continue;
    const std::string inst_dir = downloads + "/" + inst.name;
    auto records = List(inst_dir + "/" + std::string(browser::browser::kSavedDownloadsDir));
    if (!records) {
      if (base::Is(records.error(), base::ErrNotExist())) continue;
      return records.error();
    }
    const std::string target_profile = config_dir + "/remote-downloads/" + inst.name;
    for (const Entry& rec : *records) {
      std::string_view id = rec.name;
      if (id.size() > 4 && id.ends_with(".json")) id.remove_suffix(5);
      if (!rec.regular || !browser::browser::IsDownloadID(id)) continue;
      auto src = browser::browser::ReadSavedDownload(inst_dir, id);
      if (!src || src->instance_id != inst.name) continue;
      auto dst = browser::browser::ReadSavedDownload(target_profile, id);
      if (dst) {
        auto src_at = base::ParseRFC3339(src->saved_at);
        auto dst_at = base::ParseRFC3339(dst->saved_at);
        // A source without a readable time is not newer than anything.
        if (!src_at || (dst_at && *src_at <= *dst_at)) continue;
      } else if (!base::Is(dst.error(), base::ErrNotExist())) {
        return dst.error();
      }
      if (auto err = browser::browser::WriteSavedDownload(target_profile, *src)) return err;
    }
  }
  return {};
}

}  // namespace

std::string DesktopConfigPath(const std::string& config_path) {
  auto slash = config_path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : config_path.substr(0, slash);
  if (dir.empty()) dir = "/";
  return (dir == "/" ? "" : dir) + "/desktop-entry/config.json";
}

base::Error ImportDesktopConnections(const std::string& source, const std::string& config_dir) {
  remote::Store store(config_dir);
  if (auto err = store.ImportOnce({source, source + "/client"})) return err;
  const std::string marker = config_dir + "/" + kDownloadsImportedName;
  base::Error check = platform::CheckPrivateFile(marker);
  if (!check) return {};
  if (!base::Is(check, base::ErrNotExist())) return check;
  for (const std::string& root : {source, source + "/client"}) {
    if (auto err = ImportFrom(root, config_dir)) return err;
  }
  return platform::WritePrivateFile(marker, "{}\n");
}

}  // namespace tolv::hosts::desktopentry
