// The contract between the SFTP request server and the file systems it
// serves: the Request every handler call receives, the four handler
// interfaces, their optional capabilities (found with dynamic_cast at run
// time), and the objects that handlers return for open handles.
//
// Which request reaches which handler:
//
//   method        made from                       served by
//   "Get"         OPEN asking to read only        FileReader::Fileread, then ReaderAt::ReadAt
//   "Put"         OPEN asking to write, append,   FileWriter::Filewrite, then WriterAt::WriteAt
//                 create or truncate
//   "Open"        OPEN reading and writing, when  OpenFileWriter::OpenFile
//                 the writer offers OpenFile
//   "List"        OPENDIR                         FileLister::Filelist, then ListerAt::ListAt
//   "Stat"        STAT, FSTAT (HandleFile set)    FileLister::Filelist, one entry
//   "Lstat"       LSTAT                           LstatFileLister::Lstat, else "Stat"
//   "Readlink"    READLINK                        ReadlinkFileLister::Readlink, else Filelist
//   "Setstat"     SETSTAT, FSETSTAT (HandleFile)  FileCmder::Filecmd
//   "Rename"      RENAME                          FileCmder::Filecmd
//   "PosixRename" posix-rename extension          PosixRenameFileCmder, else "Rename"
//   "Rmdir", "Mkdir", "Remove", "Symlink",
//   "Link" (hardlink extension)                   FileCmder::Filecmd
//   "StatVFS"     statvfs extension               StatVFSFileCmder, else unsupported
//
// Handlers are called from several worker threads at once (reads and writes
// of one handle may run in parallel), so they and the objects they return must
// be safe for concurrent use. Paths arrive cleaned and rooted against the
// server's start directory; handlers that serve one folder confine every path
// themselves. The link target of a "Symlink" request (Filepath) and the path
// given to RealPath arrive exactly as the client sent them.
//
// A handler picks the status of its failure by the error it returns (see
// status.h): a not-found error, an errno, FxErr(code), or any other error for
// SSH_FX_FAILURE with the error's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/sharing/sftp/attrs.h"

namespace tolv::sharing::sftp {

// The outcome of one ReadAt, WriteAt or ListAt: how many bytes or entries,
// and an error. base::ErrEOF() may come with n > 0.
struct IoResult {
  size_t n = 0;
  base::Error err;
};

// Anything a handler returns for an open handle. Close is called once, when
// the handle closes, the open fails after the object was made, or serving
// ends.
class HandleObject {
 public:
  virtual ~HandleObject() = default;
  virtual base::Error Close() { return {}; }
};

class ReaderAt : public virtual HandleObject {
 public:
  // Fills up to buf.size() bytes from offset off. At the end of the file the
  // error is base::ErrEOF(), possibly together with data.
  virtual IoResult ReadAt(std::span<char> buf, int64_t off) = 0;
  // The same read when it can be done at once, without waiting for a
  // device (the data are in memory); nullopt when it would have to wait,
  // and then nothing was consumed. The server uses it to answer a read on
  // the thread that received it instead of handing it to a worker.
  virtual std::optional<IoResult> ReadAtNow(std::span<char> /*buf*/, int64_t /*off*/) {
    return std::nullopt;
  }
};

class WriterAt : public virtual HandleObject {
 public:
  // Writes all of data at offset off; a short count comes with an error.
  virtual IoResult WriteAt(std::span<const char> data, int64_t off) = 0;
};

class WriterAtReaderAt : public ReaderAt, public WriterAt {};

class ListerAt : public virtual HandleObject {
 public:
  // Fills at most slots.size() entries, starting with entry number offset.
  // base::ErrEOF() means no entries after these (possibly with n > 0).
  virtual IoResult ListAt(std::span<FileInfo> slots, int64_t offset) = 0;
};

// Optional capabilities of the objects behind handles.
class TransferErrorer {
 public:
  virtual ~TransferErrorer() = default;
  // Serving ended while the handle was open; err says why ("unexpected EOF"
  // for a stream that simply ended). Called before Close.
  virtual void TransferError(const base::Error& err) = 0;
};

class Syncer {
 public:
  virtual ~Syncer() = default;
  // Flushes the file to stable storage (the fsync extension).
  virtual base::Error Sync() = 0;
};

// Open flags of an OPEN request.
struct FileOpenFlags {
  bool read = false;
  bool write = false;
  bool append = false;
  bool creat = false;
  bool trunc = false;
  bool excl = false;
};

enum : uint32_t {
  kOpenRead = 0x01,
  kOpenWrite = 0x02,
  kOpenAppend = 0x04,
  kOpenCreat = 0x08,
  kOpenTrunc = 0x10,
  kOpenExcl = 0x20,
};

// Attribute flags of a SETSTAT, FSETSTAT or MKDIR request.
struct FileAttrFlags {
  bool size = false;
  bool uid_gid = false;
  bool permissions = false;
  bool acmodtime = false;
};

// The statvfs reply record (the OpenSSH extension's eleven numbers).
struct StatVFS {
  uint32_t id = 0;
  uint64_t bsize = 0;
  uint64_t frsize = 0;
  uint64_t blocks = 0;
  uint64_t bfree = 0;
  uint64_t bavail = 0;
  uint64_t files = 0;
  uint64_t ffree = 0;
  uint64_t favail = 0;
  uint64_t fsid = 0;
  uint64_t flag = 0;
  uint64_t namemax = 0;

  // frsize * blocks and frsize * bfree, wrapping on overflow.
  uint64_t TotalSpace() const { return frsize * blocks; }
  uint64_t FreeSpace() const { return frsize * bfree; }

  friend bool operator==(const StatVFS&, const StatVFS&) = default;
};

class RequestServer;

// One request to a file system. Path requests live for one packet; an open
// request lives from its OPEN or OPENDIR until its CLOSE (or the end of
// serving) and holds the object its handler returned.
class Request {
 public:
  Request() = default;
  Request(std::string method, std::string filepath);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  // What is asked (see the table at the top of this file).
  std::string method;
  // The client's path, cleaned and rooted; for "Symlink" the link target as
  // sent.
  std::string filepath;
  // OPEN: the open flags. SETSTAT, FSETSTAT, MKDIR: the attribute flags.
  uint32_t flags = 0;
  // OPEN, SETSTAT, FSETSTAT, MKDIR: the attribute block after its flags
  // word, as received.
  std::string attrs;
  // Rename, posix-rename, hardlink: the cleaned new path (for a hardlink the
  // new link). Symlink: the cleaned path of the link to make.
  std::string target;

  FileOpenFlags Pflags() const;
  FileAttrFlags AttrFlags() const;
  // attrs decoded under flags; decoding errors give what was decoded so far
  // as a zero record.
  FileStat Attributes() const;
  // FSTAT and FSETSTAT: the object behind the named handle; otherwise empty.
  const std::shared_ptr<HandleObject>& HandleFile() const { return handle_file_; }
  // The request's context; a never-cancelled one when it has none. An open
  // request's context ends when its handle closes or serving ends.
  base::Context Context() const;
  // A copy that carries ctx (and no cancel operation) and shares this
  // request's open objects and listing offset. Fails with "nil context"
  // when ctx is null.
  base::Result<std::shared_ptr<Request>> WithContext(const base::Context* ctx) const;

  // The handle of an open request ("1", "2", ...); empty otherwise.
  const std::string& handle() const { return handle_; }

 private:
  friend class RequestServer;
  friend struct RequestAccess;

  struct State {
    std::shared_ptr<WriterAt> writer;
    std::shared_ptr<ReaderAt> reader;
    std::shared_ptr<WriterAtReaderAt> reader_writer;
    std::shared_ptr<ListerAt> lister;
    int64_t lsoffset = 0;
  };

  std::string handle_;
  std::shared_ptr<HandleObject> handle_file_;
  mutable std::shared_mutex mu_;
  State state_;
  std::optional<base::Context> ctx_;
  base::CancelFunc cancel_;
};

// ---- Handler interfaces ---------------------------------------------------

class FileReader {
 public:
  virtual ~FileReader() = default;
  virtual base::Result<std::shared_ptr<ReaderAt>> Fileread(const Request& r) = 0;
};

class FileWriter {
 public:
  virtual ~FileWriter() = default;
  virtual base::Result<std::shared_ptr<WriterAt>> Filewrite(const Request& r) = 0;
};

class FileCmder {
 public:
  virtual ~FileCmder() = default;
  virtual base::Error Filecmd(const Request& r) = 0;
};

class FileLister {
 public:
  virtual ~FileLister() = default;
  virtual base::Result<std::shared_ptr<ListerAt>> Filelist(const Request& r) = 0;
};

// Optional capabilities of the handlers.

// On the FileWriter: opens that both read and write ("Open").
class OpenFileWriter {
 public:
  virtual ~OpenFileWriter() = default;
  virtual base::Result<std::shared_ptr<WriterAtReaderAt>> OpenFile(const Request& r) = 0;
};

// On the FileCmder: a rename that replaces an existing target.
class PosixRenameFileCmder {
 public:
  virtual ~PosixRenameFileCmder() = default;
  virtual base::Error PosixRename(const Request& r) = 0;
};

// On the FileCmder: file-system statistics.
class StatVFSFileCmder {
 public:
  virtual ~StatVFSFileCmder() = default;
  virtual base::Result<StatVFS> Statvfs(const Request& r) = 0;
};

// On the FileLister: status of a link itself.
class LstatFileLister {
 public:
  virtual ~LstatFileLister() = default;
  virtual base::Result<std::shared_ptr<ListerAt>> Lstat(const Request& r) = 0;
};

// On the FileLister: a link's target, by the request's cleaned path.
class ReadlinkFileLister {
 public:
  virtual ~ReadlinkFileLister() = default;
  virtual base::Result<std::string> Readlink(const std::string& path) = 0;
};

// On the FileLister: the answer to REALPATH, given the path as the client
// sent it.
class RealPathFileLister {
 public:
  virtual ~RealPathFileLister() = default;
  virtual base::Result<std::string> RealPath(const std::string& path) = 0;
};

// On the FileLister: the same without an error (used when the above is
// absent).
class LegacyRealPathFileLister {
 public:
  virtual ~LegacyRealPathFileLister() = default;
  virtual std::string RealPathOf(const std::string& path) = 0;
};

// On the FileLister: names for the owner and group columns of directory long
// names.
class NameLookupFileLister {
 public:
  virtual ~NameLookupFileLister() = default;
  virtual std::string LookupUserName(const std::string& uid) = 0;
  virtual std::string LookupGroupName(const std::string& gid) = 0;
};

// The four handler slots of a request server. The server never owns or
// closes them; whoever made them closes them after Serve returns.
struct Handlers {
  FileReader* file_get = nullptr;
  FileWriter* file_put = nullptr;
  FileCmder* file_cmd = nullptr;
  FileLister* file_list = nullptr;
};

// A fixed list of entries handed out by offset: what a stat lister returns.
class FixedLister : public ListerAt {
 public:
  explicit FixedLister(std::vector<FileInfo> entries) : entries_(std::move(entries)) {}
  IoResult ListAt(std::span<FileInfo> slots, int64_t offset) override;

 private:
  std::vector<FileInfo> entries_;
};

}  // namespace tolv::sharing::sftp
