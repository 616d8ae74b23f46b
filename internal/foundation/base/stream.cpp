/*
 * Implements sources and a writer over descriptors and memory, and the copy loops that join them.
 * Sources keep their own position and read at explicit offsets, while FdWriter advances the
 * descriptor's own offset. CopyRange tries the kernel first and can finish the rest through a
 * buffer. Interrupted system calls are repeated.
 */
#include "internal/foundation/base/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tolv::base {

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

// One pread may return less than asked, so it is repeated; a count below n then means the end of
// the file.
Result<size_t> PreadFull(int fd, char* buf, size_t n, int64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(SysErr("pread", errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

Result<size_t> FdSource::Read(char* buf, size_t n) {
  for (;;) {
    // Reading at pos_ leaves the descriptor's own offset alone, so sources sharing a descriptor do
    // not disturb each other.
    ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(pos_));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(SysErr("read", errno));
    }
    pos_ += r;
    return static_cast<size_t>(r);
  }
}

Result<size_t> FdSource::ReadAt(char* buf, size_t n, int64_t off) {
  if (off < 0) return Fail(SysErr("pread", EINVAL));
  return PreadFull(fd_, buf, n, off);
}

Error FdSource::Seek(int64_t off) {
  if (off < 0) return SysErr("seek", EINVAL);
  // A position past the end is accepted; the next Read there returns 0.
  pos_ = off;
  return {};
}

Result<int64_t> FdSource::Size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(SysErr("fstat", errno));
  return static_cast<int64_t>(st.st_size);
}

Result<size_t> BytesSource::Read(char* buf, size_t n) {
  auto got = ReadAt(buf, n, pos_);
  if (got) pos_ += static_cast<int64_t>(*got);
  return got;
}

Result<size_t> BytesSource::ReadAt(char* buf, size_t n, int64_t off) {
  if (off < 0) return Fail(SysErr("read", EINVAL));
  // Checked before the subtraction below, which would wrap for an offset past the end. With 10
  // bytes, offset 8 and n 5, k is 2.
  if (static_cast<uint64_t>(off) >= data_.size()) return size_t{0};
  size_t k = std::min(n, data_.size() - static_cast<size_t>(off));
  std::memcpy(buf, data_.data() + off, k);
  return k;
}

Error BytesSource::Seek(int64_t off) {
  if (off < 0) return SysErr("seek", EINVAL);
  pos_ = off;
  return {};
}

Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return SysErr("write", errno);
    }
    // A short write leaves the rest for the next round.
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

Error ReadFullAt(Source& in, int64_t off, size_t n, std::string* out) {
  out->resize(n);
  auto got = in.ReadAt(out->data(), n, off);
  if (!got) return got.error();
  if (*got != n) {
    // On a short input, out keeps just the bytes that were read.
    out->resize(*got);
    return ErrUnexpectedEOF();
  }
  return {};
}

Result<int64_t> Copy(Reader& r, Writer& w, int64_t limit) {
  std::vector<char> buf(kCopyBuffer);
  int64_t total = 0;
  while (limit < 0 || total < limit) {
    size_t want = buf.size();
    // Never asks for more than the limit allows, so r loses no extra bytes: with limit 300000 and
    // a full first read of 262144, the second asks for 37856.
    if (limit >= 0) want = static_cast<size_t>(std::min<int64_t>(want, limit - total));
    auto got = r.Read(buf.data(), want);
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    if (Error e = w.Write({buf.data(), *got})) return Fail(e);
    total += static_cast<int64_t>(*got);
  }
  return total;
}

void ReserveFileSpace(int fd, int64_t off, int64_t n) {
  if (fd < 0 || off < 0 || n <= 0) return;
  // The size stays, so a copy that ends early leaves no tail of zeros; the
  // blocks past the end are freed with the file.
  (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off), static_cast<off_t>(n));
}

Error CopyRange(Source& in, int64_t off, int64_t n, Writer& w) {
  if (off < 0 || n < 0) return SysErr("copy", EINVAL);
  int64_t done = 0;
  if (in.fd() >= 0 && w.fd() >= 0) {
    // Moves pages inside the kernel; falls back to the read loop when the
    // file systems do not support it.
    while (done < n) {
      // The kernel advances this copy, not the input's offset. The null output offset moves the
      // writer's descriptor instead, so the read loop can carry on where this one stops.
      loff_t src = off + done;
      ssize_t c =
          ::copy_file_range(in.fd(), &src, w.fd(), nullptr, static_cast<size_t>(n - done), 0);
      if (c < 0) {
        if (errno == EINTR) continue;
        // These errors lead to the read loop, which resumes at off + done and repeats nothing.
        if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
        return SysErr("copy_file_range", errno);
      }
      if (c == 0) return ErrUnexpectedEOF();
      done += c;
    }
  }
  if (done < n) {
    std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(kCopyBuffer, n - done)));
    while (done < n) {
      size_t want =
          static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), n - done));
      auto got = in.ReadAt(buf.data(), want, off + done);
      if (!got) return got.error();
      if (*got == 0) return ErrUnexpectedEOF();
      if (Error e = w.Write({buf.data(), *got})) return e;
      done += static_cast<int64_t>(*got);
    }
  }
  // Both loops read at explicit offsets, so the position has not moved yet; an error return leaves
  // it where it was.
  return in.Seek(off + n);
}

}  // namespace tolv::base
