// The file-system handlers behind both folder shares.
//
// One Handlers object serves one stream. Every request path is first mapped
// to a path relative to the folder (Rel); a path that leaves the folder is
// refused. Reads of the confined share go through the folder's rooted view,
// which follows links while they stay inside; every change, and every
// request of the cloud share, is opened below the folder without following
// any link (platform::Resolve::kNoLinks) and is checked afterwards from the
// opened descriptor's final path. Names that are written must be
// Windows-safe and must not lie under a read-only name.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/platform/rooted_dir.h"
#include "internal/sharing/folders/names.h"
#include "internal/sharing/folders/relay.h"
#include "internal/sharing/sftp/request.h"

namespace tolv::sharing::folders {

class ShareFile;

// The owner that chown requests may name.
struct Owner {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// "path escapes from parent": a read that would leave the folder through a
// link or "..".
const base::Error& ErrEscapes();
// "too many open project files": every cloud slot of the process is taken.
const base::Error& ErrTooManyProjectFiles();

// The process-wide pool of cloud slots: every open cloud file and listing
// holds one. Taking never waits.
class CloudSlots {
 public:
  static constexpr int kSlots = 128;
  static bool TryTake();
  static void Give();
  static int InUse();
};

struct HandlersOptions {
  bool cloud = false;
  bool readonly = false;
  std::vector<std::string> readonly_names;
  std::optional<Owner> owner;
  // The relay's clock; the system clock when empty.
  Relay::Now now;
};

class Handlers : public sftp::FileReader,
                 public sftp::FileWriter,
                 public sftp::OpenFileWriter,
                 public sftp::FileCmder,
                 public sftp::PosixRenameFileCmder,
                 public sftp::StatVFSFileCmder,
                 public sftp::FileLister,
                 public sftp::LstatFileLister,
                 public sftp::ReadlinkFileLister,
                 public sftp::RealPathFileLister {
 public:
  // The confined share of `folder`; links in the folder's own path are
  // followed. A failure is "open <folder>: <cause>".
  static base::Result<std::unique_ptr<Handlers>> OpenConfined(const std::string& folder,
                                                              HandlersOptions opts);
  // The cloud share of an absolute, clean folder reached from "/" without
  // any link; anything else is "permission denied".
  static base::Result<std::unique_ptr<Handlers>> OpenCloud(const std::string& folder,
                                                           bool readonly);

  sftp::Handlers Slots() { return sftp::Handlers{this, this, this, this}; }

  base::Result<std::shared_ptr<sftp::ReaderAt>> Fileread(const sftp::Request& r) override;
  base::Result<std::shared_ptr<sftp::WriterAt>> Filewrite(const sftp::Request& r) override;
  base::Result<std::shared_ptr<sftp::WriterAtReaderAt>> OpenFile(const sftp::Request& r) override;
  base::Error Filecmd(const sftp::Request& r) override;
  base::Error PosixRename(const sftp::Request& r) override;
  base::Result<sftp::StatVFS> Statvfs(const sftp::Request& r) override;
  base::Result<std::shared_ptr<sftp::ListerAt>> Filelist(const sftp::Request& r) override;
  base::Result<std::shared_ptr<sftp::ListerAt>> Lstat(const sftp::Request& r) override;
  base::Result<std::string> Readlink(const std::string& path) override;
  base::Result<std::string> RealPath(const std::string& path) override;

  // The folder-relative path of a request path ("." for the folder), or
  // EACCES when it lies outside.
  base::Result<std::string> Rel(const std::string& path) const;
  const std::string& root_path() const { return root_path_; }
  bool cloud() const { return cloud_; }
  Relay& relay() { return relay_; }
  // Whether st describes the folder itself (cloud share identity check).
  bool IsFolder(const struct stat& st) const;

  // Closes the folder.
  base::Error Close();

 private:
  Handlers(platform::RootedDir dir, std::string root_path, HandlersOptions opts);

  // Refuses unless rel may be written: a writable share, no read-only name,
  // a Windows-safe name and, in the cloud share, not the folder itself.
  base::Result<std::string> WritableRel(const std::string& path) const;
  // The containment check of an opened descriptor: inside the folder and
  // under no read-only name.
  base::Error CheckFd(int fd) const;
  // Path mapping of the cloud share, reads included: inside and
  // Windows-safe.
  base::Result<std::string> Accessible(const std::string& path) const;

  base::Result<platform::UniqueFd> OpenForRead(const std::string& rel, struct stat* st) const;
  base::Result<std::shared_ptr<ShareFile>> OpenWritable(const sftp::Request& r, bool take_slot);
  base::Result<std::shared_ptr<ShareFile>> OpenReadable(const sftp::Request& r, bool take_slot);
  base::Result<std::shared_ptr<sftp::ListerAt>> StatPath(const std::string& path, bool follow);

  base::Error Remove(const sftp::Request& r);
  base::Error Mkdir(const sftp::Request& r);
  base::Error Rename(const sftp::Request& r, bool replace);
  base::Error Link(const sftp::Request& r);
  // The two ends of a rename or hard link, both writable and checked: the
  // source's parent and name (the source itself is opened and checked too),
  // the target's parent and name, and the target opened without following
  // links (ENOENT when it does not exist yet).
  struct TwoEnds {
    std::pair<platform::UniqueFd, std::string> src;
    std::pair<platform::UniqueFd, std::string> target;
    base::Result<platform::UniqueFd> existing;
  };
  base::Result<TwoEnds> OpenTwoEnds(const sftp::Request& r) const;
  base::Error Setstat(const sftp::Request& r);
  base::Error SetstatByPath(const sftp::Request& r);
  base::Error CheckOwner(const sftp::Request& r, const std::string& path) const;
  base::Error ApplyAttrs(int fd, const sftp::Request& r, const std::string& path) const;
  bool IsNoopTimes(const sftp::Request& r) const;
  bool IsOpenAt(int fd, const std::string& path) const;

  platform::RootedDir dir_;
  std::string root_path_;
  bool cloud_;
  bool readonly_;
  ReadonlyNames readonly_names_;
  std::optional<Owner> owner_;
  Relay relay_;
};

}  // namespace tolv::sharing::folders
