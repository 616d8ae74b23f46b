/*
 * Serves SFTP requests from a directory tree that is reached through a RootedDir. Serve receives
 * and decodes packets on one thread, numbers them and submits them to the PacketManager, which
 * calls Work for each; Work passes the request to Handle and marshals the reply, which goes out
 * through the connection's Send. Client paths pass through ClientPath and Rel before they touch
 * the root. Open files live in a map keyed by handle, shared by the requests under files_mu. A
 * server is made by Open, and Serve may run once.
 */
#include "internal/sharing/sftp/plain_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/rooted_dir.h"
#include "internal/sharing/sftp/dispatch.h"
#include "internal/sharing/sftp/longname.h"
#include "internal/sharing/sftp/packets.h"
#include "internal/sharing/sftp/server.h"
#include "internal/sharing/sftp/server_conn.h"

namespace tolv::sharing::sftp {

namespace {

using platform::Resolve;
using platform::UniqueFd;

// The most directory entries one name reply carries; a client repeats its request for the rest.
constexpr size_t kReaddirBatch = 128;

// Keeps whole seconds of the modification time and drops the nanoseconds. The mode is passed on
// with its file type bits.
FileInfo InfoOf(std::string name, const struct stat& st) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.size = st.st_size;
  fi.mode = st.st_mode;
  fi.mtime = std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec));
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  return fi;
}

// Expects a cleaned path: "/a/b" gives "b", and the root gives "/" because cutting after its slash
// would leave nothing.
std::string BaseName(const std::string& p) {
  if (p == "/") return p;
  return p.substr(p.rfind('/') + 1);
}

// An open file or directory of the plain server.
class PlainFile {
 public:
  PlainFile(UniqueFd fd, std::string name, bool dir)
      : fd_(std::move(fd)), name_(std::move(name)), dir_(dir) {}
  // Closes the duplicate descriptor that the stream owns; fd_ closes the original by itself.
  ~PlainFile() {
    if (stream_ != nullptr) ::closedir(stream_);
  }

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  bool is_dir() const { return dir_; }

  // Up to n entries that follow the last ones handed out, links not
  // followed; base::ErrEOF() once none are left.
  base::Result<std::vector<FileInfo>> Readdir(size_t n) {
    // The stream's position belongs to the handle, so two requests on the same handle must take
    // turns or they would share out entries at random.
    std::lock_guard lock(mu_);
    if (!dir_) return base::Fail(base::PathErr("readdirent", name_, ENOTDIR));
    if (stream_ == nullptr) {
      // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate
      // keeps fd_ valid for other requests and avoids closing the same descriptor twice.
      int dup = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
      if (dup < 0) return base::Fail(base::PathErr("readdirent", name_, errno));
      stream_ = ::fdopendir(dup);
      if (stream_ == nullptr) {
        // Saved first, since close may overwrite errno.
        int code = errno;
        ::close(dup);
        return base::Fail(base::PathErr("readdirent", name_, code));
      }
    }
    std::vector<FileInfo> out;
    while (out.size() < n) {
      // readdir returns null both at the end and on failure, and errno alone tells them apart. It
      // is cleared in each round because the fstatat below may have set it.
      errno = 0;
      struct dirent* e = ::readdir(stream_);
      if (e == nullptr) {
        if (errno != 0) return base::Fail(base::PathErr("readdirent", name_, errno));
        break;
      }
      std::string entry = e->d_name;
      // Skipped entries do not count towards n, so the batch is filled up with others.
      if (entry == "." || entry == "..") continue;
      struct stat st {};
      // Looks the entry up from the open directory and not by its path, so renaming the directory
      // meanwhile does no harm.
      if (::fstatat(::dirfd(stream_), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed meanwhile
        return base::Fail(base::PathErr("lstat", name_ + "/" + entry, errno));
      }
      out.push_back(InfoOf(std::move(entry), st));
    }
    // A last short batch is handed out first and the end is told by the next call: with 130
    // entries and n = 128 the calls give 128, then 2, then ErrEOF.
    if (out.empty()) return base::Fail(base::ErrEOF());
    return out;
  }

 private:
  UniqueFd fd_;
  std::string name_;
  bool dir_;
  std::mutex mu_;
  DIR* stream_ = nullptr;
};

}  // namespace

struct PlainServer::Impl {
  Impl(web::Conn& c, platform::RootedDir r, PlainServerOptions o)
      : conn(c), root(std::move(r)), options(std::move(o)) {}

  ServerConn conn;
  platform::RootedDir root;
  PlainServerOptions options;
  std::unique_ptr<PacketManager> pkt_mgr;

  // Guards handle_count and files.
  std::shared_mutex files_mu;
  // Counts up and is not wound back when a file is closed, so an old handle does not come to mean
  // another file.
  int64_t handle_count = 0;
  std::map<std::string, std::shared_ptr<PlainFile>> files;

  OsIdLookup names;
  // Guards served, so that of two calls to Serve at the same time just one goes on.
  std::mutex serve_mu;
  bool served = false;

  void Debug(const std::string& line) {
    if (options.debug) options.debug(line);
  }

  // The client path made absolute against the working directory and cleaned.
  std::string ClientPath(const std::string& p) const {
    // The slash put in front makes the path rooted, so ".." elements that would climb above the
    // root are dropped. With the working directory "/home", "../../x" becomes "/home/../../x" and
    // cleans to "/x", and an empty path gives "/home".
    std::string joined = p;
    if (p.empty() || p[0] != '/') {
      joined = (options.work_dir.empty() ? std::string("/") : options.work_dir) + "/" + p;
    }
    return CleanSlashPath("/" + joined);
  }
  // Needs the output of ClientPath. Calls on the root take relative paths, so "/a/b" becomes "a/b"
  // and "/" becomes ".".
  static std::string Rel(const std::string& client_path) {
    return client_path == "/" ? std::string(".") : client_path.substr(1);
  }

  // Numbers the file and stores it under one exclusive lock, so two opens cannot get the same
  // handle. The first handle is "1".
  std::string AddFile(std::shared_ptr<PlainFile> f) {
    std::unique_lock lock(files_mu);
    std::string handle = std::to_string(++handle_count);
    files[handle] = std::move(f);
    return handle;
  }
  // Gives back a shared pointer, so a request goes on using its file even if a close removes the
  // handle meanwhile. An unknown handle gives null.
  std::shared_ptr<PlainFile> GetFile(const std::string& handle) {
    std::shared_lock lock(files_mu);
    auto it = files.find(handle);
    return it == files.end() ? nullptr : it->second;
  }
  // Takes the file out of the map; its descriptor is closed when the last request still using it
  // lets go. Closing the same handle again gives EBADF.
  base::Error CloseFile(const std::string& handle) {
    std::unique_lock lock(files_mu);
    auto it = files.find(handle);
    if (it == files.end()) return base::Errno(EBADF);
    files.erase(it);
    return {};
  }

  // Opens the path and asks the descriptor for its status. Without follow the final link itself is
  // opened and described, which is the difference between a stat and an lstat request.
  base::Result<struct stat> StatPath(const std::string& path, bool follow) {
    auto fd = root.OpenPath(-1, Rel(path), Resolve::kInRoot, !follow);
    if (!fd) return base::Fail(base::PathErr(follow ? "stat" : "lstat", path, fd.error()));
    auto st = platform::Fstat(fd->get());
    if (!st) return base::Fail(base::PathErr(follow ? "stat" : "lstat", path, st.error()));
    return *st;
  }

  // Takes the result of a stat as it is, so callers can pass on a failure and have it turned into
  // a status reply.
  Reply Attrs(uint32_t id, const std::string& name, const base::Result<struct stat>& st) {
    if (!st) return StatusReplyFor(id, st.error());
    auto [flags, fs] = FileStatFromInfo(InfoOf(name, *st));
    return AttrsReply{id, flags, std::move(fs)};
  }

  Reply Open(const OpenPacket& p) {
    const std::string path = ClientPath(p.path);
    const bool read = p.pflags & kOpenRead;
    const bool write = p.pflags & kOpenWrite;
    // An open has to ask for reading or writing; the remaining flags do not make sense alone.
    if (!read && !write) return StatusReplyFor(p.id, base::Errno(EINVAL));
    mode_t mode = 0644;
    // flags tells which attributes came along, whereas pflags holds the open mode. Without
    // permissions the mode stays 0644 and the attributes are not decoded.
    if (p.flags & kAttrPermissions) {
      auto st = p.UnmarshalFileStat(p.flags);
      if (!st) return StatusReplyFor(p.id, st.error());
      // Keeps the nine permission bits, so set-id and sticky bits from the client do not reach a
      // new file: 04755 becomes 0755.
      mode = st->mode & 0777;
    }
    UniqueFd fd;
    bool dir = false;
    if (write || (p.pflags & (kOpenCreat | kOpenTrunc))) {
      int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
      if (p.pflags & kOpenCreat) flags |= O_CREAT;
      if (p.pflags & kOpenExcl) flags |= O_EXCL;
      // The directory is opened first and the last element is then opened relative to it, so both
      // steps speak of the same directory even if it is renamed between them.
      auto parent = root.OpenParent(Rel(path), Resolve::kInRoot);
      if (!parent) return StatusReplyFor(p.id, base::PathErr("open", path, parent.error()));
      auto opened = root.OpenWrite(parent->first.get(), parent->second, flags, mode, nullptr);
      if (!opened) return StatusReplyFor(p.id, base::PathErr("open", path, opened.error()));
      if ((p.pflags & kOpenTrunc) && ::ftruncate(opened->get(), 0) != 0) {
        return StatusReplyFor(p.id, base::PathErr("truncate", path, errno));
      }
      fd = std::move(*opened);
    } else {
      struct stat st {};
      auto opened = root.OpenRead(-1, Rel(path), Resolve::kInRoot, &st);
      if (!opened) return StatusReplyFor(p.id, base::PathErr("open", path, opened.error()));
      fd = std::move(*opened);
      // A plain open may also hit a directory, and the flag lets the handle be used for Readdir.
      dir = S_ISDIR(st.st_mode);
    }
    // A handle is given out after all steps have worked, so a failed open leaves nothing in the
    // map.
    return HandleReply{p.id, AddFile(std::make_shared<PlainFile>(std::move(fd), path, dir))};
  }

  Reply Opendir(const OpendirPacket& p) {
    const std::string path = ClientPath(p.path);
    auto st = StatPath(path, true);
    if (!st) return StatusReplyFor(p.id, st.error());
    // Checked before the open, so that something other than a directory is answered without being
    // opened.
    if (!S_ISDIR(st->st_mode)) return StatusReplyFor(p.id, base::PathErr("open", path, ENOTDIR));
    struct stat opened_st {};
    auto fd = root.OpenRead(-1, Rel(path), Resolve::kInRoot, &opened_st);
    if (!fd) return StatusReplyFor(p.id, base::PathErr("open", path, fd.error()));
    // Checked again on the open descriptor, because the name may have come to mean something else
    // since the stat.
    if (!S_ISDIR(opened_st.st_mode)) {
      return StatusReplyFor(p.id, base::PathErr("open", path, ENOTDIR));
    }
    return HandleReply{p.id, AddFile(std::make_shared<PlainFile>(std::move(*fd), path, true))};
  }

  Reply Read(const ReadPacket& p) {
    auto f = GetFile(p.handle);
    if (!f) return StatusReplyFor(p.id, base::Errno(EBADF));
    // A client may ask for more than one reply carries. With a limit of 32768 a request for 65536
    // gets at most 32768 bytes, and the client asks again for the rest.
    size_t n = std::min(p.len, options.max_tx_packet);
    DataReply reply(p.id, n);
    auto space = reply.space();
    size_t got = 0;
    while (got < n) {
      // pread takes its offset with the call and leaves the descriptor's position alone, so reads
      // on the same handle do not disturb each other. The data lands directly in the reply's
      // buffer.
      ssize_t r = ::pread(f->fd(), space.data() + got, n - got, static_cast<off_t>(p.offset + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return StatusReplyFor(p.id, base::PathErr("read", f->name(), errno));
      }
      // The end of the file: whatever has been read so far goes out as a short reply.
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    // EOF is reported when bytes were asked for and none were found. A request for 0 bytes gets an
    // empty data reply.
    if (got == 0 && n > 0) return StatusReplyFor(p.id, base::ErrEOF());
    reply.Truncate(got);
    return reply;
  }

  Reply Write(const WritePacket& p) {
    auto f = GetFile(p.handle);
    if (!f) return StatusReplyFor(p.id, base::Errno(EBADF));
    size_t done = 0;
    while (done < p.data.size()) {
      // pwrite may take fewer bytes than offered, so the loop goes on from p.offset + done until
      // all are written. Empty data skips the loop and succeeds.
      ssize_t r = ::pwrite(f->fd(), p.data.data() + done, p.data.size() - done,
                           static_cast<off_t>(p.offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        // Bytes written by earlier rounds stay in the file even though the client gets an error.
        return StatusReplyFor(p.id, base::PathErr("write", f->name(), errno));
      }
      done += static_cast<size_t>(r);
    }
    return StatusReplyFor(p.id, {});
  }

  Reply Readdir(const ReaddirPacket& p) {
    auto f = GetFile(p.handle);
    if (!f) return StatusReplyFor(p.id, base::Errno(EBADF));
    auto entries = f->Readdir(kReaddirBatch);
    // The end of the directory also comes this way, as an error that becomes a status reply.
    if (!entries) return StatusReplyFor(p.id, entries.error());
    NameReply reply{p.id, {}};
    for (const FileInfo& fi : *entries) {
      reply.entries.push_back(NameEntryFor(fi, RunLs(&names, fi)));
    }
    return reply;
  }

  // Size, permissions, owner and times, in that order, stopping at the
  // first error.
  base::Error SetAttrs(int fd, const std::string& path, uint32_t flags, const AttrsValue& attrs,
                       const struct stat& st) {
    std::string_view raw;
    if (auto* s = std::get_if<std::string>(&attrs)) raw = *s;
    // A request from the wire keeps its attributes as raw bytes. They are decoded here before
    // anything is changed, so malformed attributes leave the file as it was.
    auto fs = UnmarshalFileStat(flags, raw);
    if (!fs) return fs.error();
    if (flags & kAttrSize) {
      // Only a regular file is truncated: reopening anything else for
      // writing could block (a FIFO) or reach a device.
      if (!S_ISREG(st.st_mode)) {
        return base::PathErr("truncate", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
      }
      if (base::Error err = platform::Truncate(fd, fs->size)) {
        return base::PathErr("truncate", path, err);
      }
    }
    if (flags & kAttrPermissions) {
      if (base::Error err = platform::Chmod(fd, fs->mode & 0777)) {
        return base::PathErr("chmod", path, err);
      }
    }
    // Changing the owner is refused. Size and permissions from the same request have been applied
    // by now, and the times are no longer reached.
    if (flags & kAttrUidGid) return base::PathErr("chown", path, ErrNotSupportedByHost());
    if (flags & kAttrAcModTime) {
      if (base::Error err = platform::SetTimes(fd, fs->atime, fs->mtime)) {
        return base::PathErr("chtimes", path, err);
      }
    }
    return {};
  }

  Reply Setstat(const SetstatPacket& p) {
    const std::string path = ClientPath(p.path);
    // The last argument is false, so a final link is followed and its target is changed, unlike in
    // Readlink.
    auto fd = root.OpenPath(-1, Rel(path), Resolve::kInRoot, false);
    if (!fd) return StatusReplyFor(p.id, base::PathErr("setstat", path, fd.error()));
    auto st = platform::Fstat(fd->get());
    if (!st) return StatusReplyFor(p.id, base::PathErr("setstat", path, st.error()));
    // Status and changes go through one descriptor, so they concern the same file even if the path
    // is replaced meanwhile.
    return StatusReplyFor(p.id, SetAttrs(fd->get(), path, p.flags, p.attrs, *st));
  }

  Reply Fsetstat(const FsetstatPacket& p) {
    auto f = GetFile(p.handle);
    if (!f) return StatusReplyFor(p.id, base::Errno(EBADF));
    auto st = platform::Fstat(f->fd());
    if (!st) return StatusReplyFor(p.id, base::PathErr("fsetstat", f->name(), st.error()));
    // The name stored at the open serves the error texts; the file itself is reached by its
    // descriptor.
    return StatusReplyFor(p.id, SetAttrs(f->fd(), f->name(), p.flags, p.attrs, *st));
  }

  // Opens the directory that holds the last element and gives that element's name beside it.
  // Callers act on the pair, so op is there to label the error.
  base::Result<std::pair<UniqueFd, std::string>> Parent(const char* op, const std::string& path) {
    auto parent = root.OpenParent(Rel(path), Resolve::kInRoot);
    if (!parent) return base::Fail(base::PathErr(op, path, parent.error()));
    return parent;
  }

  base::Error Remove(const std::string& path) {
    auto parent = Parent("remove", path);
    if (!parent) return parent.error();
    base::Error err = platform::UnlinkAt(parent->first.get(), parent->second, false);
    // Unlinking a directory fails with EISDIR or EPERM depending on the platform, so both lead to
    // a second try as a directory. A directory with entries then reports that error, while a file
    // that gave EPERM answers ENOTDIR here and keeps its EPERM.
    if (err && base::IsErrno(err, {EISDIR, EPERM})) {
      base::Error dir_err = platform::UnlinkAt(parent->first.get(), parent->second, true);
      // A directory gives the directory's answer; a file the unlink's.
      if (!dir_err || !base::IsErrno(dir_err, {ENOTDIR})) err = dir_err;
    }
    return err ? base::PathErr("remove", path, err) : base::Error();
  }

  base::Error Rename(const std::string& from, const std::string& to) {
    // Both parent directories are opened before the rename, so a missing one fails with nothing
    // moved.
    auto a = Parent("rename", from);
    if (!a) return a.error();
    auto b = Parent("rename", to);
    if (!b) return b.error();
    base::Error err =
        platform::RenameAt(a->first.get(), a->second, b->first.get(), b->second, false);
    return err ? base::PathErr("rename", from, err) : base::Error();
  }

  base::Error Link(const std::string& existing, const std::string& link) {
    auto a = Parent("link", existing);
    if (!a) return a.error();
    auto b = Parent("link", link);
    if (!b) return b.error();
    // Works on the two open parents and the last names. The error names the existing path; trouble
    // with the new link's directory was reported above under the link's path.
    base::Error err = platform::LinkAt(a->first.get(), a->second, b->first.get(), b->second);
    return err ? base::PathErr("link", existing, err) : base::Error();
  }

  base::Error Symlink(const std::string& target, const std::string& link) {
    // The target text is stored as sent; cutting it at a NUL byte would
    // store another one.
    if (target.find('\0') != std::string::npos) return base::PathErr("symlink", link, EINVAL);
    auto parent = Parent("symlink", link);
    if (!parent) return parent.error();
    // The target is not resolved or checked for existence, so a link may point at nothing. The
    // link's own name is created inside the opened parent.
    if (::symlinkat(target.c_str(), parent->first.get(), parent->second.c_str()) != 0) {
      return base::PathErr("symlink", link, errno);
    }
    return {};
  }

  Reply Readlink(const ReadlinkPacket& p) {
    const std::string path = ClientPath(p.path);
    // The last argument is true: the link itself is opened, since following it would leave nothing
    // to read.
    auto fd = root.OpenPath(-1, Rel(path), Resolve::kInRoot, true);
    if (!fd) return StatusReplyFor(p.id, base::PathErr("readlink", path, fd.error()));
    auto target = platform::ReadLinkFd(fd->get());
    if (!target) return StatusReplyFor(p.id, base::PathErr("readlink", path, target.error()));
    // The target fills both the name and the long name, and flags 0 means that no attributes
    // follow.
    return NameReply{p.id, {NameEntry{*target, *target, 0, {}}}};
  }

  Reply Extended(const ExtendedPacket& p) {
    // An extension with an unknown name arrives here because Serve lets it through, and it is
    // answered as unsupported while the connection goes on.
    if (!p.specific) return StatusReplyFor(p.id, ErrOpUnsupported());
    return std::visit(
        [&](const auto& s) -> Reply {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, PosixRenamePacket>) {
            return StatusReplyFor(p.id, Rename(ClientPath(s.oldpath), ClientPath(s.newpath)));
          } else if constexpr (std::is_same_v<T, HardlinkPacket>) {
            return StatusReplyFor(p.id, Link(ClientPath(s.oldpath), ClientPath(s.newpath)));
          } else if constexpr (std::is_same_v<T, StatVFSPacket>) {
            return StatusReplyFor(p.id, base::Errno(ENOTSUP));
          } else {
            // What remains is the fsync request. A new extension type needs a branch of its own
            // above, or it would be compiled as a sync if it has a handle.
            auto f = GetFile(s.handle);
            if (!f) return StatusReplyFor(p.id, base::Errno(EBADF));
            base::Error err = platform::Sync(f->fd());
            return StatusReplyFor(p.id, err ? base::PathErr("sync", f->name(), err) : err);
          }
        },
        *p.specific);
  }

  Reply Handle(const RequestPacket& packet) {
    const uint32_t id = PacketId(packet);
    // Tested before the request is dispatched, so a refused one gets EPERM without its path or
    // handle being looked at.
    if (options.readonly && ChangesFileSystem(packet)) {
      return StatusReplyFor(id, base::Errno(EPERM));
    }
    return std::visit(
        [&](const auto& p) -> Reply {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, InitPacket>) {
            // The answer does not depend on the version the client named.
            return VersionReply{kProtocolVersion, AdvertisedExtensions()};
          } else if constexpr (std::is_same_v<T, OpenPacket>) {
            return Open(p);
          } else if constexpr (std::is_same_v<T, OpendirPacket>) {
            return Opendir(p);
          } else if constexpr (std::is_same_v<T, ClosePacket>) {
            return StatusReplyFor(id, CloseFile(p.handle));
          } else if constexpr (std::is_same_v<T, ReadPacket>) {
            return Read(p);
          } else if constexpr (std::is_same_v<T, WritePacket>) {
            return Write(p);
          } else if constexpr (std::is_same_v<T, ReaddirPacket>) {
            return Readdir(p);
          } else if constexpr (std::is_same_v<T, StatPacket>) {
            std::string path = ClientPath(p.path);
            return Attrs(id, BaseName(path), StatPath(path, true));
          } else if constexpr (std::is_same_v<T, LstatPacket>) {
            std::string path = ClientPath(p.path);
            return Attrs(id, BaseName(path), StatPath(path, false));
          } else if constexpr (std::is_same_v<T, FstatPacket>) {
            auto f = GetFile(p.handle);
            if (!f) return StatusReplyFor(id, base::Errno(EBADF));
            auto st = platform::Fstat(f->fd());
            if (!st) return StatusReplyFor(id, base::PathErr("stat", f->name(), st.error()));
            return Attrs(id, BaseName(f->name()), *st);
          } else if constexpr (std::is_same_v<T, SetstatPacket>) {
            return Setstat(p);
          } else if constexpr (std::is_same_v<T, FsetstatPacket>) {
            return Fsetstat(p);
          } else if constexpr (std::is_same_v<T, RemovePacket> || std::is_same_v<T, RmdirPacket>) {
            // Remove and rmdir share one method, which finds out by itself whether the name is a
            // directory.
            return StatusReplyFor(id, Remove(ClientPath(p.path)));
          } else if constexpr (std::is_same_v<T, MkdirPacket>) {
            std::string path = ClientPath(p.path);
            auto parent = Parent("mkdir", path);
            if (!parent) return StatusReplyFor(id, parent.error());
            // The mode is 0755 whatever attributes the request carries.
            base::Error err = platform::MkdirAt(parent->first.get(), parent->second, 0755);
            return StatusReplyFor(id, err ? base::PathErr("mkdir", path, err) : err);
          } else if constexpr (std::is_same_v<T, RenamePacket>) {
            return StatusReplyFor(id, Rename(ClientPath(p.oldpath), ClientPath(p.newpath)));
          } else if constexpr (std::is_same_v<T, SymlinkPacket>) {
            // Just the link's path goes through ClientPath; the target is kept as sent, so a
            // relative one stays relative.
            return StatusReplyFor(id, Symlink(p.targetpath, ClientPath(p.linkpath)));
          } else if constexpr (std::is_same_v<T, ReadlinkPacket>) {
            return Readlink(p);
          } else if constexpr (std::is_same_v<T, RealpathPacket>) {
            // Worked out from the text alone with no file looked up, so a path that does not exist
            // gets an answer too. "." gives the working directory.
            std::string path = ClientPath(p.path);
            return NameReply{id, {NameEntry{path, path, 0, {}}}};
          } else {
            return Extended(p);
          }
        },
        packet);
  }

  // Turns whatever a handler throws into a failure reply with the request's id, so one failing
  // request still gets its answer. The id is read before the try so that the handlers have it.
  WirePacket Work(OrderedRequest& o) {
    uint32_t id = PacketId(o.in.packet);
    try {
      return MarshalPacket(Handle(o.in.packet));
    } catch (const std::exception& e) {
      return MarshalPacket(StatusReply{
          id,
          StatusError{kFxFailure, std::string("sftp server: internal error: ") + e.what(), ""}});
    } catch (...) {
      return MarshalPacket(StatusReply{
          id, StatusError{kFxFailure, "sftp server: internal error: unknown fault", ""}});
    }
  }
};

PlainServer::PlainServer() = default;

PlainServer::~PlainServer() {
  // Goes first because members are destroyed in reverse order, which would take the file map and
  // its lock away while the manager, declared before them, still exists.
  if (impl_) impl_->pkt_mgr.reset();
}

base::Result<std::unique_ptr<PlainServer>> PlainServer::Open(web::Conn& conn,
                                                             const std::string& root,
                                                             PlainServerOptions options) {
  auto dir = platform::RootedDir::Open(root);
  if (!dir) return base::Fail(base::PathErr("open", root, dir.error()));
  // Small limits are raised: 1000 becomes 32768, while 100000 stays.
  if (options.max_tx_packet < 32768) options.max_tx_packet = 32768;
  // Brings the directory into the form ClientPath expects: "docs/../pub/" becomes "/pub". An empty
  // one stays empty and is taken as "/" there.
  if (!options.work_dir.empty()) options.work_dir = CleanSlashPath("/" + options.work_dir);
  std::unique_ptr<PlainServer> s(new PlainServer());
  s->impl_ = std::make_unique<Impl>(conn, std::move(*dir), std::move(options));
  // The callback keeps this pointer. Impl lives on the heap, so its address holds when the
  // unique_ptr that owns the server is moved.
  Impl* im = s->impl_.get();
  im->pkt_mgr = std::make_unique<PacketManager>(
      [im](std::span<WirePacket> packets) { im->conn.Send(packets); }, false, false);
  return s;
}

// Closes just the connection; files still open are left for Serve to clear.
base::Error PlainServer::Close() { return impl_->conn.Close(); }

base::Error PlainServer::Serve() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.serve_mu);
    // served is not reset, so a server whose Serve has returned cannot be started again.
    if (im.served) return base::Error::New("sftp server: Serve called twice");
    im.served = true;
  }
  // The manager gets its handler before the loop submits the first request.
  im.pkt_mgr->Start([&im](OrderedRequest& o) -> std::optional<WirePacket> { return im.Work(o); });
  base::Error err;
  bool undecodable = false;
  for (;;) {
    auto raw = RecvPacket(im.conn.stream());
    if (!raw) {
      // An orderly end of the stream comes this way too, so Serve then returns ErrEOF.
      err = raw.error();
      break;
    }
    Decoded d = MakePacket(raw->type, raw->body());
    // An unknown extension gives an error together with a packet, so it goes on and gets a reply
    // from Extended.
    if (d.err && !base::Is(d.err, ErrUnknownExtendedPacket())) {
      // A packet that does not decode ends the connection unanswered, once
      // the requests before it are answered.
      undecodable = true;
      err = d.err;
      break;
    }
    OrderedRequest o;
    // Numbers are given out by this one loop, so they follow the order in which packets arrived.
    o.order_id = im.pkt_mgr->NextOrderId();
    // The buffer travels with the request because a write packet's data points into it; dropping
    // it here would leave that view dangling.
    o.in.raw = std::move(*raw);
    o.in.packet = std::move(*d.packet);
    im.pkt_mgr->Submit(std::move(o));
  }
  // Input is closed before the wait, so the manager knows that no more requests follow.
  im.pkt_mgr->CloseInput();
  im.pkt_mgr->Wait();
  // Comes after the wait, as closing earlier would cut off replies to requests that did decode.
  if (undecodable) (void)im.conn.Close();
  {
    std::unique_lock lock(im.files_mu);
    for (auto& [handle, f] : im.files) {
      im.Debug("sftp server file with handle " + base::Quote(handle) + " left open: " + f->name() +
               "\n");
    }
    // The requests are done by now, so dropping the map's references closes the files the client
    // left open.
    im.files.clear();
  }
  return err;
}

}  // namespace tolv::sharing::sftp
