/*
 * Zip archives are written and read through minizip, whose file access is replaced by callbacks
 * over an Io, so the same code serves memory buffers and descriptors. A Writer goes from Begin
 * through Write to Finish, and Close adds the central directory; a Reader goes from Next to Read,
 * which opens the entry on first use. Both keep their Io and minizip handle in a heap-allocated
 * Impl, whose entry_open flag tells whether an entry must be closed before moving on. Minizip
 * holds a raw pointer to that Io, so the Impl must stay at one address while the handle is open.
 */
#include "internal/foundation/zip/zip.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tolv::zip {
namespace {

// Where archive bytes go or come from: a memory buffer or a descriptor,
// with a position that minizip moves with seek.
struct Io {
  std::string* mem = nullptr;  // writer into memory
  std::string_view view;       // reader from memory
  int fd = -1;                 // writer or reader on a descriptor
  uint64_t fd_size = 0;        // reader: size of the file
  uint64_t pos = 0;
  // Later successful calls do not reset it, so once it is set ZipErr reports it in place of
  // minizip's own code.
  int err = 0;  // errno of the last failed call
};

// Answers seeks from the end and Written(). A writer's descriptor is not asked for its size:
// WriteCb keeps fd_size up to date.
uint64_t SizeOf(const Io& io) {
  if (io.mem != nullptr) return io.mem->size();
  if (io.fd >= 0) return io.fd_size;
  return io.view.size();
}

// The Io itself serves as the stream handle, which is why the "archive" name passed when opening
// has no effect.
voidpf ZCALLBACK OpenCb(voidpf opaque, const void*, int) { return opaque; }

uLong ZCALLBACK ReadCb(voidpf, voidpf stream, void* buf, uLong size) {
  Io& io = *static_cast<Io*>(stream);
  if (io.fd >= 0) {
    size_t done = 0;
    while (done < size) {
      // pread may give fewer bytes than asked, hence the loop. It also leaves the descriptor's own
      // offset alone; only io.pos counts.
      ssize_t n = ::pread(io.fd, static_cast<char*>(buf) + done, size - done,
                          static_cast<off_t>(io.pos + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        io.err = errno;
        break;
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    io.pos += done;
    return done;
  }
  std::string_view src = io.mem != nullptr ? std::string_view(*io.mem) : io.view;
  if (io.pos >= src.size()) return 0;
  size_t n = std::min<uint64_t>(size, src.size() - io.pos);
  std::memcpy(buf, src.data() + io.pos, n);
  io.pos += n;
  return n;
}

uLong ZCALLBACK WriteCb(voidpf, voidpf stream, const void* buf, uLong size) {
  Io& io = *static_cast<Io*>(stream);
  const char* p = static_cast<const char*>(buf);
  if (io.fd >= 0) {
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(io.fd, p + done, size - done, static_cast<off_t>(io.pos + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        io.err = errno;
        break;
      }
      done += static_cast<size_t>(n);
    }
    io.pos += done;
    // Minizip seeks back to fill in an entry's CRC and sizes when it closes the entry; max keeps
    // such a patch from shrinking the recorded size.
    io.fd_size = std::max(io.fd_size, io.pos);
    return done;
  }
  if (io.mem == nullptr) return 0;
  std::string& m = *io.mem;
  if (io.pos > m.size()) m.resize(io.pos, '\0');
  // Only the bytes that already exist are replaced and the rest extends the buffer. With 10 bytes
  // held, pos 8 and size 5, overlap is 2 and the buffer grows to 13.
  size_t overlap = std::min<uint64_t>(size, m.size() - io.pos);
  m.replace(io.pos, overlap, p, size);
  io.pos += size;
  return size;
}

ZPOS64_T ZCALLBACK TellCb(voidpf, voidpf stream) { return static_cast<Io*>(stream)->pos; }

long ZCALLBACK SeekCb(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  Io& io = *static_cast<Io*>(stream);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      base = 0;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = io.pos;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = SizeOf(io);
      break;
    default:
      return -1;
  }
  io.pos = base + offset;
  return 0;
}

// Nothing is closed here, as the buffer or descriptor belongs to the caller.
int ZCALLBACK CloseCb(voidpf, voidpf) { return 0; }
// Lets minizip tell a failed read from a plain end of data, since ReadCb returns a short count for
// both.
int ZCALLBACK ErrorCb(voidpf, voidpf stream) { return static_cast<Io*>(stream)->err; }

zlib_filefunc64_def Funcs(Io* io) {
  zlib_filefunc64_def f{};
  f.zopen64_file = OpenCb;
  f.zread_file = ReadCb;
  f.zwrite_file = WriteCb;
  f.ztell64_file = TellCb;
  f.zseek64_file = SeekCb;
  f.zclose_file = CloseCb;
  f.zerror_file = ErrorCb;
  f.opaque = io;
  return f;
}

base::Error ZipErr(std::string_view op, int code, const Io& io) {
  std::string msg = "zip: " + std::string(op) + " failed";
  // An errno names the real cause, so it wins over minizip's code. The open calls give only a null
  // handle, so they pass code 0.
  if (io.err != 0) return base::WithCause(msg, base::Errno(io.err));
  return base::Error::New(msg + " (" + std::to_string(code) + ")");
}

bool Ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// "made by" MS-DOS with version 2.0: readers then apply their own defaults
// to the zero external attributes.
constexpr uLong kVersionMadeBy = 20;
constexpr uLong kUtf8Flag = 1u << 11;

}  // namespace

struct Writer::Impl {
  Io io;
  zipFile zf = nullptr;
  bool entry_open = false;
  bool closed = false;
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A writer dropped without Close still gets its central directory, with errors discarded. This
// writes through the Io, so the buffer or descriptor must still be valid here. After Close, zf is
// null and nothing happens.
Writer::~Writer() {
  if (impl_ && impl_->zf != nullptr) {
    if (impl_->entry_open) zipCloseFileInZip(impl_->zf);
    zipClose(impl_->zf, nullptr);
  }
}

namespace {
base::Result<std::unique_ptr<Writer::Impl>> OpenWriter(std::unique_ptr<Writer::Impl> impl) {
  // Minizip copies this table, so it may be a local, but the Io pointer in it is used until the
  // handle is closed.
  zlib_filefunc64_def f = Funcs(&impl->io);
  impl->zf = zipOpen2_64("archive", APPEND_STATUS_CREATE, nullptr, &f);
  if (impl->zf == nullptr) return base::Fail(ZipErr("open", 0, impl->io));
  return impl;
}
}  // namespace

base::Result<std::unique_ptr<Writer>> Writer::ToMemory(std::string* out) {
  auto impl = std::make_unique<Impl>();
  impl->io.mem = out;
  // Writing starts after the bytes already in *out; from position 0, WriteCb would overwrite them.
  impl->io.pos = out->size();
  auto opened = OpenWriter(std::move(impl));
  if (!opened) return base::Fail(opened.error());
  return std::unique_ptr<Writer>(new Writer(std::move(*opened)));
}

base::Result<std::unique_ptr<Writer>> Writer::ToFd(int fd) {
  auto impl = std::make_unique<Impl>();
  impl->io.fd = fd;
  auto opened = OpenWriter(std::move(impl));
  if (!opened) return base::Fail(opened.error());
  return std::unique_ptr<Writer>(new Writer(std::move(*opened)));
}

base::Error Writer::Finish() {
  if (!impl_->entry_open) return {};
  // Cleared before the call, so that a failed close is not tried again by the next Begin, by Close
  // or by the destructor.
  impl_->entry_open = false;
  int rc = zipCloseFileInZip(impl_->zf);
  if (rc != ZIP_OK) return ZipErr("finish entry", rc, impl_->io);
  return {};
}

namespace {
base::Error OpenEntry(Writer::Impl& w, std::string_view name, bool raw) {
  if (w.closed) return base::Error::New("zip: archive already closed");
  // The name goes to minizip as a C string, which a NUL byte would cut short, and its length is
  // stored in 16 bits, so 65,535 bytes is the longest that fits.
  if (name.empty() || name.find('\0') != std::string_view::npos || name.size() > 0xFFFF) {
    return base::Error::New("zip: invalid entry name");
  }
  std::string n(name);
  // The null file info leaves date, time and attributes zero. With raw set, minizip stores the
  // bytes it is given instead of compressing them; negative window bits mean deflate data without
  // a zlib header.
  int rc =
      zipOpenNewFileInZip4_64(w.zf, n.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION, raw ? 1 : 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY,
                              nullptr, 0, kVersionMadeBy, Ascii(name) ? 0 : kUtf8Flag, /*zip64=*/0);
  if (rc != ZIP_OK) return ZipErr("open entry", rc, w.io);
  w.entry_open = true;
  return {};
}
}  // namespace

base::Error Writer::Begin(std::string_view name) {
  if (base::Error err = Finish()) return err;
  return OpenEntry(*impl_, name, false);
}

base::Error Writer::Write(std::string_view data) {
  if (!impl_->entry_open) return base::Error::New("zip: no open entry");
  while (!data.empty()) {
    // Minizip takes the length as an unsigned int, which a larger size_t would overflow. 2.5 GiB
    // goes out as pieces of 1, 1 and 0.5 GiB.
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size(), 1u << 30));
    int rc = zipWriteInFileInZip(impl_->zf, data.data(), chunk);
    if (rc != ZIP_OK) return ZipErr("write", rc, impl_->io);
    data.remove_prefix(chunk);
  }
  return {};
}

base::Error Writer::Add(std::string_view name, std::string_view data) {
  if (base::Error err = Begin(name)) return err;
  if (base::Error err = Write(data)) return err;
  return Finish();
}

base::Error Writer::AddDeflated(std::string_view name, std::string_view deflated, uint64_t size,
                                uint32_t crc) {
  // Begin cannot be used here, because it opens an entry that minizip would compress a second
  // time.
  if (base::Error err = Finish()) return err;
  if (base::Error err = OpenEntry(*impl_, name, true)) return err;
  if (base::Error err = Write(deflated)) return err;
  impl_->entry_open = false;
  // For a raw entry minizip does not see the uncompressed data, so its size and CRC must be handed
  // over at this close; Finish has no way to pass them.
  int rc = zipCloseFileInZipRaw64(impl_->zf, size, crc);
  if (rc != ZIP_OK) return ZipErr("finish entry", rc, impl_->io);
  return {};
}

// A repeated call does nothing and reports success. If finishing the entry fails, the archive is
// still closed to release the handle, and the earlier error is the one returned.
base::Error Writer::Close() {
  if (impl_->closed) return {};
  base::Error err = Finish();
  impl_->closed = true;
  int rc = zipClose(impl_->zf, nullptr);
  impl_->zf = nullptr;
  if (err) return err;
  if (rc != ZIP_OK) return ZipErr("close", rc, impl_->io);
  return {};
}

// In memory this is the whole length of *out, including what was there before ToMemory. While an
// entry is open the count may lag behind, since minizip buffers compressed data.
uint64_t Writer::Written() const { return SizeOf(impl_->io); }

struct Reader::Impl {
  Io io;
  unzFile uf = nullptr;
  bool started = false;
  bool entry_open = false;
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Reader::~Reader() {
  if (impl_ && impl_->uf != nullptr) {
    if (impl_->entry_open) unzCloseCurrentFile(impl_->uf);
    unzClose(impl_->uf);
  }
}

namespace {
base::Result<std::unique_ptr<Reader::Impl>> OpenReader(std::unique_ptr<Reader::Impl> impl) {
  zlib_filefunc64_def f = Funcs(&impl->io);
  impl->uf = unzOpen2_64("archive", &f);
  if (impl->uf == nullptr) return base::Fail(ZipErr("open archive", 0, impl->io));
  return impl;
}
}  // namespace

base::Result<std::unique_ptr<Reader>> Reader::FromMemory(std::string_view data) {
  auto impl = std::make_unique<Impl>();
  impl->io.view = data;
  auto opened = OpenReader(std::move(impl));
  if (!opened) return base::Fail(opened.error());
  return std::unique_ptr<Reader>(new Reader(std::move(*opened)));
}

base::Result<std::unique_ptr<Reader>> Reader::FromFd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(base::Errno(errno));
  auto impl = std::make_unique<Impl>();
  impl->io.fd = fd;
  // Needed before OpenReader: minizip looks for the central directory from the end of the file,
  // and SizeOf answers that seek from this field.
  impl->io.fd_size = static_cast<uint64_t>(st.st_size);
  auto opened = OpenReader(std::move(impl));
  if (!opened) return base::Fail(opened.error());
  return std::unique_ptr<Reader>(new Reader(std::move(*opened)));
}

// The entry argument is filled in only when the result is true; at the end of the list or on a
// failure it keeps its old contents.
base::Result<bool> Reader::Next(Entry& entry) {
  Impl& r = *impl_;
  if (r.entry_open) {
    r.entry_open = false;
    // The result is dropped, so leaving an entry early is no error; a CRC mismatch is reported
    // only by the Read that meets the end.
    unzCloseCurrentFile(r.uf);
  }
  int rc = r.started ? unzGoToNextFile(r.uf) : unzGoToFirstFile(r.uf);
  r.started = true;
  if (rc == UNZ_END_OF_LIST_OF_FILE) return false;
  if (rc != UNZ_OK) return base::Fail(ZipErr("next entry", rc, r.io));
  unz_file_info64 info{};
  // The first call only learns the length of the name; the second copies it into a string of that
  // size. The extra byte it is offered is for the terminating NUL, which falls on the string's own
  // terminator.
  rc = unzGetCurrentFileInfo64(r.uf, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rc != UNZ_OK) return base::Fail(ZipErr("entry info", rc, r.io));
  std::string name(info.size_filename, '\0');
  rc = unzGetCurrentFileInfo64(r.uf, &info, name.data(), name.size() + 1, nullptr, 0, nullptr, 0);
  if (rc != UNZ_OK) return base::Fail(ZipErr("entry info", rc, r.io));
  name.resize(info.size_filename);
  entry.name = std::move(name);
  entry.size = info.uncompressed_size;
  entry.compressed_size = info.compressed_size;
  entry.method = static_cast<int>(info.compression_method);
  entry.crc = static_cast<uint32_t>(info.crc);
  return true;
}

base::Result<size_t> Reader::Read(char* buf, size_t len) {
  Impl& r = *impl_;
  if (!r.started) return base::Fail(base::Error::New("zip: no current entry"));
  if (!r.entry_open) {
    int rc = unzOpenCurrentFile(r.uf);
    if (rc != UNZ_OK) return base::Fail(ZipErr("open entry", rc, r.io));
    r.entry_open = true;
  }
  // The cap also keeps the count within the int that unzReadCurrentFile returns.
  unsigned want = static_cast<unsigned>(std::min<size_t>(len, 1u << 30));
  int n = unzReadCurrentFile(r.uf, buf, want);
  if (n < 0) return base::Fail(ZipErr("read entry", n, r.io));
  // A call with len 0 also yields 0 but is not the end of the entry, hence the test of want.
  // Minizip compares the CRC when the entry is closed, so the close happens here, where its
  // verdict can be returned.
  if (n == 0 && want > 0) {
    r.entry_open = false;
    int rc = unzCloseCurrentFile(r.uf);
    if (rc == UNZ_CRCERROR) return base::Fail(base::Error::New("zip: entry CRC mismatch"));
    if (rc != UNZ_OK) return base::Fail(ZipErr("close entry", rc, r.io));
  }
  return static_cast<size_t>(n);
}

const base::Error& ErrEntryTooLarge() {
  return base::Sentinel<ErrEntryTooLarge>("zip: entry over the limit");
}

base::Result<std::string> Reader::ReadAll(size_t limit) {
  std::string out;
  char buf[65'536];
  for (;;) {
    size_t want = sizeof buf;
    // With limit 10, an entry of 10 bytes is read whole, then a one-byte read returns 0 and also
    // brings the CRC check. An entry of 11 bytes fails the size test below.
    if (out.size() >= limit) want = 1;  // only to learn whether more is there
    auto n = Read(buf, want);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return base::Fail(ErrEntryTooLarge());
    out.append(buf, *n);
  }
}

std::string Deflate(std::string_view data, int level) {
  z_stream zs{};
  // Negative window bits give the headerless stream that OpenEntry declares for raw entries.
  deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Passing the CRC of earlier data as crc continues it: Crc32(b, Crc32(a)) equals the CRC of a
// followed by b. Empty data gives crc back unchanged.
uint32_t Crc32(std::string_view data, uint32_t crc) {
  uLong c = crc;
  while (!data.empty()) {
    uInt chunk = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
    c = crc32(c, reinterpret_cast<const Bytef*>(data.data()), chunk);
    data.remove_prefix(chunk);
  }
  return static_cast<uint32_t>(c);
}

}  // namespace tolv::zip
