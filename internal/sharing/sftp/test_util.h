// Test helpers of this package: an in-memory file system behind the handler
// interfaces, and a request server serving it over a socketpair to a
// TestClient.
#pragma once

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/sharing/sftp/server.h"
#include "internal/sharing/sftp/status.h"
#include "internal/sharing/sftp/test_client.h"
#include "internal/sharing/sftp/wire.h"
#include "internal/foundation/web/fd_conn.h"

namespace tolv::sharing::sftp::testing {

// The status a reply should carry, without a language tag.
inline StatusError Want(uint32_t code, std::string msg) {
  return StatusError{code, std::move(msg), ""};
}

// A packet of this type and body, framed by hand.
inline std::string Frame(uint8_t type, std::string_view body) {
  std::string out;
  wire::AppendU32(out, static_cast<uint32_t>(body.size() + 1));
  wire::AppendU8(out, type);
  out += body;
  return out;
}

// A file whose bytes live in memory. Records the end it was told of and
// whether it was closed.
class MemFile : public WriterAtReaderAt, public TransferErrorer {
 public:
  MemFile(std::shared_ptr<std::string> data, std::shared_ptr<std::mutex> mu)
      : data_(std::move(data)), mu_(std::move(mu)) {}

  IoResult ReadAt(std::span<char> buf, int64_t off) override {
    std::lock_guard lock(*mu_);
    IoResult r;
    if (off < 0) return {0, base::Errno(EINVAL)};
    size_t o = static_cast<size_t>(off);
    if (o < data_->size()) {
      r.n = std::min(buf.size(), data_->size() - o);
      std::copy_n(data_->data() + o, r.n, buf.data());
    }
    if (r.n < buf.size()) r.err = base::ErrEOF();
    return r;
  }
  // Memory never waits.
  std::optional<IoResult> ReadAtNow(std::span<char> buf, int64_t off) override {
    return ReadAt(buf, off);
  }
  IoResult WriteAt(std::span<const char> data, int64_t off) override {
    std::lock_guard lock(*mu_);
    size_t o = static_cast<size_t>(off);
    if (data_->size() < o + data.size()) data_->resize(o + data.size());
    std::copy(data.begin(), data.end(), data_->begin() + static_cast<ptrdiff_t>(o));
    return {data.size(), {}};
  }
  void TransferError(const base::Error& err) override {
    std::lock_guard lock(*mu_);
    transfer_error = err;
  }
  base::Error Close() override {
    std::lock_guard lock(*mu_);
    closed = true;
    return {};
  }

  base::Error transfer_error;
  bool closed = false;

 private:
  std::shared_ptr<std::string> data_;
  std::shared_ptr<std::mutex> mu_;
};

class SyncedFile : public MemFile, public Syncer {
 public:
  using MemFile::MemFile;
  base::Error Sync() override {
    ++syncs;
    return {};
  }
  int syncs = 0;
};

// Directory entries handed out by offset.
class MemLister : public ListerAt {
 public:
  explicit MemLister(std::vector<FileInfo> e) : entries_(std::move(e)) {}
  IoResult ListAt(std::span<FileInfo> slots, int64_t offset) override {
    IoResult r;
    size_t o = static_cast<size_t>(offset);
    while (o + r.n < entries_.size() && r.n < slots.size()) {
      slots[r.n] = entries_[o + r.n];
      ++r.n;
    }
    if (o + r.n >= entries_.size()) r.err = base::ErrEOF();
    return r;
  }
  base::Error Close() override {
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  std::vector<FileInfo> entries_;
};

// A flat in-memory file system: files and directories by cleaned path. Every
// handler call is logged as "<method> <filepath>[ <target>]".
class MemFs : public FileReader, public FileWriter, public FileCmder, public FileLister {
 public:
  MemFs() { dirs_.insert("/"); }

  void AddFile(const std::string& path, std::string content) {
    std::lock_guard lock(mu_);
    files_[path] = std::make_shared<std::string>(std::move(content));
  }
  void AddDir(const std::string& path) {
    std::lock_guard lock(mu_);
    dirs_.insert(path);
  }
  std::string Content(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = files_.find(path);
    return it == files_.end() ? std::string("<none>") : *it->second;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // The last request a handler received, kept whole.
  struct Seen {
    std::string method, filepath, target, attrs;
    uint32_t flags = 0;
    std::shared_ptr<HandleObject> handle_file;
  };
  Seen last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  std::vector<std::shared_ptr<MemFile>> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  base::Result<std::shared_ptr<ReaderAt>> Fileread(const Request& r) override {
    Note(r);
    if (r.filepath == "/boom") throw std::runtime_error("boom");
    std::lock_guard lock(mu_);
    auto it = files_.find(r.filepath);
    if (it == files_.end()) return base::Fail(base::PathErr("open", r.filepath, ENOENT));
    auto f = MakeFile(it->second);
    opened_.push_back(f);
    return f;
  }

  base::Result<std::shared_ptr<WriterAt>> Filewrite(const Request& r) override {
    Note(r);
    std::lock_guard lock(mu_);
    auto it = files_.find(r.filepath);
    if (it == files_.end()) {
      if (!r.Pflags().creat) return base::Fail(base::PathErr("open", r.filepath, ENOENT));
      it = files_.emplace(r.filepath, std::make_shared<std::string>()).first;
    }
    if (r.Pflags().trunc) it->second->clear();
    auto f = MakeFile(it->second);
    opened_.push_back(f);
    return f;
  }

  base::Error Filecmd(const Request& r) override {
    Note(r);
    std::lock_guard lock(mu_);
    if (r.method == "Remove") {
      return files_.erase(r.filepath) ? base::Error() : base::PathErr("remove", r.filepath, ENOENT);
    }
    if (r.method == "Mkdir") {
      dirs_.insert(r.filepath);
      return {};
    }
    if (r.method == "Rmdir") {
      return dirs_.erase(r.filepath) ? base::Error() : base::PathErr("rmdir", r.filepath, ENOENT);
    }
    if (r.method == "Rename") {
      if (files_.count(r.target)) return base::PathErr("rename", r.target, EEXIST);
      auto it = files_.find(r.filepath);
      if (it == files_.end()) return base::PathErr("rename", r.filepath, ENOENT);
      files_[r.target] = it->second;
      files_.erase(it);
      return {};
    }
    if (r.method == "Setstat" || r.method == "Symlink" || r.method == "Link") return {};
    return ErrOpUnsupported();
  }

  base::Result<std::shared_ptr<ListerAt>> Filelist(const Request& r) override {
    Note(r);
    std::lock_guard lock(mu_);
    if (r.method == "List") {
      if (!dirs_.count(r.filepath)) return base::Fail(base::Errno(ENOENT));
      std::vector<FileInfo> entries;
      std::string prefix = r.filepath == "/" ? "/" : r.filepath + "/";
      for (const auto& [path, data] : files_) {
        if (path.rfind(prefix, 0) == 0 && path.find('/', prefix.size()) == std::string::npos) {
          entries.push_back(Info(path.substr(prefix.size()), data->size(), kModeRegular | 0644));
        }
      }
      return std::make_shared<MemLister>(std::move(entries));
    }
    // Stat, Lstat and Readlink: one entry or none.
    if (auto it = files_.find(r.filepath); it != files_.end()) {
      return std::make_shared<FixedLister>(
          std::vector<FileInfo>{Info(Base(r.filepath), it->second->size(), kModeRegular | 0644)});
    }
    if (dirs_.count(r.filepath)) {
      return std::make_shared<FixedLister>(
          std::vector<FileInfo>{Info(Base(r.filepath), 0, kModeDir | 0755)});
    }
    return std::make_shared<FixedLister>(std::vector<FileInfo>{});
  }

  static FileInfo Info(std::string name, size_t size, uint32_t mode) {
    FileInfo fi;
    fi.name = std::move(name);
    fi.size = static_cast<int64_t>(size);
    fi.mode = mode;
    fi.mtime = std::chrono::sys_seconds(std::chrono::seconds(1700000000));
    return fi;
  }

 protected:
  virtual std::shared_ptr<MemFile> MakeFile(std::shared_ptr<std::string> data) {
    return std::make_shared<MemFile>(std::move(data), std::make_shared<std::mutex>());
  }
  void Note(const Request& r) {
    std::lock_guard lock(mu_);
    std::string line = r.method + " " + r.filepath;
    if (!r.target.empty()) line += " " + r.target;
    log_.push_back(line);
    last_ = Seen{r.method, r.filepath, r.target, r.attrs, r.flags, r.HandleFile()};
  }
  static std::string Base(const std::string& p) {
    auto slash = p.rfind('/');
    return slash == std::string::npos || p == "/" ? p : p.substr(slash + 1);
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::string>> files_;
  std::set<std::string> dirs_;
  std::vector<std::string> log_;
  std::vector<std::shared_ptr<MemFile>> opened_;
  Seen last_;
};

// Two connected Conns over a socketpair.
struct ConnPair {
  std::unique_ptr<web::Conn> a;
  std::unique_ptr<web::Conn> b;
};

inline ConnPair MakeConnPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto a = web::NewFdConn(fds[0], fds[0]);
  auto b = web::NewFdConn(fds[1], fds[1]);
  EXPECT_TRUE(a && b);
  return {std::move(*a), std::move(*b)};
}

// A request server over a socketpair, serving on a thread of its own, and a
// client on the other end.
class ServedPair {
 public:
  ServedPair(Handlers h, std::vector<RequestServerOption> options = {})
      : conns_(MakeConnPair()),
        server_(std::make_unique<RequestServer>(*conns_.a, h, std::move(options))),
        client(*conns_.b) {
    thread_ = std::thread([this] { serve_err_ = server_->Serve(); });
  }
  ~ServedPair() {
    if (thread_.joinable()) {
      conns_.b->Close();
      server_->Close();
      thread_.join();
    }
  }

  // Ends the client's sending side and returns what Serve returned.
  base::Error Finish() {
    conns_.b->CloseWrite();
    return Join();
  }
  base::Error Join() {
    if (thread_.joinable()) thread_.join();
    return serve_err_;
  }

  RequestServer& server() { return *server_; }
  web::Conn& client_conn() { return *conns_.b; }

 private:
  ConnPair conns_;
  std::unique_ptr<RequestServer> server_;
  std::thread thread_;
  base::Error serve_err_;

 public:
  TestClient client;
};

inline Handlers AllSlots(MemFs& fs) { return Handlers{&fs, &fs, &fs, &fs}; }

}  // namespace tolv::sharing::sftp::testing
