#include "internal/sharing/sftp/request.h"

#include <algorithm>
#include <mutex>

namespace tolv::sharing::sftp {

Request::Request(std::string method_in, std::string filepath_in)
    : method(std::move(method_in)), filepath(std::move(filepath_in)) {}

Request::~Request() {
  if (cancel_) cancel_();
}

FileOpenFlags Request::Pflags() const {
  FileOpenFlags f;
  f.read = flags & kOpenRead;
  f.write = flags & kOpenWrite;
  f.append = flags & kOpenAppend;
  f.creat = flags & kOpenCreat;
  f.trunc = flags & kOpenTrunc;
  f.excl = flags & kOpenExcl;
  return f;
}

FileAttrFlags Request::AttrFlags() const {
  FileAttrFlags f;
  f.size = flags & kAttrSize;
  f.uid_gid = flags & kAttrUidGid;
  f.permissions = flags & kAttrPermissions;
  f.acmodtime = flags & kAttrAcModTime;
  return f;
}

FileStat Request::Attributes() const {
  std::string_view in = attrs;
  auto st = UnmarshalFileStat(flags, in);
  return st ? std::move(*st) : FileStat{};
}

base::Context Request::Context() const {
  if (ctx_) return *ctx_;
  return base::Context::Background();
}

base::Result<std::shared_ptr<Request>> Request::WithContext(const base::Context* ctx) const {
  if (ctx == nullptr) return base::Fail("nil context");
  auto r = std::make_shared<Request>(method, filepath);
  r->flags = flags;
  r->attrs = attrs;
  r->target = target;
  r->handle_ = handle_;
  r->handle_file_ = handle_file_;
  {
    std::shared_lock lock(mu_);
    r->state_ = state_;
  }
  r->ctx_ = *ctx;
  return r;
}

IoResult FixedLister::ListAt(std::span<FileInfo> slots, int64_t offset) {
  IoResult res;
  if (offset >= 0 && static_cast<uint64_t>(offset) < entries_.size()) {
    size_t from = static_cast<size_t>(offset);
    res.n = std::min(slots.size(), entries_.size() - from);
    std::copy_n(entries_.begin() + static_cast<ptrdiff_t>(from), res.n, slots.begin());
    if (res.n == slots.size()) return res;
  }
  res.err = base::ErrEOF();
  return res;
}

}  // namespace tolv::sharing::sftp
