/*
 * Files checked local paths under random ids and hands them back once. Register checks the paths
 * and draws the id without the lock, then drops expired entries, makes room and inserts; Take
 * drops expired entries and moves the paths out. Both read the clock once per call under the lock,
 * so one instant governs the whole step. FileSelectionFromDialog joins a dialog's answer to
 * Register and TicketJson.
 */
#include "shell/src/native_bridge/file_selections.h"

#include <sys/stat.h>

#include <memory>
#include <utility>

#include "internal/foundation/platform/random.h"

namespace tolv::shell {

namespace {

constexpr char kCountText[] = "请选择 1 至 100 个文件。";
constexpr char kNotLocalText[] = "请选择本机磁盘上的普通文件，暂不支持网络共享路径。";
constexpr char kUnreadableText[] = "所选文件不存在或无法读取，请重新选择。";
constexpr char kNotRegularText[] = "请选择普通文件，暂不支持文件夹或符号链接。";
constexpr char kTooLargeText[] = "单个文件不能超过 2 GB。";
constexpr char kExpiredText[] = "文件选择已过期，请重新复制或选择文件。";
constexpr char kBrokenLockText[] = "本机文件选择缓存状态异常。";
constexpr char kNoIdText[] = "无法生成文件选择标识，请重试。";

// One path's check; the text of its first failure.
base::Error CheckPath(const std::string& path) {
  // An empty path fails here as well, since it has no leading slash.
  if (!path.starts_with('/')) return base::Error::New(kNotLocalText);
  // A path with a NUL byte cannot name a file; the system call would see a
  // shorter, different path.
  if (path.find('\0') != std::string::npos) return base::Error::New(kUnreadableText);
  // lstat describes a link itself, where stat would follow it and let a link to a regular file
  // through.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Error::New(kUnreadableText);
  // Only regular files: besides folders and links, FIFOs, sockets and
  // devices would block or stream without end when the upload opens them.
  if (!S_ISREG(st.st_mode)) return base::Error::New(kNotRegularText);
  if (static_cast<uint64_t>(st.st_size) > kSelectionMaxFileBytes) {
    return base::Error::New(kTooLargeText);
  }
  return {};
}

}  // namespace

nlohmann::ordered_json TicketJson(const FileSelectionTicket& ticket) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["fileSelection"] = ticket.id;
  j["count"] = ticket.count;
  return j;
}

FileSelectionCache::FileSelectionCache(Clock now)
    : now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      mu_(kBrokenLockText) {}

void FileSelectionCache::DropExpired(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [now](const auto& kv) { return kv.second.expiry <= now; });
}

base::Result<FileSelectionTicket> FileSelectionCache::Register(std::vector<std::string> paths) {
  if (paths.empty() || paths.size() > kSelectionMaxFiles) return base::Fail(kCountText);
  for (const std::string& path : paths) {
    if (base::Error err = CheckPath(path)) return base::Fail(err);
  }

  // Made before the lock so that a failing random source changes nothing.
  auto id = platform::RandomUUID();
  if (!id) return base::Fail(kNoIdText);

  // An exception while this lock is held, for instance from the clock, leaves the mutex refusing
  // later calls.
  auto lock = mu_.Lock();
  if (!lock) return base::Fail(lock.error());
  const auto now = now_();
  DropExpired(now);
  // Room for one is enough, since each filing adds one entry and the map thus never exceeds the
  // limit: with 16 held, one goes and the new one makes 16 again. Among equal expiries the first
  // in id order is chosen.
  if (entries_.size() >= kSelectionsHeld) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.expiry < oldest->second.expiry) oldest = it;
    }
    entries_.erase(oldest);
  }
  // Built before the next line moves the id and the paths away.
  FileSelectionTicket ticket{*id, paths.size()};
  entries_.insert_or_assign(std::move(*id), Entry{std::move(paths), now + kSelectionLifetime});
  return ticket;
}

base::Result<std::vector<std::string>> FileSelectionCache::Take(std::string_view id) {
  if (id.empty()) return base::Fail(kExpiredText);
  auto lock = mu_.Lock();
  if (!lock) return base::Fail(lock.error());
  const auto now = now_();
  DropExpired(now);
  auto it = entries_.find(id);
  if (it == entries_.end()) return base::Fail(kExpiredText);
  // The paths are moved out before erase destroys the entry.
  Entry entry = std::move(it->second);
  entries_.erase(it);
  if (entry.expiry <= now) return base::Fail(kExpiredText);
  return std::move(entry.paths);
}

void InstallFileSelections(AppState& state, FileSelectionCache::Clock now) {
  // A cache already in place stays, so ids handed out earlier remain valid; `now` is then ignored.
  if (!state.core->file_selections) {
    state.core->file_selections = std::make_shared<FileSelectionCache>(std::move(now));
  }
}

base::Result<nlohmann::ordered_json> FileSelectionFromDialog(FileSelectionCache& cache,
                                                             std::vector<std::string> chosen) {
  if (chosen.empty()) return nlohmann::ordered_json{{"canceled", true}};
  auto ticket = cache.Register(std::move(chosen));
  if (!ticket) return base::Fail(ticket.error());
  return TicketJson(*ticket);
}

}  // namespace tolv::shell
