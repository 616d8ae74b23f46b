/*
 * Keeps one private JSON record per saved download and serialises its stamped writers through a
 * lock file in the same folder. A download id is checked for its form before it becomes part of a
 * file name, and a record read back must agree with the id it was asked for. RememberDownload
 * takes the lock and writes in one call; DownloadListLock splits this so that other work can
 * happen between the two. WriteSavedDownload copies a record without the lock and without a new
 * stamp.
 */
#include "internal/browser/browser/saved_download.h"

#include <chrono>
#include <thread>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/file_lock.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/records/private.h"

namespace tolv::browser::browser {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string StoreDir(const std::string& profile) {
  return profile + "/" + std::string(kSavedDownloadsDir);
}

// How long a writer keeps trying for the store's lock: 41 attempts 25 ms
// apart, about one second.
constexpr int kLockAttempts = 41;
constexpr auto kLockPause = std::chrono::milliseconds(25);

}  // namespace

bool IsDownloadID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    // The dashes follow from the 8-4-4-4-12 groups: 8, 8+1+4 = 13, 18 and 23, for 36 characters in
    // total. As the rest must be hex digits, an accepted id cannot contain a slash or a dot and so
    // cannot lead out of the folder.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !IsHex(id[i])) return false;
  }
  return true;
}

bool IsDownloadName(std::string_view name) {
  // The limit counts bytes, not characters: 341 three-byte characters (1023 bytes) pass, 342 (1026
  // bytes) do not.
  if (name.empty() || name.size() > 1024 || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0' || c == '\r' || c == '\n') return false;
  }
  return true;
}

// Joins the parts without checking id; the callers here run IsDownloadID first.
std::string SavedDownloadPath(const std::string& profile, std::string_view id) {
  return StoreDir(profile) + "/" + std::string(id) + ".json";
}

base::Result<SavedDownload> ReadSavedDownload(const std::string& profile, std::string_view id) {
  if (!IsDownloadID(id)) return base::Fail("下载标识无效");
  // Only the first kSavedDownloadMaxBytes bytes are looked at; a longer
  // record fails to decode.
  auto bytes = records::ReadPrivateBytes(SavedDownloadPath(profile, id), kSavedDownloadMaxBytes);
  if (!bytes) return base::Fail(bytes.error());
  SavedDownload rec;
  if (auto err = json::DecodeLenient(*bytes, rec)) return base::Fail(err);
  // The empty test must come before front(), which is undefined on an empty string.
  if (rec.id != id || rec.path.empty() || rec.path.front() != '/' || !IsDownloadName(rec.name)) {
    return base::Fail("下载位置记录无效");
  }
  return rec;
}

base::Error WriteSavedDownload(const std::string& profile, const SavedDownload& record) {
  if (!IsDownloadID(record.id)) return base::Error::New("下载标识无效");
  if (auto err = platform::EnsurePrivateDir(StoreDir(profile))) return err;
  return records::WritePrivate(SavedDownloadPath(profile, record.id), record);
}

base::Result<DownloadListLock> DownloadListLock::Take(const std::string& profile) {
  // The folder has to exist first, because the lock file is opened inside it.
  if (auto err = platform::EnsurePrivateDir(StoreDir(profile))) return base::Fail(err);
  auto lock = platform::FileLock::Open(StoreDir(profile) + "/.lock");
  if (!lock) return base::Fail(lock.error());
  for (int attempt = 1;; ++attempt) {
    auto err = lock->TryLock(true);
    if (!err) break;
    if (!base::Is(err, platform::ErrLockBusy())) return base::Fail(err);
    // Tested before the pause, so 41 attempts have 40 pauses between them: 40 × 25 ms = 1 s.
    // Errors other than a busy lock end the loop at once.
    if (attempt == kLockAttempts) return base::Fail("下载位置正在更新，请重试");
    std::this_thread::sleep_for(kLockPause);
  }
  DownloadListLock held;
  held.profile_ = profile;
  held.lock_ = std::move(*lock);
  return held;
}

base::Error DownloadListLock::Remember(bool keep_existing, SavedDownload record) const {
  if (!IsDownloadID(record.id)) return base::Error::New("下载标识无效");
  // Only a record that reads back as valid is kept; a damaged one makes the read fail and is
  // overwritten. Keeping and writing both return an empty error, so the caller cannot tell them
  // apart.
  if (keep_existing && ReadSavedDownload(profile_, record.id)) return {};
  record.saved_at = base::FormatRFC3339Nano(std::chrono::system_clock::now());
  return records::WritePrivate(SavedDownloadPath(profile_, record.id), record);
}

base::Error RememberDownload(const std::string& profile, bool keep_existing, SavedDownload record) {
  // Checked before Take, so a bad id neither creates the folder nor waits for the lock.
  if (!IsDownloadID(record.id)) return base::Error::New("下载标识无效");
  auto lock = DownloadListLock::Take(profile);
  if (!lock) return lock.error();
  return lock->Remember(keep_existing, std::move(record));
}

}  // namespace tolv::browser::browser
