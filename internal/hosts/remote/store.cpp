/*
 * Keeps one directory's host profiles in a single JSON file and guards each read and change with a
 * mutex shared by the stores of that directory. A change takes the lock, loads the list with
 * ReadLocked, edits it in memory and hands it to WriteLocked; those two helpers take no lock
 * themselves, so the caller must hold it. WriteLocked fills a temporary file and renames it over
 * the old one, so a failure before the rename leaves the old list in place. The two imports gather
 * their profiles first and write once, so they take effect whole or not at all.
 */
#include "internal/hosts/remote/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"
#include "internal/hosts/remote/text_util.h"

namespace tolv::hosts::remote {
namespace {

constexpr std::string_view kNotFound = "远程主机配置已不存在";
constexpr std::string_view kOldEntryPrefix = "旧入口 · ";

base::Error HostNotFound() { return Failure("host_not_found", std::string(kNotFound)); }
// Shares the code profile_invalid with Corrupt; only the message tells a readable list with bad
// entries from a file that is broken as a whole.
base::Error ContentInvalid() { return Failure("profile_invalid", "远程主机配置内容无效"); }
base::Error Corrupt() { return Failure("profile_invalid", "远程主机配置损坏，现有文件未修改"); }
base::Error WriteFailed() {
  return Failure("profile_write", "远程主机配置未能保存，现有文件保持不变");
}

// The registry key of a directory: its cleaned absolute path.
std::string LockKey(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) return dir;
  // "/cfg/./a/../b/" normalises to "/cfg/b/", and the loop below strips the slash to give
  // "/cfg/b". The size test keeps the root "/" from becoming empty.
  std::string key = abs.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

std::shared_ptr<std::mutex> LockFor(const std::string& dir) {
  // Entries are never removed: a store made later for the same directory
  // must find the same lock.
  static std::mutex registry_mu;
  // Held by a pointer that is never deleted, so the map is not destroyed at process exit while
  // another thread or a static object may still use it.
  static auto* registry = new std::map<std::string, std::shared_ptr<std::mutex>>();
  std::lock_guard lock(registry_mu);
  auto& slot = (*registry)[LockKey(dir)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// write may take only part of the data, so the loop drops what was written and goes on; a call
// interrupted by a signal is repeated.
base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// dir_ is declared before mu_ and so is initialised first: LockFor must read the member, as the
// parameter has been moved from.
Store::Store(std::string dir) : dir_(std::move(dir)), mu_(LockFor(dir_)) {}

std::string Store::path() const { return dir_ + "/" + std::string(kHostsFileName); }

// The caller holds *mu_. One bad entry fails the whole read, which keeps a later write from
// silently dropping entries.
base::Result<std::vector<HostProfile>> Store::ReadLocked() const {
  const std::string file = path();
  if (base::Error err = platform::CheckPrivateFile(file)) {
    if (base::Is(err, base::ErrNotExist())) return std::vector<HostProfile>{};
    return base::Fail(Failure("profile_permissions", "远程主机配置权限不安全"));
  }
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting for a
  // writer if a FIFO stands there.
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return base::Fail(Failure("profile_read", "无法读取远程主机配置"));
  // The file checked above may have been swapped before the open.
  if (platform::CheckPrivateFd(fd.get())) {
    return base::Fail(Failure("profile_permissions", "远程主机配置权限不安全"));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_size < 0 || st.st_size > kMaxHostsFileBytes) {
    return base::Fail(Failure("profile_invalid", "远程主机配置过大或无法读取"));
  }
  std::string data;
  // Sized to the cap rather than to st_size, so the loop stays within the cap even if the file
  // grows after fstat.
  data.resize(static_cast<size_t>(kMaxHostsFileBytes));
  size_t have = 0;
  while (have < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + have, data.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(Failure("profile_invalid", "远程主机配置过大或无法读取"));
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  data.resize(have);

  HostsFile record;
  if (base::Error err = json::DecodeStrict(data, record)) {
    const auto* decode = base::As<json::DecodeError>(err);
    // A value followed by more text was read whole: its own faults come first.
    bool trailing = decode && decode->type() == json::DecodeError::Type::TrailingData;
    if (!trailing || record.version != 1 || record.hosts.size() > kMaxSavedHosts) {
      return base::Fail(Corrupt());
    }
    return base::Fail(ContentInvalid());
  }
  if (record.version != 1 || record.hosts.size() > kMaxSavedHosts) return base::Fail(Corrupt());
  std::set<std::string, std::less<>> seen;
  for (HostProfile& p : record.hosts) {
    // NormalizeProfile edits p in place, so callers get normalised values whatever the file
    // spelled. insert gives false in second for an id already seen.
    if (NormalizeProfile(p) || p.id.empty() || !seen.insert(p.id).second) {
      return base::Fail(ContentInvalid());
    }
  }
  // A member of a local is not moved implicitly on return; without std::move the vector would be
  // copied.
  return std::move(record.hosts);
}

// The caller holds *mu_, and hosts is the complete new list, not a change to the old one.
base::Error Store::WriteLocked(const std::vector<HostProfile>& hosts) const {
  if (platform::EnsurePrivateDir(dir_)) {
    return Failure("profile_permissions", "无法创建私有远程主机配置目录");
  }
  HostsFile record{1, hosts};
  auto text = json::Encode(record);
  if (!text) return WriteFailed();
  text->push_back('\n');

  unsigned char random[8];
  if (platform::RandomBytes(random, sizeof random)) {
    return Failure("profile_write", "无法保存远程主机配置");
  }
  // The temporary file sits in the same directory because rename replaces a file atomically only
  // within one file system. O_EXCL below refuses a name already in use.
  const std::string tmp =
      dir_ + "/.remote-hosts-" +
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  platform::UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Failure("profile_write", "无法保存远程主机配置");

  bool renamed = false;
  // Reads renamed through a reference when the scope ends, so each early return below removes the
  // temporary file.
  struct RemoveTemp {
    const std::string& tmp;
    const bool& renamed;
    ~RemoveTemp() {
      if (!renamed) ::unlink(tmp.c_str());
    }
  } remove_temp{tmp, renamed};

  // The order matters: the bytes must be flushed and the descriptor closed without error before
  // the rename, or the final name could point at incomplete data after a crash.
  if (platform::ProtectPrivate(fd.get(), false) || WriteAll(fd.get(), *text) ||
      ::fsync(fd.get()) != 0 || fd.Close()) {
    return WriteFailed();
  }
  if (::rename(tmp.c_str(), path().c_str()) != 0) return WriteFailed();
  renamed = true;
  // The new file is in place; making the rename durable is best effort.
  (void)platform::SyncDir(dir_);
  return {};
}

base::Result<std::vector<HostProfile>> Store::List() const {
  std::lock_guard lock(*mu_);
  return ReadLocked();
}

// Searches a private copy after List has released the lock, so the match can be moved out.
base::Result<HostProfile> Store::Get(std::string_view id) const {
  auto hosts = List();
  if (!hosts) return base::Fail(hosts.error());
  for (HostProfile& p : *hosts) {
    if (p.id == id) return std::move(p);
  }
  return base::Fail(HostNotFound());
}

base::Result<HostProfile> Store::Upsert(HostProfile profile) {
  if (base::Error err = NormalizeProfile(profile)) return base::Fail(err);
  std::lock_guard lock(*mu_);
  auto hosts = ReadLocked();
  if (!hosts) return base::Fail(hosts.error());
  if (!profile.id.empty()) {
    auto it = std::find_if(hosts->begin(), hosts->end(),
                           [&](const HostProfile& p) { return p.id == profile.id; });
    if (it == hosts->end()) return base::Fail(HostNotFound());
    *it = profile;
  } else {
    // Checked only when adding, so a full list of 100 can still have its entries replaced.
    if (hosts->size() >= kMaxSavedHosts) {
      return base::Fail(Failure("profile_limit", "最多保存 100 台远程主机"));
    }
    auto id = NewID();
    if (!id) return base::Fail(Failure("profile_write", "无法保存远程主机配置"));
    profile.id = std::move(*id);
    hosts->push_back(profile);
  }
  if (base::Error err = WriteLocked(*hosts)) return base::Fail(err);
  return profile;
}

base::Error Store::Delete(std::string_view id) {
  std::lock_guard lock(*mu_);
  auto hosts = ReadLocked();
  if (!hosts) return hosts.error();
  auto it =
      std::find_if(hosts->begin(), hosts->end(), [&](const HostProfile& p) { return p.id == id; });
  if (it == hosts->end()) return HostNotFound();
  hosts->erase(it);
  return WriteLocked(*hosts);
}

base::Error Store::ImportOnce(const std::vector<std::string>& sources) {
  std::lock_guard lock(*mu_);
  struct stat st {};
  // lstat does not follow links, so even a dangling link counts as an existing file and ends the
  // import.
  if (::lstat(path().c_str(), &st) == 0) return {};
  if (errno != ENOENT) return base::PathErr("lstat", path(), errno);

  std::vector<HostProfile> taken;
  std::map<std::string, HostProfile, std::less<>> by_id;  // the first entry of each id
  for (const std::string& dir : sources) {
    Store source(dir);
    // The registry hands out one mutex per directory key, so equal pointers mean the same
    // directory.
    if (source.mu_ == mu_) continue;  // this store itself: its lock is not re-entrant
    base::Result<std::vector<HostProfile>> hosts;
    {
      std::lock_guard source_lock(*source.mu_);
      hosts = source.ReadLocked();
    }
    // Nothing has been written yet, so one unreadable source leaves the target without a file and
    // the import can be tried again.
    if (!hosts) return hosts.error();
    for (HostProfile& p : *hosts) {
      auto earlier = by_id.find(p.id);
      if (earlier != by_id.end()) {
        if (earlier->second == p) continue;
        auto id = NewID();
        if (!id) return Failure("profile_write", "无法保存远程主机配置");
        p.id = std::move(*id);
        p.host_key.reset();
        std::string name = std::string(kOldEntryPrefix) + p.name;
        // The limit counts bytes, and the prefix alone takes 13 in UTF-8; a name that no longer
        // fits is replaced by the earlier entry's name rather than cut.
        p.name = name.size() > kMaxProfileNameBytes ? earlier->second.name : std::move(name);
      }
      if (taken.size() >= kMaxSavedHosts) {
        return Failure("profile_limit", "已有主机列表合计超过 100 项，请整理后重试；原配置已保留");
      }
      // Copies p into the map, so it must come before the move on the next line.
      by_id.emplace(p.id, p);
      taken.push_back(std::move(p));
    }
  }
  return WriteLocked(taken);
}

base::Result<std::vector<HostProfile>> Store::ImportSSHHosts(std::vector<HostProfile> profiles) {
  if (profiles.empty() || profiles.size() > kMaxSavedHosts) {
    return base::Fail(Failure("ssh_config_selection", "请选择 1 至 100 个 SSH 主机"));
  }
  for (HostProfile& p : profiles) {
    if (!p.id.empty() || p.auth.kind != "agent" || !p.auth.identity_file.empty() || p.host_key) {
      return base::Fail(Failure("ssh_config_selection", "导入只接受未保存的 SSH agent 主机"));
    }
  }
  // Every profile is normalised before the lock is taken, so one invalid entry refuses the batch
  // without touching the file.
  for (HostProfile& p : profiles) {
    if (base::Error err = NormalizeProfile(p)) return base::Fail(err);
  }
  std::lock_guard lock(*mu_);
  auto hosts = ReadLocked();
  if (!hosts) return base::Fail(hosts.error());
  std::vector<HostProfile> added;
  for (HostProfile& p : profiles) {
    const std::string name = AsciiLower(p.name);
    const std::string host = AsciiLower(p.host);
    // hosts grows inside the loop, so a profile is also compared with those added earlier in the
    // same batch.
    bool known = std::any_of(hosts->begin(), hosts->end(), [&](const HostProfile& saved) {
      return AsciiLower(saved.name) == name ||
             (AsciiLower(saved.host) == host && saved.port == p.port && saved.user == p.user);
    });
    if (known) continue;
    auto id = NewID();
    if (!id) return base::Fail(Failure("profile_write", "无法保存远程主机配置"));
    p.id = std::move(*id);
    hosts->push_back(p);
    added.push_back(std::move(p));
  }
  // Counted after known hosts are passed over: 99 saved plus two new make 101 and are refused,
  // while 99 plus one new and one known make 100 and pass.
  if (hosts->size() > kMaxSavedHosts) {
    return base::Fail(Failure("profile_limit", "最多保存 100 台远程主机，现有配置未修改"));
  }
  if (added.empty()) return added;
  if (base::Error err = WriteLocked(*hosts)) return base::Fail(err);
  return added;
}

}  // namespace tolv::hosts::remote
