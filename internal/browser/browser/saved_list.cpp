/*
 * Lists the stored download records as JSON and writes a downloaded stream to a chosen path. The
 * list is rebuilt from the folder on every call: names are filtered, records read and validated
 * one by one, then sorted and cut. A save goes through a temporary file beside the target, and the
 * target's name changes hands only in the final rename, so each earlier failure leaves the old
 * file in place.
 */
#include "internal/browser/browser/saved_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "internal/browser/browser/saved_download.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::browser::browser {

namespace {

constexpr size_t kMaxListed = 100;

}  // namespace

void ServeSavedDownloads(web::ResponseWriter& w, const std::string& profile) {
  const std::string dir = profile + "/" + std::string(kSavedDownloadsDir);
  std::vector<SavedDownload> records;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A missing folder means that nothing has been saved yet, so it falls through to an empty
    // list; other failures are reported.
    if (errno != ENOENT) return web::Error(w, "无法读取已保存的位置", 500);
  } else {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      // An id has 36 characters and ".json" 5, hence 41. This also skips ".", ".." and the lock
      // file.
      if (name.size() != 41 || !name.ends_with(".json")) continue;
      auto rec = ReadSavedDownload(profile, name.substr(0, 36));
      if (rec) records.push_back(std::move(*rec));
    }
    ::closedir(d);
  }
  // RFC 3339 times of one form in UTC sort as text.
  std::stable_sort(records.begin(), records.end(), [](const SavedDownload& a, const SavedDownload& b) {
    return a.saved_at > b.saved_at;
  });
  // Cut only after sorting, since readdir gives no useful order and an earlier cut could drop the
  // newest records.
  if (records.size() > kMaxListed) records.resize(kMaxListed);
  webjson::JSONReply(w, records);
}

base::Error SaveDownloadedStream(const std::string& target, base::Reader& reader,
                                 int64_t declared_length,
                                 const std::function<base::Error()>& before_rename) {
  struct stat st {};
  // lstat looks at a link itself, not at what it points to, so a link is refused here; a target
  // that does not exist passes.
  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return base::Error::New("请选择普通文件保存位置");
  const size_t slash = target.rfind('/');
  // "a.txt" gives ".", "/a.txt" gives "/", and "/d/a.txt" gives "/d".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? target : target.substr(slash + 1);
  char resolved_buf[PATH_MAX];
  if (::realpath(folder.c_str(), resolved_buf) == nullptr) return base::Error::New("无法写入所选文件夹");
  const std::string resolved = resolved_buf;
  // The folder is resolved once, and both the temporary and the final path use the result, so a
  // folder link changed during the copy cannot separate them. The root is special-cased to avoid
  // "//a.txt".
  const std::string final_path = (resolved == "/" ? "" : resolved) + "/" + leaf;
  auto random = platform::RandomHex(8);
  if (!random) return base::Error::New("无法写入所选文件夹");
  const std::string temp = (resolved == "/" ? "" : resolved) + "/.tolv-download-" + *random + ".part";
  // O_EXCL makes the open fail if the name is already there, so an existing file is not truncated.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Error::New("无法写入所选文件夹");
  bool ok = true;
  int64_t copied = 0;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = reader.Read(buf.data(), buf.size());
    if (!n) {
      ok = false;
      break;
    }
    if (*n == 0) break;
    if (platform::WriteFull(fd, buf.data(), *n, temp)) {
      ok = false;
      break;
    }
    copied += static_cast<int64_t>(*n);
  }
  // A negative declared length means that it is unknown, and then any byte count is accepted.
  if (declared_length >= 0 && copied != declared_length) ok = false;
  // Synced before the rename, so the target's name does not come to point at data not yet written
  // out. Sync and close run even after a failed copy, which keeps the descriptor from leaking.
  if (::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    return base::Error::New("保存未完成，原文件未覆盖；请检查空间或连接后重试");
  }
  if (before_rename) {
    if (base::Error err = before_rename()) {
      ::unlink(temp.c_str());
      return err;
    }
  }
  // The target may have become something else meanwhile.
  if (::lstat(final_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    ::unlink(temp.c_str());
    return base::Error::New("请选择普通文件保存位置");
  }
  // Replaces the target in one step: a reader of that name sees either the old file or the
  // complete new one.
  if (::rename(temp.c_str(), final_path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return base::Error::New("无法保存到所选位置，原文件未覆盖");
  }
  return {};
}

}  // namespace tolv::browser::browser
